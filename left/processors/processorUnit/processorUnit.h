// The processor stage: holds the configured processors and runs them as
// steps of the read pipeline (raw -> engineering values), the write pipeline
// (back to raw values) and on write results.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "left/processors/processors.h"
#include "model/model.h"

namespace left::processors::processorUnit {

class ProcessorUnit {
 public:
  ProcessorUnit() = default;
  ProcessorUnit(const ProcessorUnit&) = delete;
  ProcessorUnit& operator=(const ProcessorUnit&) = delete;

  // Creates the processor of `key` and configures it with `conf`; a
  // processor that refuses its configuration is dropped without a message.
  // Start-up only, before any step runs.
  void SetTask(const std::string& key, const std::any& conf);

  // The configured processors by key; the stage is present when not empty.
  const std::map<std::string, std::shared_ptr<IProcessor>>& RunningProcessors() const { return runningProcessors_; }

  // Converts the values of successful write results in place.
  void WriteResultProcess(std::vector<model::GoWriteResult>& results);

  // One read batch through every processor: a new list (the input is shared
  // and read-only); the input itself when no processor runs; null when
  // processing failed (recorded; the batch is dropped so raw values never
  // pass as scaled).
  model::RecordsPtr ReadStep(const model::RecordsPtr& batch);
  // One write through every processor, in place: false when processing
  // failed (recorded; the write is dropped).
  bool WriteStep(model::GoWrite& write);

 private:
  std::map<std::string, std::shared_ptr<IProcessor>> runningProcessors_;
};

}  // namespace left::processors::processorUnit
