// The alarm engine, the left handler under the key "alarm". It watches the
// changed records on COVDataBus against the alarm definitions: a raised
// condition stays pending for the definition's delay and is then published;
// while the alarm is active the same condition is published again at most
// once per repeat interval; a return to normal is published at once as a
// recovery. Every alarm and recovery goes out on AlarmEventBus and then to
// the history file "alarm.db".
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "eventbus/eventbus.h"
#include "left/handlers/alarm/alarmStore.h"
#include "left/handlers/handlers.h"
#include "model/model.h"
#include "utils/every.h"

namespace left::handlers::alarm {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kAlarmTrigger = "AlarmTrigger";
inline constexpr const char* kAlarmRecover = "AlarmRecover";

// Evaluates one definition against one record: whether it raises and at
// which level. False with `err` when a limit definition cannot judge the
// record (not Good, or a value that is not a number).
bool evalAlarmExpress(const model::GoAlarmSet& set, const model::GoRecord& record, bool& raised, int& level,
                      std::string* err = nullptr);

// A pending or active entry of one definition.
struct AlarmRecord {
  std::string EventName;
  model::GoRecord TagRecord;
  Clock::time_point TimeStamp;
  int Level = 0;
};

// The state of every definition, driven by batches and ticks with the time
// given by the caller (the engine task passes the monotonic clock).
class AlarmEngine {
 public:
  using Publish = std::function<void(const model::AlarmHistory&)>;

  explicit AlarmEngine(Publish publish = {}) : publish_(std::move(publish)) {}

  // The definitions by name (a later one with the same name replaces the
  // earlier); every table starts empty.
  void SetDefinitions(const std::vector<model::GoAlarmSet>& sets);
  // Evaluates one batch in record order.
  void DataHandler(const model::Records& records, Clock::time_point now);
  // Publishes the pending entries whose delay has passed.
  void Release(Clock::time_point now);
  // Empties every table.
  void Clear();

  size_t Definitions() const { return defs_.size(); }
  size_t PendingCount() const { return pending_.size(); }

 private:
  struct Definition {
    model::GoAlarmSet set;
    std::optional<AlarmRecord> pending;  // cacheWaitRecords
    // The latest raising record of another level than the pending entry's;
    // it becomes the pending entry once that one is released.
    std::optional<AlarmRecord> next;
    std::optional<AlarmRecord> active;  // cacheAlarmRecords
  };

  void handleAlarm(size_t def, const model::GoRecord& record, bool raised, int level, Clock::time_point now);
  void publishAlarm(size_t def, const model::GoRecord& record, bool raised, int level, Clock::time_point now);

  Publish publish_;
  std::vector<Definition> defs_;                                // alarmSets, one per name
  std::unordered_map<std::string, std::vector<size_t>> byTag_;  // the definitions of each tag
  std::set<size_t> pending_;                                    // definitions with a pending entry
};

class AlarmAgent final : public ILeftHanfler {
 public:
  // The history file "alarm.db" in the directory chosen from the command line.
  AlarmAgent();
  // The history file at `storePath` (tests).
  explicit AlarmAgent(std::string storePath);
  ~AlarmAgent() override;

  Error Start(std::stop_token ctx, const std::any& conf) override;
  void Stop() override;

  // The engine's tick.
  static constexpr std::chrono::milliseconds kTick{100};

 private:
  std::mutex mu_;  // the engine, between its batches, its ticks and Stop
  AlarmEngine engine_;
  std::shared_ptr<alarmStoreManager> store;
  eventbus::Subscription sub_;
  utils::EveryHandle ticker_;
  std::optional<std::stop_callback<std::function<void()>>> onEnd_;  // the start context's end
};

// Adds the engine under "alarm" to the left handlers.
void Register();

}  // namespace left::handlers::alarm
