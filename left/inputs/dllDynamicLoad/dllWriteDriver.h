#pragma once

#include <cstdint>
#include <string>

#include "dll_interface.h"
#include "left/inputs/dllDynamicLoad/dllBaseDriver.h"

namespace left::inputs::dllDynamicLoad {

class DllWriteDriver : public DllBaseDriver, public IInputWritePlugin {
 public:
  // True when a library is loaded and exports `enableWriteCallBack`.
  bool Validate() override;
  // True when a library is loaded and exports `start` (the read-only check).
  bool ValidateBase() { return DllBaseDriver::Validate(); }
  void EnableWriteCallBack() override;
  void Write(const std::vector<model::GoWriteItem>& items) override { DriverWrite(items); }

 protected:
  void DriverWrite(const std::vector<model::GoWriteItem>& items);
  void ClearEntries() override;

  pWriteTagFunc writeTagFnc_ = nullptr;
  pEnableWriteCallBackFunc writeCallBackFunc_ = nullptr;
};

// The write array handed to a library's writeTags.
WriteFiled* makeWriteTagArray(int32_t n);
// Copies `id` (at most 99 bytes and the terminator) into record i and a new
// copy of `value` into its val.
void setWriteTag(WriteFiled* array, const std::string& id, const std::string& value, int32_t i);
void freeWriteTagArray(WriteFiled* array, int32_t n);

}  // namespace left::inputs::dllDynamicLoad
