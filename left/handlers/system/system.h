// The system handler, the left handler under the key "system": the gateway's
// own state as tags of the pseudo-device "system" in the latest-value cache
// (input tag count, start time, clock, machine figures, modem data), and the
// online status of every input device, kept in "system.<device>_status" and
// announced on DeviceStatusEventBus when it changes.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "eventbus/eventbus.h"
#include "left/handlers/handlers.h"
#include "left/handlers/system/figures.h"
#include "left/handlers/system/namepipe.h"
#include "model/model.h"
#include "utils/every.h"
#include "utils/lane.h"

namespace left::handlers::system {

using SysClock = std::chrono::system_clock;

// The device-status check on one list of changed records: every device with a
// record in the list is online when one of its records there is Good, or else
// one of its cached records is; a status differing from the cached one is
// published on DeviceStatusEventBus, and the status tags are stored after.
void subDataHandler(const model::Records& records, int64_t now);

// Where the handler reads its figures and what time it is (tests replace them).
struct Options {
  std::string procStat = "/proc/stat";
  std::string procMeminfo = "/proc/meminfo";
  std::string root = "/";
  std::string pipe = "signal4g_pipe";
  std::function<SysClock::time_point()> now = [] { return SysClock::now(); };
  std::chrono::milliseconds figuresEvery{5000};
  std::chrono::milliseconds cpuEvery{3000};
  std::chrono::milliseconds pipeRetry{10000};
  // The device-status check run on each list of changed records.
  std::function<void(const model::Records&, int64_t)> check = subDataHandler;
};

// The clock records at `now`: "system.TIME", "system.TIME_SECOND" and, when
// the second is 0 or `withMinute` is set, "system.TIME_MINUTE".
model::Records ClockRecords(SysClock::time_point now, bool withMinute);

class systemAgent final : public ILeftHanfler {
 public:
  systemAgent() = default;
  explicit systemAgent(Options o) : opt_(std::move(o)) {}
  ~systemAgent() override;

  // `conf`: the number of input tags (int64_t).
  Error Start(std::stop_token ctx, const std::any& conf) override;
  void Stop() override {}

  // Stores the clock records at the options' current time.
  void systemUpdateTicker(bool withMinute);

 private:
  void figuresRound();
  void cpuRound();
  void shutdown();

  Options opt_;
  std::mutex mu_;  // the processor's previous sample
  std::pair<uint64_t, uint64_t> cpuPrev_{0, 0};
  int64_t cpuTs_ = 0;
  utils::Timer first_;
  utils::EveryHandle figures_;
  utils::EveryHandle cpu_;
  utils::EveryHandle clock_;
  std::unique_ptr<NamePipeServer> pipe_;
  utils::Lane checkLane_{"system checker", utils::Kind::Core};  // the checks, in order
  eventbus::Subscription checks_;
  std::optional<std::stop_callback<std::function<void()>>> onEnd_;
};

// Adds the handler under "system".
void Register();

}  // namespace left::handlers::system
