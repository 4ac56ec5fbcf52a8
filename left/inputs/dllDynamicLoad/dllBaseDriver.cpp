/*
 * Runs one library-backed driver under mu_. DllDriverLoad checks the name, adds the platform
 * suffix and opens the file. Validate and DriverStart look up entries once through Entry, and
 * DriverStart makes the Callbacks on first use and hands `start` their Read entry. DriverStop
 * calls `stop`, switches the callbacks off, closes the library and clears the cached entries so a
 * later load looks them up again.
 */
#include "left/inputs/dllDynamicLoad/dllBaseDriver.h"

#include <cstdlib>
#include <cstring>

#include "left/inputs/dllDynamicLoad/cLib.h"
#include "left/inputs/dllDynamicLoad/dllDynamicLoad.h"
#include "left/inputs/dllDynamicLoad/platform.h"
#include "logger/sprintf.h"

namespace left::inputs::dllDynamicLoad {

Error DllBaseDriver::DllDriverLoad(const std::string& library_name) {
  // The name is checked before the lock and before any file is opened, so a refused name leaves
  // the driver unloaded with one logged line.
  if (auto err = RefusedName(library_name)) {
    Log().Error(*err);
    return err;
  }
  std::lock_guard lk(mu_);
  // For example, "x" with suffix ".so" becomes "x.so", which is opened under LibDir().
  dllName_ = library_name + LibSuffix();
  return initDriver();
}

Error DllBaseDriver::initDriver() {
  hDllInst_ = dllInit(dllName_);
  if (!hDllInst_) {
    Log().Errorf("library %s load failure ", dllName_);
    return logger::Sprintf("library [%s] load failure", dllName_);
  }
  return std::nullopt;
}

bool DllBaseDriver::Loaded() const {
  std::lock_guard lk(mu_);
  return hDllInst_ != nullptr;
}

bool DllBaseDriver::Validate() {
  std::lock_guard lk(mu_);
  if (hDllInst_ && Entry(startFnc_, "start")) return true;
  Log().Warningf("driver %s start function is nil", dllName_);
  return false;
}

Error DllBaseDriver::DriverStart(const std::string& task) {
  std::lock_guard lk(mu_);
  if (!hDllInst_) return logger::Sprintf("driver [%s] dll is nil", dllName_);
  if (!Entry(startFnc_, "start")) {
    std::string msg = logger::Sprintf("driver %s start function is nil", dllName_);
    Log().Warning(msg);
    return msg;
  }
  Callbacks* cb = Bound();
  if (!cb) return logger::Sprintf("driver [%s] callbacks could not be made", dllName_);
  // The library reads the task during the call and keeps a copy of whatever
  // it needs; the text is not copied here (it may be megabytes).
  startCollector(startFnc_, task.c_str(), cb->Read());
  return std::nullopt;
}

void DllBaseDriver::DriverStop() {
  std::lock_guard lk(mu_);
  if (!hDllInst_) return;
  // Without `stop` the library's threads cannot be ended: it stays loaded.
  if (!Entry(stopFnc_, "stop")) return;
  // `stop` runs first, then Off drops any late library calls, and only then is the library closed.
  // callbacks_ is kept, so a late call still reaches a live closure.
  stopCollector(stopFnc_);
  if (callbacks_) callbacks_->Off();
  dllClose(hDllInst_);
  hDllInst_ = nullptr;
  // The cached entry pointers point into the closed library and must not survive it.
  ClearEntries();
}

void DllBaseDriver::DllDriverUnLoad() {
  std::lock_guard lk(mu_);
  // Closing without `stop` is only for a library whose `start` never ran.
  dllClose(hDllInst_);
  hDllInst_ = nullptr;
  ClearEntries();
}

Callbacks* DllBaseDriver::Bound() {
  if (!callbacks_) {
    std::string why;
    // The entry points are bound to this input's hand-over from Out().
    callbacks_ = Callbacks::Make(Out().get(), &why);
    if (!callbacks_) Log().Errorf("driver %s callbacks could not be made: %s", dllName_, why);
  }
  return callbacks_.get();
}

void DllBaseDriver::ClearEntries() {
  startFnc_ = nullptr;
  stopFnc_ = nullptr;
}

}  // namespace left::inputs::dllDynamicLoad
