// Turns the configured input protocols into running input plug-ins, starts
// them, routes writes to them and stops them when the start context ends.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "left/inputs/inputs.h"

namespace left::inputs::inputUnit {

using WriteChannel = utils::Chan<model::GoWrite>;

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
  // Creates the plug-ins and loads their driver libraries.
  void DriverLaunch();
  // Sets the write-result queue and write-enables every write-capable input.
  void StartWriteResultProducer(std::stop_token ctx, std::shared_ptr<WriteResultChannel> ch);
  // The same with a function in place of the queue (see SetWriteResultHandler).
  void StartWriteResultProducer(std::stop_token ctx, WriteResultHandler fn);
  // Starts the task that hands every write to its input.
  void StartWriteRecordsConsumer(std::stop_token ctx, std::shared_ptr<WriteChannel> ch);
  // One write handed to the input it names, as the consumer task does: an
  // unknown or read-only input, or a failing write, is answered failed.
  void HandleWrite(const model::GoWrite& w);
  // Sets the read queue, starts the inputs; they stop when `ctx` ends.
  void StartReadRecordsProducer(std::stop_token ctx, std::shared_ptr<RecordsChannel> ch);

  // For tests and diagnostics.
  std::vector<std::string> RunningKeys() const;
  size_t ConfiguredCount() const;

 private:
  std::shared_ptr<IInputPlugin> Running(const std::string& key) const;
  void EnableWrites();
  void StopInputs(const std::shared_ptr<RecordsChannel>& ch);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> config_;
  std::map<std::string, std::shared_ptr<IInputPlugin>> runningPlugins_;
  std::map<std::string, std::string> dllMap_;
  // Held by the write consumer while it writes, by the stop while it stops.
  std::mutex work_mu_;
  std::vector<std::jthread> tasks_;
  // Last: gone (and a stop that runs waited for) before the rest.
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> stops_;
};

}  // namespace left::inputs::inputUnit
