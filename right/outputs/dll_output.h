// The bridge to output libraries (see output_interface.h) and the two generic
// library-backed outputs: SimpleOutput (task rows and configuration) and
// MultiOutput (channel tree).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "output_interface.h"
#include "right/outputs/outputs.h"

extern "C" {
// The write callback handed to every output library's `start`: publishes one
// write of `value` to `tagId` on the write bus and returns at once.
void DllOutputWriteCallBack(const char* tagId, const char* value);
}

namespace right::outputs {

// One output library: loading, lazy look-up of its functions and the calls.
class DllBaseOutput {
 public:
  DllBaseOutput() = default;
  DllBaseOutput(const DllBaseOutput&) = delete;
  DllBaseOutput& operator=(const DllBaseOutput&) = delete;

  // The file name becomes `name` with the board's output-library suffix.
  void SetDllName(const std::string& name);
  const std::string& DllName() const { return dllName_; }
  // Opens the library by its bare file name (the loader's search path, which
  // holds "lib/" beside the program). A name holding "/" or ".." is refused.
  Error LoadDllDriver();
  bool Loaded() const { return hDllInst_.load() != nullptr; }

  Error DriverStart(const std::string& task);
  void DriverUpdate(const std::string& records);
  void DriverEvent(const std::string& event);
  // Calls `stop` and closes the library; a library without `stop` stays open.
  void DriverStop();

 private:
  // The export `name` as its entry type, looked up once and kept.
  template <class Fn>
  Fn Lookup(std::atomic<Fn>& slot, const char* name);

  std::string name_;     // the configured name
  std::string dllName_;  // the file name
  std::atomic<void*> hDllInst_{nullptr};
  std::atomic<pOutputStartFunc> startFnc_{nullptr};
  std::atomic<pOutputStopFunc> stopFnc_{nullptr};
  std::atomic<pOutputUpdateFunc> updateFnc_{nullptr};
  std::atomic<pOutputEventFunc> eventFnc_{nullptr};
};

// What every library-backed output hands straight to its library: loading,
// the changed values and the stop.
class DllPluginOutput : public IDllOutputPlugin, public ICOVUpdatePlugin {
 public:
  void UpdateCOV(const std::string& records) override { dll_.DriverUpdate(records); }
  Error LoadDllDriver() override { return dll_.LoadDllDriver(); }
  void SetDllName(const std::string& name) override { dll_.SetDllName(name); }
  void Stop() override { dll_.DriverStop(); }

  DllBaseOutput& Dll() { return dll_; }

 protected:
  DllBaseOutput dll_;
};

class SimpleOutput : public IOutputPlugin, public ISimplePlugin, public DllPluginOutput {
 public:
  void SetConfigure(const std::string& config, sets::RowList tags) override;
  // The start text: {"task":[...],"config":{...}}.
  bool MarshalTask(std::string& out, std::string* err) const;
  Error Start(std::stop_token ctx) override;

  sets::SimpleOutputSet Set;
};

class MultiOutput : public IOutputPlugin, public IMultiPlugin, public DllPluginOutput {
 public:
  void SetConfigure(std::vector<rightdb::StructChannel> channels) override { task_ = std::move(channels); }
  Error Start(std::stop_token ctx) override;

 private:
  std::vector<rightdb::StructChannel> task_;
};

}  // namespace right::outputs
