// Turns the configured input protocols into running input plug-ins, starts
// them, routes writes to them and stops them when the start context ends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "left/inputs/inputs.h"

namespace left::inputs::inputUnit {

class InputUnit {
 public:
  InputUnit() = default;
  // The unit's tasks end with the start context: end it first.
  ~InputUnit() = default;
  InputUnit(const InputUnit&) = delete;
  InputUnit& operator=(const InputUnit&) = delete;

  // Keeps the task of one configured input (a library name registers the
  // library under the key when the key is not a known input).
  void SetTask(const std::string& key, std::string task, const std::string& dll_name);
  // The hand-over every input this unit creates delivers to (set before
  // DriverLaunch); the unit closes it when its inputs stop.
  void SetHandOver(std::shared_ptr<HandOver> h);
  // Creates the plug-ins, gives them the hand-over and loads their driver
  // libraries.
  void DriverLaunch();
  // Write-enables every write-capable input.
  void StartWriteResultProducer(std::stop_token ctx);
  // One write handed to the input it names: an unknown or read-only input,
  // or a failing write, is answered failed.
  void HandleWrite(const model::GoWrite& w);
  // Starts the inputs; they stop when `ctx` ends.
  void StartReadRecordsProducer(std::stop_token ctx);

  // For tests and diagnostics.
  std::vector<std::string> RunningKeys() const;
  size_t ConfiguredCount() const;

 private:
  std::shared_ptr<IInputPlugin> Running(const std::string& key) const;
  void StopInputs();

  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> config_;
  std::map<std::string, std::shared_ptr<IInputPlugin>> runningPlugins_;
  std::map<std::string, std::string> dllMap_;
  std::shared_ptr<HandOver> handOver_;
  // Held by a write while it runs, by the stop while it stops.
  std::mutex work_mu_;
  // Last: gone (and a stop that runs waited for) before the rest.
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> stops_;
};

}  // namespace left::inputs::inputUnit
