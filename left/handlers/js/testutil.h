// Shared by the script handler's tests: every write request of the process
// (WriteEventBus keeps its subscribers for the life of the process).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "eventbus/eventbus.h"

namespace left::handlers::js::testing {

class WriteTap {
 public:
  static WriteTap& Get() {
    static WriteTap* t = new WriteTap;
    return *t;
  }
  std::optional<model::WriteItemList> Next(std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    auto v = ch_->RecvFor(limit);
    if (!v || !*v) return std::nullopt;
    return **v;
  }
  std::vector<model::WriteItemList> Drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) {
    std::vector<model::WriteItemList> out;
    while (auto v = Next(quiet)) out.push_back(*v);
    return out;
  }

 private:
  WriteTap() : ch_(std::make_shared<eventbus::WriteChannel>(10000)) { eventbus::SubscribeWriteChannel(ch_); }
  std::shared_ptr<eventbus::WriteChannel> ch_;
};

}  // namespace left::handlers::js::testing
