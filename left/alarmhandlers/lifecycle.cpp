/*
 * Masks secrets in handler configurations before they are logged, and runs AlarmPump. AlarmPump
 * subscribes to the alarm bus, turns each alarm into a job through the bind callback and posts the
 * job to the handler's lane. A generation counter lets Clear drop the jobs still queued without
 * touching the lane.
 */
#include "left/alarmhandlers/lifecycle.h"

#include <algorithm>
#include <cctype>

#include "eventbus/eventbus.h"
#include "utils/httpclient/httpclient.h"

namespace left::alarmhandlers {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool Secret(const std::string& key) {
  const std::string k = Lower(key);
  // A key matches when it is "password" or ends in "secret", both compared in lower case.
  // "appSecret" matches, while "secretary" does not.
  return k == "password" || (k.size() >= 6 && k.compare(k.size() - 6, 6, "secret") == 0);
}

void Mask(nlohmann::json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (Secret(it.key())) {
        it.value() = "***";
      } else {
        Mask(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) Mask(v);
  } else if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    // Any string that contains "://" is treated as a URL and passed through MaskURL.
    if (s.find("://") != std::string::npos) j = utils::httpclient::MaskURL(s);
  }
}

}  // namespace

std::string MaskConfig(const nlohmann::json& doc) {
  nlohmann::json copy = doc;
  Mask(copy);
  // The replace handler turns invalid UTF-8 into replacement characters instead of throwing while
  // the configuration is logged.
  return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AlarmPump::~AlarmPump() {
  // Destroying the stop callback first waits for it if it is running on another thread. Cancel,
  // Clear and Drain then stop new jobs, make the queued ones skip, and wait for the lane.
  onStop_.reset();  // waits for an end that runs elsewhere
  alarmSub_.Cancel();
  Clear();
  lane_.Drain();
}

void AlarmPump::Start(std::stop_token ctx, Bind bind) {
  // Subscribed here: no alarm published after Start is missed.
  alarmSub_ = eventbus::SubscribeAlarm(
      [this, bind = std::move(bind)](const model::AlarmHistory& a) {
        Job job = bind(a);
        if (!job) return;
        // waiting_ counts jobs that are posted but not yet begun. At kQueueSize (100) the alarm is
        // dropped with a warning.
        if (waiting_.load() >= kQueueSize) {
          log_.Warningf("报警处理[%s]的报警队列已满, 丢弃报警事件[%s]", group_, a.EventName);
          return;
        }
        ++waiting_;
        // gen captures the Clear count at post time. For example, a job posted at 0 followed by
        // one Clear sees 1 when it runs, so it is skipped.
        lane_.Post([this, job = std::move(job), gen = cleared_.load()] {
          --waiting_;
          if (gen == cleared_.load()) job();
        });
      },
      eventbus::Posted{}, "alarm handler");
  // Ends with the context, on the thread that ends it (at once when it has).
  onStop_.emplace(ctx, std::function<void()>([this] {
                    alarmSub_.Cancel();
                    Clear();
                  }));
}

void AlarmPump::Clear() { ++cleared_; }

}  // namespace left::alarmhandlers
