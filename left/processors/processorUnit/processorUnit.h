// The processor stage: holds the configured processors and runs them in the
// read pipeline (raw -> engineering values), the write pipeline (back to raw
// values) and on write results.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "left/processors/processors.h"
#include "model/model.h"
#include "utils/channel.h"

namespace left::processors::processorUnit {

using RecordsChan = utils::Chan<model::RecordsPtr>;
using WriteChan = utils::Chan<model::GoWrite>;

class ProcessorUnit {
 public:
  ProcessorUnit() = default;
  // Stops and joins the unit's tasks.
  ~ProcessorUnit();
  ProcessorUnit(const ProcessorUnit&) = delete;
  ProcessorUnit& operator=(const ProcessorUnit&) = delete;

  // Creates the processor of `key` and configures it with `conf`; a
  // processor that refuses its configuration is dropped without a message.
  // Start-up only, before any task starts.
  void SetTask(const std::string& key, const std::any& conf);

  // The configured processors by key; the stage is present when not empty.
  const std::map<std::string, std::shared_ptr<IProcessor>>& RunningProcessors() const { return runningProcessors_; }

  // Starts the read task: every list from `in` is scaled and sent to `out`
  // (waiting while `out` is full), until `ctx` is stopped or `in` closed.
  void StartReadRecordsProcess(std::stop_token ctx, std::shared_ptr<RecordsChan> in, std::shared_ptr<RecordsChan> out);
  // Starts the write task: the same for writes, turned back into raw values.
  void StartWriteRecordsProcess(std::stop_token ctx, std::shared_ptr<WriteChan> in, std::shared_ptr<WriteChan> out);

  // Converts the values of successful write results in place.
  void WriteResultProcess(std::vector<model::GoWriteResult>& results);

  // One read batch as the read task takes it: null when processing failed
  // (recorded; the batch is dropped so raw values never pass as scaled).
  model::RecordsPtr ReadStep(const model::RecordsPtr& batch);
  // One write as the write task takes it: false when processing failed
  // (recorded; the write is dropped).
  bool WriteStep(model::GoWrite& write);

  // One read batch through every processor: a new list (the input is shared
  // and read-only); the input itself when no processor runs.
  model::RecordsPtr ProcessRead(const model::RecordsPtr& batch);
  // One write through every processor, in place.
  void ProcessWrite(model::GoWrite& write);

 private:
  std::map<std::string, std::shared_ptr<IProcessor>> runningProcessors_;
  std::vector<std::jthread> tasks_;
};

}  // namespace left::processors::processorUnit
