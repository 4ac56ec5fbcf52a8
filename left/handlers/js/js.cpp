#include "left/handlers/js/js.h"

#include <condition_variable>

#include "left/handlers/js/log.h"
#include "logger/ratelimit.h"
#include "utils/datafile.h"
#include "utils/every.h"
#include "utils/mergedstop.h"
#include "utils/runtime.h"
#include "utils/strings.h"
#include "utils/task.h"

namespace left::handlers::js {
namespace {

// A signed decimal integer that fits 32 bits, the whole text.
bool Atoi32(const std::string& s, int64_t& v) {
  int64_t x = 0;
  if (utils::ParseInt64(s, x) != utils::IntParse::kOk || x < INT32_MIN || x > INT32_MAX) return false;
  v = x;
  return true;
}

bool Atoi64(const std::string& s, int64_t& v) { return utils::ParseInt64(s, v) == utils::IntParse::kOk; }

}  // namespace

std::optional<std::string> getCronExpression(const std::string& param, std::string* err) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t i = param.find(':', pos);
    parts.push_back(param.substr(pos, i == std::string::npos ? std::string::npos : i - pos));
    if (i == std::string::npos) break;
    pos = i + 1;
  }
  auto fail = [&](const char* what) -> std::optional<std::string> {
    if (err) *err = what + param;
    return std::nullopt;
  };
  if (parts.size() != 3) return fail("time format is wrong");
  int64_t v;
  if (!Atoi32(parts[2], v) || v < 0 || v > 59) return fail("time second is wrong");
  if (!Atoi32(parts[1], v) || v < 0 || v > 59) return fail("time minute is wrong");
  if (!Atoi32(parts[0], v) || v < 0 || v > 23) return fail("time hour is wrong");
  return parts[2] + " " + parts[1] + " " + parts[0] + " * * *";
}

struct JSAgent::TickerState {
  utils::Lane lane{"jsTimer", utils::Kind::Scripts};  // its ticks, one at a time
  std::string script;
  int64_t pauseMs;
  std::unique_ptr<utils::jsengine::Interpreter> idle;  // the pool: one kept interpreter, used by one tick at a time
  utils::Timer pause;
  bool ended = false;  // by its tick
};

// The handler's jobs on the shared pool: a job touches the handler only once
// let in, and the handler waits for the ones let in before it goes; a job
// that begins after the stop is dropped.
struct JSAgent::Pool {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  size_t active = 0;  // jobs let in, running
  size_t runs = 0;    // runs that count (start, cron, change), waiting or running
};

// A change or cron row: its runs one at a time, in order, in a lane of its
// own with a bounded backlog.
struct JSAgent::Row {
  Row(std::string name, std::string script, std::string what)
      : name(std::move(name)),
        script(std::move(script)),
        what(std::move(what)),
        lane("jsRun " + this->name, utils::Kind::Scripts, kRowBacklog) {}

  // A waiting run was dropped for a newer one: said at once, then at most
  // once per kDropWarnEvery with the count of the drops left unsaid.
  void Dropped() {
    dropped.Warningf(
        Log(), "js script [%s] (%s) is triggered faster than it runs: a waiting run was dropped, the latest %d kept",
        name, what, kRowBacklog);
  }

  const std::string name, script, what;
  utils::Lane lane;
  logger::RateLimited dropped{kDropWarnEvery};
};

namespace {

// A counted run waiting or running: its count goes when the run ends or is
// dropped from a backlog.
template <class P>
struct RunTicket {
  explicit RunTicket(std::shared_ptr<P> p) : pool(std::move(p)) {}
  RunTicket(const RunTicket&) = delete;
  ~RunTicket() {
    std::lock_guard lk(pool->mu);
    --pool->runs;
    pool->cv.notify_all();
  }
  std::shared_ptr<P> pool;
};

}  // namespace

JSAgent::JSAgent(JSOptions options) : opt_(std::move(options)), pool_(std::make_shared<Pool>()) {}

JSAgent::~JSAgent() {
  onCtx_.reset();  // a running stop callback is waited for
  shutdown();
}

void JSAgent::shutdown() {
  halt_.request_stop();
  {
    std::lock_guard lk(cronMu_);
    if (crontab) crontab->Stop();
  }
  endWatchers();
  // Runs are cut short by the halt (pauses and requests end at once); a
  // script that loops without host calls ends at its time limit.
  {
    std::unique_lock lk(pool_->mu);
    pool_->closed = true;
    pool_->cv.wait(lk, [this] { return pool_->active == 0; });
  }
  std::vector<std::jthread> starts;
  {
    std::lock_guard lk(startsMu_);
    starts.swap(starts_);
  }
  starts.clear();  // joined
  // No tick runs any more: the timers can go (a pending pause is cancelled).
  std::list<std::shared_ptr<TickerState>> tickers;
  {
    std::lock_guard lk(watchMu_);
    tickers.swap(tickers_);
  }
  for (auto& t : tickers) t->pause.Stop();
}

bool JSAgent::post(utils::Lane& lane, std::function<void()> body, bool counts) {
  std::shared_ptr<RunTicket<Pool>> ticket;
  {
    std::lock_guard lk(pool_->mu);
    if (pool_->closed) return true;
    if (counts) ++pool_->runs;
  }
  if (counts) ticket = std::make_shared<RunTicket<Pool>>(pool_);
  const bool dropped = lane.Post([pool = pool_, body = std::move(body), ticket = std::move(ticket)]() mutable {
    {
      std::lock_guard lk(pool->mu);
      if (pool->closed) return;
      ++pool->active;
    }
    utils::RunGuarded("jsRun", body);
    body = nullptr;  // what it holds goes while the handler is there
    ticket.reset();
    std::lock_guard lk(pool->mu);
    --pool->active;
    pool->cv.notify_all();
  });
  return !dropped;
}

size_t JSAgent::RunningRuns() {
  size_t n = 0;
  {
    std::lock_guard lk(pool_->mu);
    n = pool_->runs;
  }
  {
    std::lock_guard lk(watchMu_);
    n += watchers_.size();
  }
  if (!halt_.stop_requested()) n += liveTickers_.load();
  return n;
}

bool JSAgent::WaitCronHandled(int64_t t) {
  std::lock_guard lk(cronMu_);
  return crontab && crontab->WaitHandled(t);
}

utils::jsengine::Options JSAgent::runOptions() const {
  utils::jsengine::Options o;
  o.timeLimit = opt_.runLimit;
  o.limitSinceHostCall = true;
  return o;
}

Error JSAgent::Start(std::stop_token ctx, const std::any& conf) {
  const auto* sets = std::any_cast<std::vector<model::JavascriptSet>>(&conf);
  if (!sets) return std::string("js configure is not validate");
  if (sets->empty()) return std::string("no item in js");
  onCtx_.emplace(ctx, std::function<void()>([this] {
                   halt_.request_stop();
                   endWatchers();
                 }));
  {
    std::lock_guard lk(cronMu_);
    // Runs block, so a firing only posts a run of its own.
    crontab = std::make_unique<utils::cron::Scheduler>(opt_.clock, utils::cron::Executor{}, "jsCron");
    crontab->Start();
  }
  auto [store, err] = cacheOpen(opt_.storePath.empty() ? utils::DataFilePath("cache.json") : opt_.storePath);
  if (err) {
    Log().Error(*err);
    return err;
  }
  store_ = store;
  for (const auto& s : *sets) {
    if (s.Type == "cron") {
      if (s.Parameter.empty()) continue;
      std::string why;
      auto expr = getCronExpression(s.Parameter, &why);
      if (!expr) {
        Log().Error(why);
        continue;
      }
      auto row = std::make_shared<Row>(s.Name, s.Script, "cron " + s.Parameter);
      std::lock_guard lk(cronMu_);
      crontab->AddFunc(*expr, [this, row] {
        Log().Info("cron start running:");
        startRun(row);
      });
    } else if (s.Type == "start") {
      startTask(s.Script);
    } else if (s.Type == "timer") {
      int64_t ms;
      if (s.Parameter.empty() || !Atoi64(s.Parameter, ms)) continue;
      buildTickerExecuteJS(s.Script, ms <= kMinTimerMs ? kMinTimerMs : ms);
    } else if (s.Type == "change") {
      if (s.Parameter.empty()) continue;
      changeJs(s.Parameter, std::make_shared<Row>(s.Name, s.Script, "change " + s.Parameter));
    }
  }
  return std::nullopt;
}

void JSAgent::Stop() {
  shutdown();
  std::lock_guard lk(cronMu_);
  crontab.reset();
}

void JSAgent::endWatchers() {
  std::vector<eventbus::Subscription> subs;
  {
    std::lock_guard lk(watchMu_);
    subs.swap(watchers_);
  }
  subs.clear();  // each waits for a call of its own that runs
}

void JSAgent::startRun(const std::shared_ptr<Row>& row) {
  // The job holds the script, not the row, which holds the lane.
  if (!post(
          row->lane, [this, script = row->script] { executeJs(script, halt_.get_token()); }, true))
    row->Dropped();
}

void JSAgent::startTask(const std::string& script) {
  std::lock_guard lk(startsMu_);
  {
    std::lock_guard plk(pool_->mu);
    if (pool_->closed || halt_.stop_requested()) return;
    ++pool_->runs;
  }
  starts_.push_back(utils::Go("jsStart", [this, script](std::stop_token own) {
    // ends with the handler, or with its own task
    utils::WithMergedStop(halt_.get_token(), own, [&](std::stop_token stop) {
      utils::RunGuarded("jsStart", [&] { executeJs(script, stop); });
    });
    std::lock_guard plk(pool_->mu);
    --pool_->runs;
  }));
}

void JSAgent::executeJs(const std::string& script, std::stop_token stop) {
  utils::jsengine::Interpreter js(runOptions());
  std::string err;
  if (!InstallHostFunctions(js, HostEnv{store_, stop}, &err)) {
    Log().Error("js has a error" + err);
    return;
  }
  auto r = js.Run(script);
  if (r.ok) return;
  if (r.aborted) {
    // The run ends like a task that faulted (unless the handler stopped).
    if (r.error != kStoppedText) utils::CatchRoutinePanicErrorInfo(r.error);
    return;
  }
  Log().Error("js has a error" + r.error);
}

void JSAgent::buildTickerExecuteJS(const std::string& script, int64_t pauseMs) {
  auto t = std::make_shared<TickerState>();
  t->script = script;
  t->pauseMs = pauseMs;
  {
    std::lock_guard lk(watchMu_);
    if (halt_.stop_requested()) return;
    tickers_.push_back(t);
  }
  ++liveTickers_;
  post(
      t->lane, [this, t] { tick(t); }, false);
}

// One run of a timer script, then its pause: a timer on the loop posts the
// next run. The runs of one timer never overlap.
void JSAgent::tick(const std::shared_ptr<TickerState>& t) {
  auto stop = halt_.get_token();
  auto end = [&] {
    t->ended = true;
    --liveTickers_;
  };
  if (t->ended) return;
  if (stop.stop_requested()) return end();
  if (!t->idle) {
    t->idle = std::make_unique<utils::jsengine::Interpreter>(runOptions());
    std::string err;
    if (!InstallHostFunctions(*t->idle, HostEnv{store_, stop}, &err)) {
      Log().Errorf("js has a error: %v", err);
      return end();
    }
  }
  auto r = t->idle->Run(t->script);
  if (r.aborted) {
    if (r.error != kStoppedText) utils::CatchRoutinePanicErrorInfo(r.error);
    return end();
  }
  if (!r.ok) {
    Log().Errorf("js has a error: %v", r.error);
    return end();
  }
  if (stop.stop_requested()) return end();
  std::weak_ptr<TickerState> w = t;
  t->pause.Arm(
      std::chrono::milliseconds(t->pauseMs),
      [this, w] {
        if (auto t = w.lock())
          post(
              t->lane, [this, t] { tick(t); }, false);
      },
      "jsTimer", utils::RunOn::Loop);
}

void JSAgent::changeJs(const std::string& tag, const std::shared_ptr<Row>& row) {
  std::lock_guard lk(watchMu_);
  if (halt_.stop_requested()) return;
  // The watcher only picks the triggering records and posts their runs:
  // it is called on the loop, in publication order.
  watchers_.push_back(eventbus::SubscribeCOVRecords(
      [this, tag, row, last = std::string()](const model::RecordsPtr& batch) mutable {
        if (!batch) return;
        for (const auto& r : *batch) {
          if (r.Id != tag || r.Status != model::QUALITY_GOOD || r.Val == last) continue;
          last = r.Val;
          startRun(row);
        }
      },
      eventbus::Posted{}, "jsChange"));
}

void Register() {
  handlers::Add("js", [] { return std::make_shared<JSAgent>(); });
}

}  // namespace left::handlers::js
