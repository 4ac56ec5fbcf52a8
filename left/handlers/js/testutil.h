// Shared by the script handler's tests: every write request of the process
// from the first use on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "eventbus/eventbus.h"
#include "tests/support/bustap.h"

namespace left::handlers::js::testing {

class WriteTap {
 public:
  static WriteTap& Get() {
    static WriteTap* t = new WriteTap;
    return *t;
  }
  std::optional<model::WriteItemList> Next(std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    auto v = tap_.Next(limit);
    if (!v || !*v) return std::nullopt;
    return **v;
  }
  std::vector<model::WriteItemList> Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) {
    std::vector<model::WriteItemList> out;
    while (auto v = Next(quiet)) out.push_back(*v);
    return out;
  }

 private:
  WriteTap() = default;
  testsupport::BusTap<model::WriteItemsPtr> tap_{eventbus::SubscribeWrite};
};

}  // namespace left::handlers::js::testing
