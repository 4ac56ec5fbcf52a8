#include "left/handlers/synchronizer/synchronizer.h"

#include "logger/logger.h"
#include "utils/mergedstop.h"
#include "utils/task.h"

namespace left::handlers::synchronizer {

model::WriteItemList syncItems(const SyncMap& mSync, const model::Records& records) {
  model::WriteItemList items;
  for (const auto& r : records) {
    if (r.Status != model::QUALITY_GOOD) continue;
    auto it = mSync.find(r.Id);
    if (it == mSync.end()) continue;
    for (const auto& dest : it->second) items.push_back({dest, r.Val});
  }
  return items;
}

synchronizerAgent::~synchronizerAgent() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

Error synchronizerAgent::Start(std::stop_token ctx, const std::any& conf) {
  const auto* sets = std::any_cast<std::vector<model::SyncSet>>(&conf);
  if (!sets) {
    logger::Console("synchronizer configure is not validate");
    return std::string("synchronizer configure is not validate");
  }
  if (sets->empty()) return std::string("no item in synchronizer");
  mSync.clear();
  for (const auto& s : *sets) mSync[s.SourceTag].push_back(s.DestTag);
  auto ch = std::make_shared<eventbus::COVDataChannel>(0);
  eventbus::SubscribeCOVRecordChannel(ch);
  task_ = utils::Go("synchronizer", [this, ctx, ch](std::stop_token own) {
    utils::WithMergedStop(ctx, own, [this, ch](std::stop_token st) { synchronize(st, ch); });
  });
  return std::nullopt;
}

void synchronizerAgent::synchronize(std::stop_token ctx, const std::shared_ptr<eventbus::COVDataChannel>& ch) {
  while (auto batch = ch->Recv(ctx)) {
    if (!*batch || (*batch)->empty()) continue;
    auto items = syncItems(mSync, **batch);
    if (!items.empty()) eventbus::PublishWrite(std::move(items));
  }
  eventbus::UnSubscribeCOVRecordChannel(ch);
  ch->Close();
}

void Register() {
  handlers::Add("synchronizer", [] { return std::make_shared<synchronizerAgent>(); });
}

}  // namespace left::handlers::synchronizer
