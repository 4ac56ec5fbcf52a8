// The synchronizer, the left handler under the key "synchronizer": a Good
// change of a source tag is written to each of its destination tags, one
// write request per batch of changes.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "eventbus/eventbus.h"
#include "left/handlers/handlers.h"
#include "model/model.h"

namespace left::handlers::synchronizer {

using SyncMap = std::unordered_map<std::string, std::vector<std::string>>;  // source -> destinations

// The write items of one batch: for each Good record of a source, one item
// per destination, in record order and then destination order.
model::WriteItemList syncItems(const SyncMap& mSync, const model::Records& records);

class synchronizerAgent final : public ILeftHanfler {
 public:
  synchronizerAgent() = default;
  ~synchronizerAgent() override;

  Error Start(std::stop_token ctx, const std::any& conf) override;
  // Nothing of its own: the copying ends with the start context.
  void Stop() override {}

 private:
  void synchronize(const model::RecordsPtr& batch);

  SyncMap mSync;
  eventbus::Subscription sub_;
  std::optional<std::stop_callback<std::function<void()>>> onEnd_;
};

// Adds the synchronizer under "synchronizer".
void Register();

}  // namespace left::handlers::synchronizer
