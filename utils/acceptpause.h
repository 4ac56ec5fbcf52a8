// The pause of a server whose accept failed (no descriptors or buffers left,
// a connection aborted before it was taken): the next accept waits first
// 100 ms, then twice as long after each further failure, at most 1 s, so a
// failure that lasts never spins the loop. Used on one strand.
#pragma once

#include <algorithm>
#include <chrono>
#include <utility>

namespace utils {

class AcceptPause {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kLongest{1000};

  // After a failed accept: how long to wait before the next one.
  std::chrono::milliseconds Failed() {
    pause_ = pause_.count() == 0 ? kFirst : std::min(pause_ * 2, kLongest);
    return pause_;
  }
  // After an accept that succeeded: true when it ends a run of failures.
  bool Succeeded() { return std::exchange(pause_, std::chrono::milliseconds(0)).count() != 0; }
  // True while failures last (the first of a run is the one with kFirst).
  bool Failing() const { return pause_.count() != 0; }

 private:
  std::chrono::milliseconds pause_{0};
};

}  // namespace utils
