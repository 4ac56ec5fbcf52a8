#include "left/processors/processorUnit/processorUnit.h"

#include "utils/mergedstop.h"
#include "utils/task.h"

namespace left::processors::processorUnit {

ProcessorUnit::~ProcessorUnit() {
  for (auto& t : tasks_) t.request_stop();
  tasks_.clear();
}

void ProcessorUnit::SetTask(const std::string& key, const std::any& conf) {
  Creator creator = ProcessorsProviders().Lookup(key);
  if (!creator) {
    Log().Errorf("processor plugin [%s] not found in packages", key);
    return;
  }
  std::shared_ptr<IProcessor> p = creator();
  std::string err;
  if (!p->SetTask(conf, &err)) return;
  runningProcessors_[key] = std::move(p);
}

model::RecordsPtr ProcessorUnit::ProcessRead(const model::RecordsPtr& batch) {
  if (runningProcessors_.empty() || !batch) return batch;
  model::Records records = *batch;
  for (auto& [key, p] : runningProcessors_) p->ApplyRead(records);
  return model::MakeRecords(std::move(records));
}

void ProcessorUnit::ProcessWrite(model::GoWrite& write) {
  for (auto& [key, p] : runningProcessors_) p->ApplyWrite(write);
}

void ProcessorUnit::WriteResultProcess(std::vector<model::GoWriteResult>& results) {
  for (auto& [key, p] : runningProcessors_) p->ApplyWriteCallback(results);
}

model::RecordsPtr ProcessorUnit::ReadStep(const model::RecordsPtr& batch) {
  model::RecordsPtr done;
  // A batch whose processing fails is recorded and dropped: its raw values
  // must not reach the cache as engineering values.
  if (!utils::RunGuarded("processor-read", [&] { done = ProcessRead(batch); })) return nullptr;
  return done;
}

bool ProcessorUnit::WriteStep(model::GoWrite& write) {
  return utils::RunGuarded("processor-write", [&] { ProcessWrite(write); });
}

// The running map is left as it is when the context ends: the write-result
// hook may still read it from another task, and nothing restarts the stage.
void ProcessorUnit::StartReadRecordsProcess(std::stop_token ctx, std::shared_ptr<RecordsChan> in,
                                            std::shared_ptr<RecordsChan> out) {
  tasks_.push_back(utils::Go("processor-read", [this, ctx, in, out](std::stop_token own) {
    utils::WithMergedStop(ctx, own, [&](std::stop_token st) {
      while (auto batch = in->Recv(st)) {
        if (st.stop_requested()) return;
        model::RecordsPtr done = ReadStep(*batch);
        if (!done) continue;
        if (out->Send(std::move(done), st) != utils::SendStatus::Ok) return;
      }
    });
  }));
}

void ProcessorUnit::StartWriteRecordsProcess(std::stop_token ctx, std::shared_ptr<WriteChan> in,
                                             std::shared_ptr<WriteChan> out) {
  tasks_.push_back(utils::Go("processor-write", [this, ctx, in, out](std::stop_token own) {
    utils::WithMergedStop(ctx, own, [&](std::stop_token st) {
      while (auto write = in->Recv(st)) {
        if (st.stop_requested()) return;
        if (!WriteStep(*write)) continue;
        if (out->Send(std::move(*write), st) != utils::SendStatus::Ok) return;
      }
    });
  }));
}

}  // namespace left::processors::processorUnit
