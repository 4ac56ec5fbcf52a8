/*
 * Turns the records on the bus into alarm triggers and recoveries. evalAlarmExpress judges one
 * record against one definition; handleAlarm moves each definition between its pending, next and
 * active entries; Release, run on every tick, publishes pending entries whose delay has passed;
 * publishAlarm builds the history and hands it to the callback. AlarmAgent feeds the engine from
 * the subscription and the ticker under one mutex; its callback publishes each history on the bus
 * and queues it for the store.
 */
#include "left/handlers/alarm/alarm.h"

#include "eventbus/eventbus.h"
#include "left/handlers/alarm/log.h"
#include "logger/sprintf.h"
#include "utils/compare.h"
#include "utils/localtime.h"
#include "utils/task.h"

namespace left::handlers::alarm {

const logger::Logger& Log() {
  // The logger is never deleted, so it stays valid for calls made while static objects are being
  // destroyed.
  static const logger::Logger* log = new logger::Logger("Alarm");
  return *log;
}

namespace {

int64_t MsSince(const AlarmRecord& r, Clock::time_point now) {
  // This value is negative when now is earlier than the entry's time.
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - r.TimeStamp).count();
}

}  // namespace

bool evalAlarmExpress(const model::GoAlarmSet& set, const model::GoRecord& record, bool& raised, int& level,
                      std::string* err) {
  if (!set.IsRange) {
    raised = record.Status != model::QUALITY_GOOD;
    level = 0;
    return true;
  }
  if (record.Status != model::QUALITY_GOOD) {
    if (err) *err = "Status is Error.";
    return false;
  }
  double v = 0;
  if (!utils::ParseFloat(record.Val, v)) {
    if (err) *err = logger::Sprintf("Record value is not int or float type, val is %s", record.Val);
    return false;
  }
  // When only one of LowLow and HighHigh is zero, the four-level branch is used. For example, with
  // LowLow 0, Low 10, High 90 and HighHigh 100, a value of -1 gives level 2.
  if (set.LowLow == 0 && set.HighHigh == 0) {
    // With Low 10 and High 90, a value of 95 raises at level 1; a value of 50 gives raised false
    // but level 1, which is the level a recovery then carries.
    raised = v < set.Low || v > set.High;
    level = 1;
    return true;
  }
  raised = true;
  if (v < set.LowLow) {
    level = 2;
  } else if (v < set.Low) {
    level = 3;
  } else if (set.High < v && v <= set.HighHigh) {
    level = 4;
  } else if (v > set.HighHigh) {
    level = 5;
  } else {
    raised = false;  // within every limit, or not a number
    level = 0;
  }
  return true;
}

void AlarmEngine::SetDefinitions(const std::vector<model::GoAlarmSet>& sets) {
  Clear();
  std::unordered_map<std::string, size_t> byName;
  for (const auto& s : sets) {
    // Duplicate names keep the position of the first definition but take the fields of the last
    // one.
    auto [it, added] = byName.emplace(s.Name, defs_.size());
    if (added) {
      defs_.push_back(Definition{s, {}, {}, {}});
    } else {
      defs_[it->second].set = s;
    }
  }
  // The tag index is built after deduplication, so each definition appears once under its tag.
  for (size_t i = 0; i < defs_.size(); ++i) byTag_[defs_[i].set.Tag].push_back(i);
}

void AlarmEngine::Clear() {
  defs_.clear();
  byTag_.clear();
  pending_.clear();
}

void AlarmEngine::DataHandler(const model::Records& records, Clock::time_point now) {
  if (byTag_.empty()) return;
  for (const auto& r : records) {
    auto it = byTag_.find(r.Id);
    if (it == byTag_.end()) continue;
    for (size_t d : it->second) {
      bool raised = false;
      int level = 0;
      // A record that cannot be judged leaves the definition's state unchanged.
      if (!evalAlarmExpress(defs_[d].set, r, raised, level)) continue;
      handleAlarm(d, r, raised, level, now);
    }
  }
}

void AlarmEngine::handleAlarm(size_t def, const model::GoRecord& record, bool raised, int level,
                              Clock::time_point now) {
  Definition& d = defs_[def];
  if (raised) {
    if (d.pending) {
      // The pending entry keeps its record, time and level; a raising record
      // of another level waits to follow it.
      if (d.pending->Level != level) {
        d.next = AlarmRecord{d.set.Name, record, now, level};
      } else {
        d.next.reset();
      }
      return;
    }
    // With Interval 60000, an active level-4 alarm suppresses another level-4 raise 30s later; at
    // 61s, or at once for another level, a new pending entry starts.
    if (d.active && d.active->Level == level && MsSince(*d.active, now) < d.set.Interval) return;
    d.pending = AlarmRecord{d.set.Name, record, now, level};
    pending_.insert(def);
    return;
  }
  // Not raised: whatever waits is dropped, and an active alarm recovers at
  // once.
  if (d.pending) {
    d.pending.reset();
    d.next.reset();
    pending_.erase(def);
  }
  // A pending entry that never became active is dropped silently; only an active alarm produces a
  // recovery.
  if (d.active) publishAlarm(def, record, false, level, now);
}

void AlarmEngine::Release(Clock::time_point now) {
  if (pending_.empty()) return;
  const std::vector<size_t> due(pending_.begin(), pending_.end());  // publishing changes the set
  for (size_t def : due) {
    Definition& d = defs_[def];
    // The delay counts from when the entry became pending: with Delay 5000 it is released on the
    // first tick at least 5s later.
    if (!d.pending || MsSince(*d.pending, now) < d.set.Delay) continue;
    // The entry is copied because publishAlarm resets d.pending.
    const AlarmRecord p = *d.pending;
    publishAlarm(def, p.TagRecord, true, p.Level, now);
    if (d.next) {
      // The next entry keeps its own time, so its delay counts from its arrival; it is not in due,
      // so the earliest it can be released is the next tick.
      d.pending = std::move(d.next);
      d.next.reset();
      pending_.insert(def);
    }
  }
}

void AlarmEngine::publishAlarm(size_t def, const model::GoRecord& record, bool raised, int level,
                               Clock::time_point now) {
  Definition& d = defs_[def];
  model::AlarmHistory h;
  h.EventName = d.set.Name;
  // The occurrence time comes from the record's own timestamp, while the active entry's time is
  // the release time, which the repeat interval counts from.
  h.OcuurTime = utils::FormatLocalTime(record.Timestamp);
  if (raised) {
    d.pending.reset();
    pending_.erase(def);
    d.active = AlarmRecord{d.set.Name, record, now, level};
    h.AlarmType = kAlarmTrigger;
  } else {
    d.active.reset();
    h.AlarmType = kAlarmRecover;
  }
  h.TagId = record.Id;
  h.CurrentStatus = std::string(model::QualityString(record.Status));
  h.CurrentValue = record.Val;
  h.Content = d.set.Content;
  h.Level = level;
  if (publish_) publish_(h);
}

AlarmAgent::AlarmAgent() : AlarmAgent(std::string()) {}

AlarmAgent::AlarmAgent(std::string storePath)
    : store(storePath.empty() ? std::make_shared<alarmStoreManager>()
                              : std::make_shared<alarmStoreManager>(std::move(storePath))) {
  engine_ = AlarmEngine([this](const model::AlarmHistory& h) {
    eventbus::PublishAlarm(h);
    store->AlarmStore(h);
  });
}

AlarmAgent::~AlarmAgent() {
  // Resetting onEnd_ first means the stop callback cannot run alongside the teardown that follows.
  onEnd_.reset();  // a running end is waited for
  sub_.Cancel();
  ticker_.Stop();
  store->Stop();
}

Error AlarmAgent::Start(std::stop_token ctx, const std::any& conf) {
  const auto* sets = std::any_cast<std::vector<model::GoAlarmSet>>(&conf);
  if (!sets) {
    Log().Error("alarm configure is not validate");
    return std::string("alarm configure is not validate");
  }
  // An empty list is refused without a log line.
  if (sets->empty()) return std::string("no item in alarm");
  {
    std::lock_guard lk(mu_);
    engine_.SetDefinitions(*sets);
  }
  store->Start(ctx);
  // The engine works in memory and hands its alarms over (the bus, the
  // store's queue): the batches and the ticks are taken on the loop, one at
  // a time under the engine's lock. Subscribed before Start returns: no
  // batch published after Start is missed.
  onEnd_.reset();
  sub_ = eventbus::SubscribeCOVRecords(
      [this](const model::RecordsPtr& batch) {
        if (!batch) return;
        std::lock_guard lk(mu_);
        engine_.DataHandler(*batch, Clock::now());
      },
      eventbus::Posted{}, "alarm");
  ticker_ = utils::Every(
      kTick,
      [this] {
        std::lock_guard lk(mu_);
        engine_.Release(Clock::now());
      },
      "alarm", utils::RunOn::Loop);
  // If ctx has already stopped, the callback runs right here, so the agent ends before Start
  // returns.
  onEnd_.emplace(ctx, std::function<void()>([this] {
                   sub_.Cancel();
                   ticker_.Stop();
                   store->Stop();
                 }));
  return std::nullopt;
}

void AlarmAgent::Stop() {
  // Only the definitions go; with no tags, DataHandler returns at once, and with nothing pending,
  // Release does the same.
  std::lock_guard lk(mu_);
  engine_.Clear();
}

void Register() {
  // Each call of the factory builds a new agent with the default store location.
  handlers::Add("alarm", [] { return std::make_shared<AlarmAgent>(); });
}

}  // namespace left::handlers::alarm
