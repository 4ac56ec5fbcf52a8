// The two callbacks a driver library calls from its own threads. Everything
// the library hands over is copied before the call returns.
#include <atomic>
#include <cstring>

#include "left/inputs/dllDynamicLoad/cLib.h"
#include "left/inputs/inputs.h"

namespace left::inputs::dllDynamicLoad {
namespace {

// The callbacks carry no context of their own: they deliver to the hand-over
// of the input unit whose drivers gave them to their libraries. The driver
// keeps that hand-over alive while its library runs.
std::atomic<HandOver*> g_to{nullptr};

// The id field holds at most 100 bytes and need not be zero-terminated.
std::string IdText(const char (&id)[100]) { return std::string(id, ::strnlen(id, sizeof id)); }

}  // namespace

void CallbacksTo(HandOver* h) {
  if (h) g_to.store(h, std::memory_order_release);
}

void CallbacksOff(HandOver* h) {
  g_to.compare_exchange_strong(h, nullptr, std::memory_order_acq_rel);
}

}  // namespace left::inputs::dllDynamicLoad

using left::inputs::dllDynamicLoad::IdText;

extern "C" void DllReadCallback(int32_t n, RecordFiled* records) {
  if (n <= 0 || !records) return;
  model::Records list;
  list.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const RecordFiled& r = records[i];
    model::GoRecord g;
    g.Id = IdText(r.id);
    g.Status = r.status;
    g.Timestamp = static_cast<int64_t>(r.timestamp);
    if (r.status == model::QUALITY_GOOD) {
      if (r.val) g.Val = r.val;
    } else {
      g.Val = "0";
    }
    list.push_back(std::move(g));
  }
  auto* to = left::inputs::dllDynamicLoad::g_to.load(std::memory_order_acquire);
  if (!to) {
    left::inputs::Log().Warningf("read queue not ready, %d records dropped", list.size());
    return;
  }
  to->Read(model::MakeRecords(std::move(list)));
}

extern "C" void DllWriteCallback(int32_t n, WriteResult* results) {
  if (n <= 0 || !results) return;
  left::inputs::WriteResults list;
  list.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const WriteResult& r = results[i];
    list.push_back(model::GoWriteResult{IdText(r.id), r.val ? std::string(r.val) : std::string(), r.status != 0});
  }
  auto* to = left::inputs::dllDynamicLoad::g_to.load(std::memory_order_acquire);
  if (!to) {
    left::inputs::Log().Warningf("write result queue not ready, %d results dropped", list.size());
    return;
  }
  to->Results(std::move(list));
}
