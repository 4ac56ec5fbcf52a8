#include "right/outputs/rdb/rdb.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "right/outputs/rdb/configs/configs.h"
#include "utils/mergedstop.h"
#include "utils/sleep.h"
#include "utils/task.h"

namespace right::outputs::rdb {

utils::Registry<Creator>& RdbPlugins() {
  static auto* r = new utils::Registry<Creator>();
  return *r;
}

void Add(const std::string& key, Creator creator) { RdbPlugins().Add(key, std::move(creator)); }

std::mutex& SqlCommitLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

// ---- timer and clock parameters -------------------------------------------

std::optional<std::chrono::seconds> ParseTimerPeriod(const std::string& param, std::string* why) {
  auto syntax = [&](const char* what) {
    *why = "strconv.ParseUint: parsing \"" + param + "\": " + what;
    return std::nullopt;
  };
  if (param.empty() || !std::all_of(param.begin(), param.end(), [](unsigned char c) { return std::isdigit(c); }))
    return syntax("invalid syntax");
  errno = 0;
  const unsigned long long v = std::strtoull(param.c_str(), nullptr, 10);
  // The clock counts nanoseconds in 64 bits: 9223372036 s is the most.
  constexpr unsigned long long kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000LL;
  if (errno == ERANGE || v > kMax) return syntax("value out of range");
  return std::chrono::seconds(v == 0 ? 1 : static_cast<int64_t>(v));
}

namespace {

std::string TrimBlanks(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool ReadInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size() ||
      !std::all_of(s.begin() + static_cast<long>(i), s.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

Error ParseClockHours(const std::string& param, std::vector<int>& hours) {
  hours.clear();
  std::string s = TrimBlanks(param);
  if (s.size() <= 2 || s.find('[') == std::string::npos || s.find(']') == std::string::npos) {
    Log().Error("data storage clock but not set time");
    return "data storage clock but not set time";
  }
  s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
  s = s.size() >= 2 ? s.substr(1, s.size() - 2) : "";
  size_t pos = 0;
  for (;;) {
    size_t comma = s.find(',', pos);
    const std::string piece = TrimBlanks(s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    int h = 0;
    if (ReadInt(piece, h)) {
      hours.push_back(h);
    } else {
      Log().Warningf("data storage clock time %s is not a number, ignored", piece);
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (hours.empty()) return "data storage clock but not set validate time";
  std::sort(hours.begin(), hours.end());
  return {};
}

std::chrono::seconds nextTimerDuration(const std::vector<int>& hours, const std::tm& now) {
  if (hours.empty()) return std::chrono::hours(24);
  const int h = now.tm_hour;
  int next = hours.front();
  for (int x : hours)
    if (x > h) {
      next = x;
      break;
    }
  long long d = next > h ? next - h : next - h + 24;
  while (d <= 0) d += 24;  // hours far below 0: the same hour of a later day
  const long long secs = d * 3600 - now.tm_min * 60 - now.tm_sec;
  return std::chrono::seconds(secs > 0 ? secs : 1);
}

// ---- the bounded queue of the bus modes -------------------------------------

// Batches in order; when full the oldest goes, with an ERROR line.
class Storage::BatchQueue {
 public:
  BatchQueue(size_t cap, std::string key) : cap_(cap ? cap : 1), key_(std::move(key)) {}

  void Push(model::Records batch) {
    size_t lost = 0;
    {
      std::lock_guard lk(mu_);
      if (q_.size() >= cap_) {
        lost = q_.front().size();
        q_.pop_front();
      }
      q_.push_back(std::move(batch));
    }
    cv_.notify_one();
    if (lost)
      Log().Errorf("%s storage queue is full (%d batches): the oldest batch is dropped, %d records lost", key_, cap_,
                   lost);
  }

  std::optional<model::Records> Pop(std::stop_token st) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, st, [&] { return !q_.empty(); })) return std::nullopt;
    model::Records b = std::move(q_.front());
    q_.pop_front();
    return b;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<model::Records> q_;
  size_t cap_;
  std::string key_;
};

// ---- the engine ---------------------------------------------------------------

Storage::Storage(std::string key, Family family) : key_(std::move(key)), family_(family) {}

Storage::~Storage() { Stop(); }

void Storage::Stop() {
  own_stop_.request_stop();
  in_.Cancel();
  timer_.Stop();
  watchdog_.Stop();
  for (auto& t : tasks_) {
    if (t.joinable()) {
      t.request_stop();
      t.join();
    }
  }
  tasks_.clear();
}

std::vector<std::string> Storage::ReadPoints(utils::sqldb::DB& db) { return configs::GetStoragePoint(db, key_); }

Error Storage::buildCrontab(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db) {
  const auto& log = Log();
  if (!db) {
    log.Error("current db is nil");
    return "current db is nil";
  }
  if (!storageInfo_.ConnectionJson.empty()) {
    auto j = nlohmann::json::parse(storageInfo_.ConnectionJson, nullptr, false);
    if (j.is_object() && j.contains("queueSize") && j["queueSize"].is_number_unsigned())
      settings_.queue_size = std::max<size_t>(1, j["queueSize"].get<size_t>());
  }
  std::vector<std::string> points = ReadPoints(*db);
  if (points.empty()) {
    log.Error("Storage point not found");
    return "Storage point not found";
  }
  // The tasks end with the start context or with Stop.
  ctx_cb_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx, std::function<void()>([src = own_stop_]() mutable { src.request_stop(); }));

  switch (storageInfo_.Pattern) {
    case infos::Timer: {
      std::string why;
      auto period = ParseTimerPeriod(storageInfo_.Parameter, &why);
      if (!period) {
        log.Warningf("timer parameter is error %s", why);
        period = std::chrono::seconds(10);
      }
      TimerMode(std::move(points), *period);
      break;
    }
    case infos::Clock: {
      std::vector<int> hours;
      if (Error e = ParseClockHours(storageInfo_.Parameter, hours)) {
        Stop();
        return e;
      }
      ClockMode(std::move(points), std::move(hours));
      break;
    }
    case infos::Changed:
      BusMode(std::move(points), false);
      break;
    case infos::Collect:
      if (family_.sql) {
        log.Errorf("%s storage does not store in collect mode: nothing will be stored", key_);
      } else {
        BusMode(std::move(points), true);
      }
      break;
  }

  if (!Connect()) log.Errorf("open remote database connection failed,DSN : %s", MaskedConnection());

  watchdog_ = utils::Every(
      kWatchdogPeriod,
      [this, st = own_stop_.get_token()] {
        if (!st.stop_requested()) CheckConnection();
      },
      "rdb watch " + key_);
  return {};
}

void Storage::Store(const model::Records& batch, bool from_bus) {
  if (!connStatus_.load()) return;  // not online: the batch is dropped
  utils::RunGuarded("rdb store " + key_, [&] {
    std::lock_guard lk(*family_.commit_lock);
    Error e = commitRecords(batch);
    const auto& log = Log();
    if (e) {
      if (family_.sql)
        log.Errorf("execute commit occur error %v", *e);
      else
        log.Errorf("execute commit occur error: %v", *e);
    } else if (family_.sql || !from_bus) {
      log.Info("execute commit success");
    }
  });
}

void Storage::StoreFromCache(const std::vector<std::string>& points) {
  model::Records recs = leftcache::cache::GetCacheTags(points);
  if (recs.empty()) {
    Log().Warning("current has no records to store");
    return;
  }
  Store(recs, false);
}

void Storage::TimerMode(std::vector<std::string> points, std::chrono::seconds period) {
  timer_ = utils::Every(
      std::chrono::duration_cast<std::chrono::milliseconds>(period),
      [this, points = std::move(points), st = own_stop_.get_token()] {
        if (!st.stop_requested()) StoreFromCache(points);
      },
      "rdb timer " + key_);
}

void Storage::ClockMode(std::vector<std::string> points, std::vector<int> hours) {
  tasks_.push_back(utils::Go("rdb clock " + key_, [this, points = std::move(points), hours = std::move(hours),
                                                   own = own_stop_.get_token()](std::stop_token st) {
    utils::WithMergedStop(st, own, [&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // A fresh delay before each run, from the local time.
        const auto now = std::chrono::system_clock::now();
        const std::time_t t = std::chrono::system_clock::to_time_t(now);
        std::tm local{};
        localtime_r(&t, &local);
        const auto due = std::chrono::system_clock::from_time_t(t) + nextTimerDuration(hours, local);
        if (!utils::SleepUntil(stop, due)) return;
        // A wall clock set back wakes the sleep early: wait again.
        if (std::chrono::system_clock::now() < due) continue;
        utils::RunGuarded("rdb clock " + key_, [&] { StoreFromCache(points); });
      }
    });
  }));
}

void Storage::BusMode(std::vector<std::string> points, bool collect) {
  queue_ = std::make_shared<BatchQueue>(settings_.queue_size, key_);
  auto listed = std::make_shared<std::unordered_set<std::string>>(points.begin(), points.end());
  const std::string what = collect ? "collect" : "changed";
  // Takes every bus batch at once on the loop (the queue drops its oldest
  // batch when full): the bus never waits on a write. Ends with the start
  // context or with Stop.
  auto take = [this, listed, queue = queue_, own = own_stop_.get_token()](const model::RecordsPtr& batch) {
    if (!batch || own.stop_requested()) return;
    model::Records kept;
    for (const auto& r : *batch)
      if (listed->count(r.Id)) kept.push_back(r);
    if (kept.empty()) {
      if (family_.sql) Log().Warning("current has no records to store");
      return;
    }
    queue->Push(std::move(kept));
  };
  const std::string in = "rdb " + what + " in " + key_;
  in_ = collect ? eventbus::SubscribeCollectRecords(std::move(take), eventbus::Posted{}, in)
                : eventbus::SubscribeCOVRecords(std::move(take), eventbus::Posted{}, in);
  in_end_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      own_stop_.get_token(), std::function<void()>([this] { in_.Cancel(); }));
  // Writes from the queue in order, one batch at a time.
  tasks_.push_back(utils::Go("rdb " + what + " out " + key_,
                             [this, queue = queue_, collect, own = own_stop_.get_token()](std::stop_token st) {
                               (void)collect;
                               utils::WithMergedStop(st, own, [&](std::stop_token stop) {
                                 while (auto batch = queue->Pop(stop)) Store(*batch, true);
                               });
                             }));
}

}  // namespace right::outputs::rdb
