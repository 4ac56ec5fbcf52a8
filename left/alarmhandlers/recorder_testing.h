// A notifier for tests: registered under a key of the test's choice, it
// records every alarm it handles (group, event, value, its recipient) and can
// take its time over each one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "left/alarmhandlers/lifecycle.h"

namespace left::alarmhandlers::testing {

// Decoded from the group's JSON. Check requires `to`, while `password` is decoded but never read
// when an alarm is handled.
struct RecorderConfig {
  std::string to;
  std::string password;
  // Milliseconds HandleAlarm sleeps before it records an alarm; 0 or a negative value means no
  // delay.
  int64_t delayMs = 0;
};

struct Handled {
  std::string group, event, value, to;
  bool operator==(const Handled&) const = default;
  friend std::ostream& operator<<(std::ostream& o, const Handled& h) {
    return o << "{" << h.group << " " << h.event << " " << h.value << " " << h.to << "}";
  }
};

// What every recorder handled, in order.
class Journal {
 public:
  // One journal serves the whole process, so each test calls Reset before it publishes.
  static Journal& Get() {
    static Journal j;
    return j;
  }
  void Add(Handled h) {
    std::lock_guard lk(mu_);
    all_.push_back(std::move(h));
    cv_.notify_all();
  }
  std::vector<Handled> All() {
    std::lock_guard lk(mu_);
    return all_;
  }
  void Reset() {
    std::lock_guard lk(mu_);
    all_.clear();
  }
  // Waits until `n` alarms were handled; false after `limit`.
  bool WaitCount(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    // The predicate covers spurious wakeups and a count that was already reached before the wait
    // began. The result is false only when the limit passed short of `n`.
    return cv_.wait_for(lk, limit, [&] { return all_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Handled> all_;
};

inline const logger::Logger& RecorderLog() {
  // The logger is allocated and never freed, so the reference stays valid for handlers destroyed
  // at any point until the process ends.
  static const logger::Logger* log = new logger::Logger("Recorder");
  return *log;
}

class Recorder final : public AlarmHandler<RecorderConfig> {
 public:
  Recorder() : AlarmHandler(RecorderLog()) {}
  // Ends the pump's tasks while the Recorder is still whole, so HandleAlarm never runs on an
  // object whose derived part is gone.
  ~Recorder() override { EndTasks(); }

 protected:
  Error Decode(const nlohmann::json& doc, RecorderConfig& out) override {
    try {
      // A non-object yields a message naming the JSON type. For example, [1] gives "json: cannot
      // unmarshal array into a recorder".
      if (!doc.is_object()) return std::string("json: cannot unmarshal ") + doc.type_name() + " into a recorder";
      // get<std::string> on a number throws, and the catch below returns the exception's text. So
      // {"to":5} fails decoding.
      if (doc.contains("to")) out.to = doc.at("to").get<std::string>();
      if (doc.contains("password")) out.password = doc.at("password").get<std::string>();
      if (doc.contains("delayMs")) out.delayMs = doc.at("delayMs").get<int64_t>();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }
  Error Check(RecorderConfig& c) override {
    if (c.to.empty()) return std::string("recipient is empty");
    return std::nullopt;
  }
  void HandleAlarm(const RecorderConfig& c, const model::AlarmHistory& a) override {
    // The sleep runs on the sender lane, which holds back only this handler's later alarms.
    if (c.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
    Journal::Get().Add({Group().Name, a.EventName, a.CurrentValue, c.to});
  }
};

}  // namespace left::alarmhandlers::testing
