// The script handler, the left handler under the key "js": user scripts
// (ECMAScript 5) that run once at start ("start"), daily at a clock time
// ("cron"), in a loop with a pause ("timer") or on each new Good value of a
// tag ("change"). Scripts act only through the host functions (hostapi.h).
//
// Every run is limited in time, counted from the latest return of a host
// function: a script that keeps calling them (pauses, requests) runs as
// long as it likes, one that loops without calling any ends with the
// engine's time-limit error.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "eventbus/eventbus.h"
#include "left/handlers/handlers.h"
#include "left/handlers/js/hostapi.h"
#include "left/handlers/js/store.h"
#include "model/model.h"
#include "utils/cron/cron.h"

namespace left::handlers::js {

// The cron expression of a "cron" parameter (HH:MM:SS, the pieces as
// written): "%s %s %s * * *" with seconds, minutes and hours; none with the
// error text ("time format is wrong" and the others, the parameter after).
std::optional<std::string> getCronExpression(const std::string& param, std::string* err);

struct JSOptions {
  std::string storePath;  // empty: "cache.json" in the program's data directory
  std::shared_ptr<utils::cron::Clock> clock = utils::cron::SystemClock();
  std::chrono::milliseconds runLimit{3000};  // since the last host call
};

class JSAgent final : public ILeftHanfler {
 public:
  JSAgent() : JSAgent(JSOptions{}) {}
  explicit JSAgent(JSOptions options);
  ~JSAgent() override;

  Error Start(std::stop_token ctx, const std::any& conf) override;
  void Stop() override;

  // The timer's shortest pause.
  static constexpr int64_t kMinTimerMs = 100;

  // Tests: the cron scheduler has handled every firing due by `t`.
  bool WaitCronHandled(int64_t t);
  // Tests: runs started and not yet ended.
  size_t RunningRuns();

 private:
  // One run of `script` in a fresh interpreter, on a task of its own.
  void startRun(const std::string& script);
  void executeJs(const std::string& script);
  void buildTickerExecuteJS(const std::string& script, int64_t pauseMs);
  void changeJs(const std::string& tag, const std::string& script);
  utils::jsengine::Options runOptions() const;

  JSOptions opt_;
  std::shared_ptr<JSONStore> store_;
  std::stop_source halt_;  // the start context, or the agent going away
  std::optional<std::stop_callback<std::function<void()>>> onCtx_;
  std::mutex cronMu_;
  std::unique_ptr<utils::cron::Scheduler> crontab;

  struct RunTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex runsMu_;
  std::list<RunTask> runs_;  // runs, timers and watchers; reaped as they end
  void spawn(std::string name, std::function<void()> body);
};

// Adds the handler under "js".
void Register();

}  // namespace left::handlers::js
