#include "left/handlers/js/js.h"

#include <charconv>

#include "left/handlers/js/log.h"
#include "utils/datafile.h"
#include "utils/every.h"
#include "utils/task.h"

namespace left::handlers::js {
namespace {

// A signed decimal integer that fits 32 bits, the whole text.
bool Atoi32(const std::string& s, int64_t& v) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  if (b == e) return false;
  int32_t x = 0;
  auto r = std::from_chars(b, e, x);
  if (r.ec != std::errc() || r.ptr != e) return false;
  v = x;
  return true;
}

bool Atoi64(const std::string& s, int64_t& v) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  if (b == e) return false;
  auto r = std::from_chars(b, e, v);
  return r.ec == std::errc() && r.ptr == e;
}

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

JSAgent::JSAgent(JSOptions options) : opt_(std::move(options)) {}

JSAgent::~JSAgent() {
  halt_.request_stop();
  {
    std::lock_guard lk(cronMu_);
    if (crontab) crontab->Stop();
  }
  std::list<RunTask> runs;
  {
    std::lock_guard lk(runsMu_);
    runs.swap(runs_);
  }
  for (auto& r : runs) {
    r.thread.request_stop();
    if (r.thread.joinable()) r.thread.join();
  }
}

void JSAgent::spawn(std::string name, std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(runsMu_);
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
  if (halt_.stop_requested()) return;
  runs_.push_back({utils::Go(std::move(name), [body = std::move(body), done] {
                     struct Mark {
                       std::shared_ptr<std::atomic<bool>> d;
                       ~Mark() { d->store(true); }
                     } mark{done};
                     body();
                   }),
                   done});
}

size_t JSAgent::RunningRuns() {
  std::lock_guard lk(runsMu_);
  size_t n = 0;
  for (const auto& r : runs_)
    if (!r.done->load()) ++n;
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
  onCtx_.emplace(ctx, std::function<void()>([this] { halt_.request_stop(); }));
  {
    std::lock_guard lk(cronMu_);
    // Runs block, so a firing only starts a run on a task of its own.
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
      std::lock_guard lk(cronMu_);
      crontab->AddFunc(*expr, [this, script = s.Script] {
        Log().Info("cron start running:");
        startRun(script);
      });
    } else if (s.Type == "start") {
      startRun(s.Script);
    } else if (s.Type == "timer") {
      int64_t ms;
      if (s.Parameter.empty() || !Atoi64(s.Parameter, ms)) continue;
      buildTickerExecuteJS(s.Script, ms <= kMinTimerMs ? kMinTimerMs : ms);
    } else if (s.Type == "change") {
      if (s.Parameter.empty()) continue;
      changeJs(s.Parameter, s.Script);
    }
  }
  return std::nullopt;
}

void JSAgent::Stop() {
  std::lock_guard lk(cronMu_);
  if (crontab) crontab->Stop();
  crontab.reset();
}

void JSAgent::startRun(const std::string& script) {
  spawn("jsRun", [this, script] { executeJs(script); });
}

void JSAgent::executeJs(const std::string& script) {
  utils::jsengine::Interpreter js(runOptions());
  std::string err;
  if (!InstallHostFunctions(js, HostEnv{store_, halt_.get_token()}, &err)) {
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
  spawn("jsTimer", [this, script, pauseMs] {
    auto stop = halt_.get_token();
    std::unique_ptr<utils::jsengine::Interpreter> idle;  // the pool: one kept interpreter
    while (!stop.stop_requested()) {
      if (!idle) {
        idle = std::make_unique<utils::jsengine::Interpreter>(runOptions());
        std::string err;
        if (!InstallHostFunctions(*idle, HostEnv{store_, stop}, &err)) {
          Log().Errorf("js has a error: %v", err);
          return;
        }
      }
      auto r = idle->Run(script);
      if (r.aborted) {
        if (r.error != kStoppedText) utils::CatchRoutinePanicErrorInfo(r.error);
        return;
      }
      if (!r.ok) {
        Log().Errorf("js has a error: %v", r.error);
        return;
      }
      utils::SleepFor(stop, std::chrono::milliseconds(pauseMs));
    }
  });
}

void JSAgent::changeJs(const std::string& tag, const std::string& script) {
  auto ch = std::make_shared<eventbus::COVDataChannel>(0);
  eventbus::SubscribeCOVRecordChannel(ch);
  spawn("jsChange", [this, ch, tag, script] {
    auto stop = halt_.get_token();
    std::string last;
    while (auto batch = ch->Recv(stop)) {
      if (!*batch) continue;
      for (const auto& r : **batch) {
        if (r.Id != tag || r.Status != model::QUALITY_GOOD || r.Val == last) continue;
        last = r.Val;
        startRun(script);
      }
    }
    eventbus::UnSubscribeCOVRecordChannel(ch);
    ch->Close();
  });
}

void Register() {
  handlers::Add("js", [] { return std::make_shared<JSAgent>(); });
}

}  // namespace left::handlers::js
