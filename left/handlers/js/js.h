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
// Threads: runs block (pauses, serial and network requests). A start script
// runs on a task of its own, started with the handler and joined when it
// stops: such a script may loop for ever with pauses and takes no thread
// that another run needs. The task ends with its run, so the tasks follow
// the start scripts still running, never the other scripts. Timer, cron and
// change runs go to the process's executor for blocking work, each row in a
// lane of its own (utils/lane.h) within the scripts' share of threads, so
// slow scripts never hold up the rest of the gateway. A timer script is a
// run per tick whose pause is a timer on the loop: its next run is posted
// once the last one ended, so its runs never overlap. The runs of a change
// or cron row are serial, in order: while one runs, the later ones wait in
// the row's backlog of kRowBacklog runs, beyond which the oldest waiting run
// is dropped (a WARNING naming the script, then at most one every ten
// seconds that counts the drops left unsaid). A run reads the tag's latest value itself, so a dropped run
// loses no value. A change script's watcher is a bus subscription called on
// the loop that posts a run per triggering value, in order. Neither holds a
// thread: a handler with only timer, cron and change scripts has none of its
// own at rest.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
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
#include "utils/lane.h"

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
  // Ends the firing, the watchers and the timers, cuts the runs short and
  // waits for them (a script that loops without host calls ends at its time
  // limit); runs not begun are dropped.
  void Stop() override;

  // The timer's shortest pause.
  static constexpr int64_t kMinTimerMs = 100;
  // The runs of a change or cron row that wait while one runs.
  static constexpr size_t kRowBacklog = 100;
  // The most often a row says that it dropped runs.
  static constexpr std::chrono::seconds kDropWarnEvery{10};

  // Tests: the cron scheduler has handled every firing due by `t`.
  bool WaitCronHandled(int64_t t);
  // Tests: runs started and not yet ended (a run waiting for a thread of
  // the pool included), timer scripts still ticking and change watchers.
  size_t RunningRuns();

 private:
  struct TickerState;
  struct Pool;
  struct Row;

  // One run of the row's script in a fresh interpreter, in the row's lane.
  void startRun(const std::shared_ptr<Row>& row);
  // A start script's run, on a task of its own.
  void startTask(const std::string& script);
  void executeJs(const std::string& script, std::stop_token stop);
  void buildTickerExecuteJS(const std::string& script, int64_t pauseMs);
  void tick(const std::shared_ptr<TickerState>& t);
  void changeJs(const std::string& tag, const std::shared_ptr<Row>& row);
  utils::jsengine::Options runOptions() const;
  // Ends the watchers and the timers (the handler stops).
  void endWatchers();
  // Stop's work, once or again (the handler goes away).
  void shutdown();
  // Runs `body` in `lane` unless the handler stops before it begins; a run
  // of its own (cron, change) `counts`, a timer's tick counts with its
  // timer. Returns false when the lane's backlog dropped its oldest waiting
  // job for this one.
  bool post(utils::Lane& lane, std::function<void()> body, bool counts);

  JSOptions opt_;
  std::shared_ptr<JSONStore> store_;
  std::stop_source halt_;  // the start context, or the handler stopping
  std::optional<std::stop_callback<std::function<void()>>> onCtx_;
  std::mutex cronMu_;
  std::unique_ptr<utils::cron::Scheduler> crontab;

  // Shared with the jobs on the pool, which may outlive the handler.
  std::shared_ptr<Pool> pool_;
  std::mutex startsMu_;
  std::vector<std::jthread> starts_;  // one a start script, joined at Stop

  std::mutex watchMu_;
  std::vector<eventbus::Subscription> watchers_;
  std::list<std::shared_ptr<TickerState>> tickers_;
  std::atomic<size_t> liveTickers_{0};
};

// Adds the handler under "js".
void Register();

}  // namespace left::handlers::js
