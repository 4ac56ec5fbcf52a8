// The bridge to driver libraries: readings and write results as a library
// hands them over (ids filling the whole field without a terminator, values
// of any length and bytes, or none), and writes handed to a library (ids and
// values of any length).
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "left/inputs/dllDynamicLoad/callback.h"
#include "left/inputs/dllDynamicLoad/dllWriteDriver.h"
#include "left/inputs/inputs.h"
#include "utils/channel.h"

namespace inputs = left::inputs;
namespace bridge = left::inputs::dllDynamicLoad;

namespace {

// Takes `n` bytes from the input; fewer at its end.
std::string Take(const uint8_t*& p, size_t& left, size_t n) {
  if (n > left) n = left;
  std::string s(reinterpret_cast<const char*>(p), n);
  p += n;
  left -= n;
  return s;
}

// The callbacks deliver to a hand-over whose read pipeline passes every
// batch on to `g_read`; write results are taken on the calling thread.
inputs::HandOver& Out() {
  static auto* h = new inputs::HandOver(1);
  return *h;
}
auto* g_read = new utils::Chan<model::RecordsPtr>(1);
std::optional<inputs::WriteResults> g_results;
// The entry points a driver would give its library, bound to Out().
bridge::Callbacks* g_entries = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Out().SetReader([](const model::RecordsPtr& b) { g_read->Send(b); });
  Out().SetResultTaker([](inputs::WriteResults rs) { g_results = std::move(rs); });
  // for the life of the process (held by a static: not a leak)
  static std::jthread* runner = new std::jthread([](std::stop_token st) { Out().Run(st); });
  (void)runner;
  static auto entries = bridge::Callbacks::Make(&Out(), nullptr);
  if (!entries) __builtin_trap();
  g_entries = entries.get();
  return 0;
}

// The input is a list of items: a length byte for the id, a length byte for
// the value (255: no value), a status byte, then the id and value bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> ids, vals;
  std::vector<bool> hasVal;
  std::vector<unsigned char> status;
  while (size >= 3 && ids.size() < 64) {
    size_t idLen = data[0], valLen = data[1];
    unsigned char st = data[2];
    data += 3;
    size -= 3;
    ids.push_back(Take(data, size, idLen));
    hasVal.push_back(valLen != 255);
    vals.push_back(valLen == 255 ? std::string() : Take(data, size, valLen));
    status.push_back(st);
  }
  const int32_t n = static_cast<int32_t>(ids.size());
  if (n == 0) return 0;

  // Readings and results: ids copied into the 100-byte field, cut and
  // unterminated when they fill it.
  std::vector<std::string> valTexts(vals.size());
  std::vector<RecordFiled> records(ids.size());
  std::vector<WriteResult> results(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    valTexts[i] = vals[i].c_str();  // as a C text: up to the first NUL
    std::memset(records[i].id, 'x', sizeof records[i].id);
    std::memcpy(records[i].id, ids[i].data(), std::min(ids[i].size(), sizeof records[i].id));
    if (ids[i].size() < sizeof records[i].id) records[i].id[ids[i].size()] = '\0';
    records[i].status = status[i];
    records[i].val = hasVal[i] ? valTexts[i].data() : nullptr;
    records[i].timestamp = 0xFFFFFFFFu - status[i];
    std::memcpy(results[i].id, records[i].id, sizeof results[i].id);
    results[i].val = records[i].val;
    results[i].status = status[i];
  }
  g_entries->Read()(n, records.data());
  auto got = g_read->RecvFor(std::chrono::seconds(10));
  if (!got || (*got)->size() != ids.size()) __builtin_trap();
  g_results.reset();
  g_entries->Write()(n, results.data());
  if (!g_results || g_results->size() != ids.size()) __builtin_trap();

  // Writes: ids of any length cut to the field, values copied whole.
  WriteFiled* arr = bridge::makeWriteTagArray(n);
  for (int32_t i = 0; i < n; ++i) {
    bridge::setWriteTag(arr, ids[i], vals[i], i);
    if (std::strlen(arr[i].id) >= sizeof arr[i].id) __builtin_trap();
    if (std::memcmp(arr[i].val, vals[i].data(), vals[i].size()) != 0) __builtin_trap();
  }
  bridge::freeWriteTagArray(arr, n);
  return 0;
}
