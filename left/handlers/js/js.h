// The script handler, the left handler under the key "js": user scripts
// (ECMAScript 5) that run once at start ("start"), daily at a clock time
// ("cron"), in a loop with a pause ("timer") or on each new Good value of a
// tag ("change"). Scripts act only through the host functions (hostapi.h).
//
// Every run is limited in time, counted from the latest return of a host
// function: a script that keeps calling them (pauses, requests) runs as
// long as it likes, one that loops without calling any ends with the
// engine's time-limit error.
//
// Threads: runs block (pauses, serial and network requests), so they run on
// the handler's own runner tasks: one more is started while runs wait and
// none is idle, up to `JSOptions::runners`, and a runner idle for
// `JSOptions::runnerIdle` ends. The tasks follow the runs going on at once,
// not the scripts configured; runs beyond the limit wait in one queue,
// first come first run, with a WARNING. A timer script is a run
// per tick whose pause is a timer on the loop, and a change script's
// watcher is a bus subscription called on the loop: neither holds a
// thread, so the count never grows with the scripts.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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
  size_t runners = 32;  // tasks that run scripts at most (at least one)
  std::chrono::milliseconds runnerIdle{10000};  // an idle runner ends after it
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
  // Tests: runs started and not yet ended (a run waiting for a runner
  // included), timer scripts still ticking and change watchers.
  size_t RunningRuns();

 private:
  struct TickerState;

  // One run of `script` in a fresh interpreter, on a runner.
  void startRun(const std::string& script);
  void executeJs(const std::string& script);
  void buildTickerExecuteJS(const std::string& script, int64_t pauseMs);
  void tick(const std::shared_ptr<TickerState>& t);
  void changeJs(const std::string& tag, const std::string& script);
  utils::jsengine::Options runOptions() const;
  // Ends the watchers and the timers (the handler stops).
  void endWatchers();

  JSOptions opt_;
  std::shared_ptr<JSONStore> store_;
  std::stop_source halt_;  // the start context, or the agent going away
  std::optional<std::stop_callback<std::function<void()>>> onCtx_;
  std::mutex cronMu_;
  std::unique_ptr<utils::cron::Scheduler> crontab;

  // The runners and their queue. A job that counts is a run of its own
  // (start, cron, change); a timer's tick counts with its timer.
  struct Job {
    std::function<void()> body;
    bool counts;
  };
  std::mutex runsMu_;
  std::condition_variable_any runsCv_;
  std::deque<Job> queue_;
  std::vector<std::jthread> runners_;
  std::vector<std::jthread> retired_;  // ended for idleness, joined by the next start
  size_t idleRunners_ = 0;
  bool warnedFull_ = false;
  size_t busyRuns_ = 0;  // jobs that count, running
  void enqueue(std::function<void()> body, bool counts);
  void runner();

  std::mutex watchMu_;
  std::vector<eventbus::Subscription> watchers_;
  std::list<std::shared_ptr<TickerState>> tickers_;
  std::atomic<size_t> liveTickers_{0};
};

// Adds the handler under "js".
void Register();

}  // namespace left::handlers::js
