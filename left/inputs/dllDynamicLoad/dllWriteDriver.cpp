/*
 * The read-write driver hands writes to the library's `writeTags` as a C array of WriteFiled. Each
 * array and its values are made with calloc and malloc, then freed right after the call. Writes
 * are registered in the callbacks' WriteTokens before the call, so results can find their tokens.
 * Writes that cannot be sent, because there is no `writeTags` or the id is too long, are answered
 * as failed through PublishResults after mu_ is released.
 */
#include "left/inputs/dllDynamicLoad/dllWriteDriver.h"

#include <cstdlib>
#include <cstring>

#include "left/inputs/dllDynamicLoad/cLib.h"

namespace left::inputs::dllDynamicLoad {

namespace {
// The id field takes 99 bytes and the terminator.
constexpr size_t kMaxWriteId = sizeof(WriteFiled::id) - 1;
}  // namespace

WriteFiled* makeWriteTagArray(int32_t n) {
  // calloc zeroes every id and val. A count of 0 or less still allocates one element, so the
  // library always receives a non-null array.
  return static_cast<WriteFiled*>(std::calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(WriteFiled)));
}

void setWriteTag(WriteFiled* array, const std::string& id, const std::string& value, int32_t i) {
  WriteFiled& w = array[i];
  // At most kMaxWriteId bytes are copied, leaving room for the terminator written at len.
  size_t len = id.size() < kMaxWriteId ? id.size() : kMaxWriteId;
  std::memcpy(w.id, id.data(), len);
  w.id[len] = '\0';
  // Each value gets its own zero-terminated heap copy, which freeWriteTagArray releases.
  w.val = static_cast<char*>(std::malloc(value.size() + 1));
  std::memcpy(w.val, value.data(), value.size());
  w.val[value.size()] = '\0';
}

void freeWriteTagArray(WriteFiled* array, int32_t n) {
  if (!array) return;
  // Elements never set still hold the null val from calloc, which free accepts.
  for (int32_t i = 0; i < n; ++i) std::free(array[i].val);
  std::free(array);
}

bool DllWriteDriver::Validate() {
  std::lock_guard lk(mu_);
  if (hDllInst_ && Entry(writeCallBackFunc_, "enableWriteCallBack")) return true;
  Log().Errorf(" this driver library: [%s] enableWriteCallBack function is nil", dllName_);
  return false;
}

void DllWriteDriver::EnableWriteCallBack() {
  std::lock_guard lk(mu_);
  if (!hDllInst_) return;
  if (!Entry(writeCallBackFunc_, "enableWriteCallBack")) {
    Log().Errorf(" this driver library: [%s] enableWriteCallBack function is nil", dllName_);
    return;
  }
  if (Callbacks* cb = Bound()) enableWriteCallBack(writeCallBackFunc_, cb->Write());
}

void DllWriteDriver::DriverWrite(const std::vector<model::GoWriteItem>& items) {
  WriteResults refused;
  {
    std::lock_guard lk(mu_);
    if (!hDllInst_) return;
    if (!Entry(writeTagFnc_, "writeTags")) {
      Log().Errorf(" this driver library: [%s] writeTags function is nil", dllName_);
      // Nothing can carry these writes out: answer them as failed.
      refused = FailedResults(items);
    } else {
      // An id that does not fit the field is refused, never cut short (a cut
      // id could name another tag).
      std::vector<const model::GoWriteItem*> fit;
      fit.reserve(items.size());
      for (const auto& it : items) {
        if (it.TagId.size() > kMaxWriteId) {
          Log().Errorf("driver %s write tag id too long [%s]", dllName_, it.TagId);
          refused.push_back(model::ResultOf(it, false));
        } else {
          fit.push_back(&it);
        }
      }
      // An empty request still reaches the library with n = 0. A request whose writes were all
      // refused makes no call.
      if (items.empty() || !fit.empty()) {
        int32_t n = static_cast<int32_t>(fit.size());
        // Known before the call: a library may answer from inside it.
        if (Callbacks* cb = Bound()) {
          // Tokens go in before writeTags, since a library may answer from inside the call.
          for (const auto* it : fit) cb->Tokens().Add(*it);
        }
        WriteFiled* arr = makeWriteTagArray(n);
        for (int32_t i = 0; i < n; ++i) setWriteTag(arr, fit[i]->TagId, fit[i]->TagValue, i);
        writeTagsCollector(writeTagFnc_, n, arr);
        // The library must copy what it needs during the call: the array is freed at once.
        freeWriteTagArray(arr, n);
      }
    }
  }
  // Called outside the lock, which refused results need no longer.
  PublishResults(refused);
}

void DllWriteDriver::ClearEntries() {
  DllBaseDriver::ClearEntries();
  // Both write entries point into the closed library and are looked up again after a new load.
  writeTagFnc_ = nullptr;
  writeCallBackFunc_ = nullptr;
}

}  // namespace left::inputs::dllDynamicLoad
