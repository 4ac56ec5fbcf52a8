// The life cycle every alarm handler (notifier) shares: the start checks,
// decoding the group's configuration into the handler's own record through a
// hook, the relation table of the alarm definitions it serves, and its tasks.
//
// A subscription to AlarmEventBus (called on the loop, no thread of its own)
// takes every alarm and moves those of the relation table into the handler's
// own lane (kQueueSize alarms waiting; when that many wait the alarm is
// dropped with a WARNING naming the group and the event); the lane handles
// them one at a time, in order, on the blocking executor. A notifier that
// takes seconds for one alarm therefore never makes the bus give up on it,
// and a notifier whose server never answers holds only its own lane.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "eventbus/eventbus.h"
#include "left/alarmhandlers/alarmhandlers.h"
#include "logger/logger.h"
#include "model/model.h"
#include "utils/lane.h"

namespace left::alarmhandlers {

// Start failures, as the unit logs them.
inline constexpr const char* kNoRelations = "关联的报警点数据为空";
inline constexpr const char* kNotJSON = "发送报警的配置参数不是有效JSON";
inline constexpr const char* kBadConfig = "报警处理的config字段无效";

// A configuration as it may be logged: the values of members named
// "password" or ending in "Secret" (in any letter case) become "***", and
// every URL loses its user information and query.
std::string MaskConfig(const nlohmann::json& doc);

// The alarm subscription and the sender lane of one handler.
class AlarmPump {
 public:
  static constexpr size_t kQueueSize = 100;
  using Job = std::function<void()>;
  // The job for one alarm, or an empty job when the alarm is not related.
  using Bind = std::function<Job(const model::AlarmHistory&)>;

  AlarmPump(const logger::Logger& log, std::string group) : log_(log), group_(std::move(group)) {}
  // Ends the subscription; waits for the alarm being handled, drops those
  // waiting.
  ~AlarmPump();
  AlarmPump(const AlarmPump&) = delete;
  AlarmPump& operator=(const AlarmPump&) = delete;

  // Subscribes to the alarm bus; the subscription ends, and the alarms
  // waiting are dropped, with `ctx` or this object.
  void Start(std::stop_token ctx, Bind bind);
  // Drops the alarms that wait.
  void Clear();

 private:
  const logger::Logger& log_;
  const std::string group_;
  utils::Lane lane_{"alarm sender", utils::Kind::Notifier};
  std::atomic<size_t> waiting_{0};    // alarms on the lane not yet begun
  std::atomic<uint64_t> cleared_{0};  // counts Clear: older alarms are dropped
  eventbus::Subscription alarmSub_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

// `Config` is the handler's configuration record; each related alarm
// definition maps to a copy of it.
template <class Config>
class AlarmHandler : public IAlarmHandler {
 public:
  Error Start(std::stop_token ctx, const AlarmHandlerSet& set) final {
    if (set.RelationAlarmTags.empty()) return std::string(kNoRelations);
    nlohmann::json doc = nlohmann::json::parse(set.CommunicateConfig, nullptr, false);
    if (doc.is_discarded()) return std::string(kNotJSON);
    Config conf{};
    if (auto err = Decode(doc, conf)) {
      log_.Errorf("报警处理的config字段:[%s]解析json出错:%v", MaskConfig(doc), *err);
      return std::string(kBadConfig);
    }
    if (auto err = Check(conf)) return err;
    bool any = false;
    {
      std::lock_guard lk(mu_);
      group_ = set;
      relations_.clear();
      for (const auto& name : set.RelationAlarmTags) relations_[name] = std::make_shared<const Config>(conf);
      any = !relations_.empty();
    }
    if (any) {
      pump_ = std::make_unique<AlarmPump>(log_, set.Name);
      pump_->Start(ctx, [this](const model::AlarmHistory& a) -> AlarmPump::Job {
        std::shared_ptr<const Config> c;
        {
          std::lock_guard lk(mu_);
          auto it = relations_.find(a.EventName);
          if (it == relations_.end()) return {};
          c = it->second;
        }
        return [this, c, a] { HandleAlarm(*c, a); };
      });
    }
    return std::nullopt;
  }

  // Alarms that still arrive are ignored; those waiting are dropped.
  void Stop() final {
    {
      std::lock_guard lk(mu_);
      relations_.clear();
    }
    if (pump_) pump_->Clear();
  }

 protected:
  explicit AlarmHandler(const logger::Logger& log) : log_(log) {}
  ~AlarmHandler() override { EndTasks(); }
  // Ends the tasks (waiting for an alarm being handled). A handler whose
  // tasks may still run when it goes (its start context not ended) calls
  // this first in its own destructor, before its members go.
  void EndTasks() { pump_.reset(); }

  // Decodes the configuration into the record; the decoding error's text on
  // failure.
  virtual Error Decode(const nlohmann::json& doc, Config& out) = 0;
  // The handler's own checks and defaults.
  virtual Error Check(Config&) { return std::nullopt; }
  // Handles one related alarm with its relation entry's record, on the
  // sender task, one alarm at a time.
  virtual void HandleAlarm(const Config& conf, const model::AlarmHistory& alarm) = 0;

  // The group the handler serves (its description maps among others).
  const AlarmHandlerSet& Group() const { return group_; }
  const logger::Logger& Log() const { return log_; }

 private:
  const logger::Logger& log_;
  std::mutex mu_;  // the relation table, between the alarm task and Stop
  AlarmHandlerSet group_;
  std::map<std::string, std::shared_ptr<const Config>> relations_;
  std::unique_ptr<AlarmPump> pump_;
};

}  // namespace left::alarmhandlers
