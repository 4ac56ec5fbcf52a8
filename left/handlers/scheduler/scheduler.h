// The scheduler, the left handler under the key "scheduler": writes
// configured value sets to tags at configured times. A weekly or monthly
// schedule writes its set at its start time on its days and, with a stop
// time, holds the values until then (a held tag that changes is written
// back); a one-time schedule writes once on its date. 60 s after the start
// the open windows are caught up (written once, without hold) and the
// one-time schedules are armed.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "eventbus/eventbus.h"
#include "left/handlers/handlers.h"
#include "model/model.h"
#include "utils/cron/cron.h"

namespace left::handlers::scheduler {

// The cron expression of a schedule's time text ("hh:mm:ss", its pieces
// used as written) on its days: weekly (type 1) "s m h * * days", monthly
// (type 2) "s m h days * *". None, with the reason, when the text is not
// three integers within a time of day, the day list is empty, or the type
// is neither.
std::optional<std::string> getCronExpression(const std::string& timeText, const std::string& days, int64_t type,
                                             std::string* err = nullptr);

// Whether a weekly or monthly schedule's window is open at `now`: its start
// expression fired later than its stop expression (a firing older than a
// year counts as none). None, with the reason, when an expression cannot be
// built.
std::optional<bool> windowOpen(const model::SchedulerSet& set, int64_t now, std::string* err = nullptr);

// The hold rule for one changed value: true when it differs from the held
// value as a number (both texts read as numbers: "1" and "1.0" are equal,
// "1" and "1.5" are not). False with "convert failure:<held>,<val>" in `err`
// when either is not a number.
bool holdDiffers(const std::string& held, const std::string& val, std::string* err);

class SchedulerAgent final : public ILeftHanfler {
 public:
  explicit SchedulerAgent(std::shared_ptr<utils::cron::Clock> clock = utils::cron::SystemClock());
  ~SchedulerAgent() override;

  Error Start(std::stop_token ctx, const std::any& conf) override;
  void Stop() override;

  // How long after the start the open windows are caught up, in seconds.
  static constexpr int64_t kCatchUpDelay = 60;

  // Blocks until every job due at or before `t` has run (tests).
  bool WaitHandled(int64_t t);
  // The corrections for one batch of changed records (the hold watcher's
  // work), published as write requests.
  void checkHolds(const model::Records& records);
  size_t Held() const;

 private:
  void buildCron(utils::cron::Scheduler& crontab, const std::vector<model::SchedulerSet>& sets);
  void buildStartCrontab(const model::SchedulerSet& set, utils::cron::Scheduler& crontab, bool hold);
  void buildStopCrontab(const model::SchedulerSet& set, utils::cron::Scheduler& crontab);
  void storeJSONSets(const std::string& sets, bool hold);
  void clearJSONSets(const std::string& sets);
  void currentScheduler(const std::vector<model::SchedulerSet>& sets);

  std::shared_ptr<utils::cron::Clock> clock_;
  mutable std::mutex mu_;  // cacheRecords
  std::unordered_map<std::string, std::string> cacheRecords;
  std::mutex cronMu_;  // crontab, between Start and Stop
  std::unique_ptr<utils::cron::Scheduler> crontab;
  // The catch-up and the one-time daily jobs: not ended by Stop.
  utils::cron::Scheduler jobs_;
  eventbus::Subscription watcher_;  // the hold watcher
  std::optional<std::stop_callback<std::function<void()>>> onEnd_;
};

// Adds the scheduler under "scheduler".
void Register();

}  // namespace left::handlers::scheduler
