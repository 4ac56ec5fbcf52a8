/*
 * Copies Good values of source tags to their destination tags. Start builds the
 * source-to-destinations map from a vector of SyncSet pairs and subscribes to change batches. Each
 * batch is mapped by syncItems and published as one write request. A stop callback on the start
 * context cancels the subscription, and the destructor drops that callback before cancelling.
 */
#include "left/handlers/synchronizer/synchronizer.h"

#include "logger/logger.h"


namespace left::handlers::synchronizer {

model::WriteItemList syncItems(const SyncMap& mSync, const model::Records& records) {
  model::WriteItemList items;
  for (const auto& r : records) {
    if (r.Status != model::QUALITY_GOOD) continue;
    auto it = mSync.find(r.Id);
    if (it == mSync.end()) continue;
    // Destinations are appended in map order, and a pair listed twice was pushed twice in Start,
    // so that destination gets two items for each change.
    for (const auto& dest : it->second) items.push_back({dest, r.Val});
  }
  return items;
}

synchronizerAgent::~synchronizerAgent() {
  onEnd_.reset();
  sub_.Cancel();
}

Error synchronizerAgent::Start(std::stop_token ctx, const std::any& conf) {
  const auto* sets = std::any_cast<std::vector<model::SyncSet>>(&conf);
  if (!sets) {
    logger::Console("synchronizer configure is not validate");
    return std::string("synchronizer configure is not validate");
  }
  // An empty vector returns here before mSync is cleared and before any subscription is made.
  if (sets->empty()) return std::string("no item in synchronizer");
  mSync.clear();
  for (const auto& s : *sets) mSync[s.SourceTag].push_back(s.DestTag);
  // Mapping and publishing never wait: the batches are taken on the loop.
  sub_ = eventbus::SubscribeCOVRecords([this](const model::RecordsPtr& batch) { synchronize(batch); },
                                       eventbus::Posted{}, "synchronizer");
  onEnd_.emplace(ctx, std::function<void()>([this] { sub_.Cancel(); }));
  return std::nullopt;
}

void synchronizerAgent::synchronize(const model::RecordsPtr& batch) {
  if (!batch || batch->empty()) return;
  auto items = syncItems(mSync, *batch);
  if (!items.empty()) eventbus::PublishWrite(std::move(items));
}

void Register() {
  handlers::Add("synchronizer", [] { return std::make_shared<synchronizerAgent>(); });
}

}  // namespace left::handlers::synchronizer
