/*
 * Creates processors from the provider registry by key and runs every configured one, in the key
 * order of the map, over each read batch, each write and each list of write results. ReadStep and
 * WriteStep wrap their loops in utils::RunGuarded, and a false result from it becomes a null batch
 * or a false return.
 */
#include "left/processors/processorUnit/processorUnit.h"

#include "utils/task.h"

namespace left::processors::processorUnit {

void ProcessorUnit::SetTask(const std::string& key, const std::any& conf) {
  Creator creator = ProcessorsProviders().Lookup(key);
  if (!creator) {
    Log().Errorf("processor plugin [%s] not found in packages", key);
    return;
  }
  std::shared_ptr<IProcessor> p = creator();
  std::string err;
  // A refused configuration is dropped here without logging err, so an empty rate table produces
  // no output.
  if (!p->SetTask(conf, &err)) return;
  // A second SetTask under the same key replaces the running processor.
  runningProcessors_[key] = std::move(p);
}

void ProcessorUnit::WriteResultProcess(std::vector<model::GoWriteResult>& results) {
  for (auto& [key, p] : runningProcessors_) p->ApplyWriteCallback(results);
}

model::RecordsPtr ProcessorUnit::ReadStep(const model::RecordsPtr& batch) {
  // A null batch is returned as it is.
  if (runningProcessors_.empty() || !batch) return batch;
  model::RecordsPtr done;
  // A batch whose processing fails is recorded and dropped: its raw values
  // must not reach the cache as engineering values.
  if (!utils::RunGuarded("processor-read", [&] {
        // Processors edit this copy, so the shared input batch stays unchanged and, on failure, no
        // half-scaled list escapes.
        model::Records records = *batch;
        for (auto& [key, p] : runningProcessors_) p->ApplyRead(records);
        done = model::MakeRecords(std::move(records));
      })) {
    return nullptr;
  }
  return done;
}

bool ProcessorUnit::WriteStep(model::GoWrite& write) {
  return utils::RunGuarded("processor-write", [&] {
    for (auto& [key, p] : runningProcessors_) p->ApplyWrite(write);
  });
}

}  // namespace left::processors::processorUnit
