// Inputs backed by a driver library: read-only (DllBaseDriver) and read-write
// (DllWriteDriver).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "dll_interface.h"
#include "left/inputs/dllDynamicLoad/cLib.h"
#include "left/inputs/dllDynamicLoad/callback.h"
#include "left/inputs/inputs.h"

namespace left::inputs::dllDynamicLoad {

enum DriverType : int { DriverReadOnly = 0, DriverReadWrite = 1, DriverUnknown = -1 };

class DllBaseDriver : public IInputPlugin, public IDllInputPlugin {
 public:
  DllBaseDriver() = default;
  ~DllBaseDriver() override = default;
  DllBaseDriver(const DllBaseDriver&) = delete;
  DllBaseDriver& operator=(const DllBaseDriver&) = delete;

  // Sets the file name (the name followed by the board's suffix) and loads it.
  Error DllDriverLoad(const std::string& library_name) override;
  Error Start(const std::string& task) override { return DriverStart(task); }
  void Stop() override { DriverStop(); }
  // True when a library is loaded and exports `start`.
  virtual bool Validate();

  const std::string& DllName() const { return dllName_; }
  bool Loaded() const;
  // Closes the library without calling `stop` (the probe of a library).
  void DllDriverUnLoad();

 protected:
  Error initDriver();
  Error DriverStart(const std::string& task);
  void DriverStop();
  // Looks up an entry once and keeps it; the caller holds mu_.
  template <class Fn>
  Fn Entry(Fn& slot, const char* name) {
    if (!slot) slot = getFnc<Fn>(hDllInst_, name);
    return slot;
  }
  virtual void ClearEntries();
  // The entry points this driver gives its library, made on first use and
  // kept while the driver lives (a library thread may call late); null,
  // with an ERROR, when they cannot be made. The caller holds mu_.
  Callbacks* Bound();

  mutable std::mutex mu_;
  std::string dllName_;
  void* hDllInst_ = nullptr;
  pStartFunc startFnc_ = nullptr;
  pStopFunc stopFnc_ = nullptr;
  std::unique_ptr<Callbacks> callbacks_;
};

}  // namespace left::inputs::dllDynamicLoad
