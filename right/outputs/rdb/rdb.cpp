#include "right/outputs/rdb/rdb.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "right/outputs/rdb/configs/configs.h"
#include "utils/task.h"

namespace right::outputs::rdb {

utils::Registry<Creator>& RdbPlugins() {
  static auto* r = new utils::Registry<Creator>();
  return *r;
}

void Add(const std::string& key, Creator creator) { RdbPlugins().Add(key, std::move(creator)); }

CommitLock& SqlCommitLock() {
  static auto* l = new CommitLock();
  return *l;
}

CommitLock::Turn::Turn(CommitLock& lock) : lock_(lock) {
  std::unique_lock lk(lock_.mu_);
  while (lock_.held_) {
    const auto limit = lock_.since_ + lock_.patience_;
    if (std::chrono::steady_clock::now() >= limit) {
      overtook_ = true;  // the holder is stalled: go ahead beside it
      break;
    }
    lock_.cv_.wait_until(lk, limit);
  }
  lock_.held_ = true;
  id_ = ++lock_.turn_;
  lock_.since_ = std::chrono::steady_clock::now();
}

CommitLock::Turn::~Turn() {
  {
    std::lock_guard lk(lock_.mu_);
    if (lock_.turn_ != id_) return;  // overtaken meanwhile: the lock is another's
    lock_.held_ = false;
  }
  lock_.cv_.notify_one();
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

// Batches in order; when full the oldest goes, with an ERROR line. One job
// of the storage's lane at a time writes from it: Push tells when one must
// be posted, Pop ends it when nothing is left.
class Storage::BatchQueue {
 public:
  BatchQueue(size_t cap, std::string key) : cap_(cap ? cap : 1), key_(std::move(key)) {}

  // True when no writing job is posted yet: the caller posts one.
  bool Push(model::Records batch) {
    size_t lost = 0;
    bool post = false;
    {
      std::lock_guard lk(mu_);
      if (q_.size() >= cap_) {
        lost = q_.front().size();
        q_.pop_front();
      }
      q_.push_back(std::move(batch));
      post = !writing_;
      writing_ = true;
    }
    if (lost)
      Log().Errorf("%s storage queue is full (%d batches): the oldest batch is dropped, %d records lost", key_, cap_,
                   lost);
    return post;
  }

  // The oldest batch; nullopt (and the writing job ends) when none is left.
  std::optional<model::Records> Pop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) {
      writing_ = false;
      return std::nullopt;
    }
    model::Records b = std::move(q_.front());
    q_.pop_front();
    return b;
  }

  // True while batches wait or a writing job is posted.
  bool Busy() {
    std::lock_guard lk(mu_);
    return writing_;
  }

 private:
  std::mutex mu_;
  std::deque<model::Records> q_;
  bool writing_ = false;
  size_t cap_;
  std::string key_;
};

// ---- the engine ---------------------------------------------------------------

Storage::Storage(std::string key, Family family)
    : key_(std::move(key)), family_(family), lane_("rdb " + key_, utils::Kind::Storage) {}

Storage::~Storage() { Stop(); }

void Storage::Stop() {
  own_stop_.request_stop();
  in_end_.reset();  // a cancel running on the thread that ended the context is waited for
  in_.Cancel();
  timer_.Stop();
  utils::EveryHandle watchdog;
  {
    // The first connect's job arms the watchdog unless it finds the stop.
    std::lock_guard lk(watchdog_mu_);
    watchdog = std::move(watchdog_);
  }
  watchdog.Stop();  // waits for a check that is running
  clock_.Stop();
  // The jobs already posted run first: a write that is running, and every
  // batch taken into the queue (one job posts the next while any is left).
  do {
    lane_.Drain();
  } while (queue_ && queue_->Busy());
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

  // The first connection runs in the lane, after everything above: Start
  // returns at once, whatever the database does, and a storing job that comes
  // meanwhile waits behind it. A storage stopped before the job's turn skips
  // it (Stop drains the lane: a connect that waits for its time-out would
  // hold the stop).
  connecting_ = true;
  lane_.Post([this, st = own_stop_.get_token()] {
    if (!st.stop_requested()) {
      if (!Connect()) Log().Errorf("open remote database connection failed,DSN : %s", MaskedConnection());
      StartWatchdog();
    }
    connecting_ = false;
  });
  return {};
}

void Storage::StartWatchdog() {
  std::lock_guard lk(watchdog_mu_);
  if (own_stop_.stop_requested()) return;  // Stop has taken the handle, or will find none
  // Armed once the first connect has ended, so the first check comes a
  // period later. A check that ran past its period (a connect that timed
  // out) waits for the next period: a dead database is not retried back to
  // back.
  watchdog_ = utils::Every(
      kWatchdogPeriod,
      [this, st = own_stop_.get_token()] {
        if (!st.stop_requested()) CheckConnection();
      },
      "rdb watch " + key_, lane_);
}

void Storage::Store(const model::Records& batch, bool from_bus) {
  if (!connStatus_.load()) return;  // not online: the batch is dropped
  utils::RunGuarded("rdb store " + key_, [&] {
    CommitLock::Turn turn(*family_.commit_lock);
    const auto& log = Log();
    if (turn.Overtook())
      log.Warningf("%s storage writes beside a write of its kind that has held the commit lock for more than %d ms",
                   key_, family_.commit_lock->Patience().count());
    Error e = commitRecords(batch);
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
      "rdb timer " + key_, lane_);
}

namespace {

// The time of the next clock run after `t`, from its local time.
utils::WallTime NextClockRun(const std::vector<int>& hours, utils::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return std::chrono::system_clock::from_time_t(secs) + nextTimerDuration(hours, local);
}

// The clock's timer counts on the steady clock; it looks at the wall clock at
// least this often, so a wall clock that was set follows within this time.
constexpr std::chrono::milliseconds kClockLook{1000};

}  // namespace

void Storage::ClockMode(std::vector<std::string> points, std::vector<int> hours) {
  clock_points_ = std::move(points);
  clock_hours_ = std::move(hours);
  // The next run is taken afresh from the local time at each look (a change
  // of daylight-saving time, a wall clock that was set: utils/walltimer.h).
  clock_.Start([hours = clock_hours_](utils::WallTime t) { return NextClockRun(hours, t); }, [this] { ClockTick(); },
               "rdb clock " + key_, utils::RunOn::Loop, utils::WallTimerOptions{wallNow_, kClockLook});
}

void Storage::ClockTick() {
  if (own_stop_.stop_requested()) return;
  // A run while the previous one still waits or runs in the lane (a stalled
  // database) is skipped, as a write that overran its period is.
  if (clock_queued_.exchange(true)) return;
  lane_.Post([this] {
    StoreFromCache(clock_points_);
    clock_queued_ = false;
  });
}

void Storage::BusMode(std::vector<std::string> points, bool collect) {
  queue_ = std::make_shared<BatchQueue>(settings_.queue_size, key_);
  auto listed = std::make_shared<std::unordered_set<std::string>>(points.begin(), points.end());
  const std::string what = collect ? "collect" : "changed";
  // Takes every bus batch at once on the loop into the queue (which drops
  // its oldest batch when full) and has the lane write from it: the bus never
  // waits on a write. Ends with the start context or with Stop.
  auto take = [this, listed, own = own_stop_.get_token()](const model::RecordsPtr& batch) {
    if (!batch || own.stop_requested()) return;
    model::Records kept;
    for (const auto& r : *batch)
      if (listed->count(r.Id)) kept.push_back(r);
    if (kept.empty()) {
      if (family_.sql) Log().Warning("current has no records to store");
      return;
    }
    if (queue_->Push(std::move(kept))) lane_.Post([this] { WriteQueued(); });
  };
  const std::string in = "rdb " + what + " in " + key_;
  in_ = collect ? eventbus::SubscribeCollectRecords(std::move(take), eventbus::Posted{}, in)
                : eventbus::SubscribeCOVRecords(std::move(take), eventbus::Posted{}, in);
  in_end_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      own_stop_.get_token(), std::function<void()>([this] { in_.Cancel(); }));
}

void Storage::WriteQueued() {
  auto batch = queue_->Pop();
  if (!batch) return;
  // One batch a job: the watchdog's check, posted meanwhile, runs between two
  // writes and can take a dead database offline.
  lane_.Post([this] { WriteQueued(); });
  Store(*batch, true);
}

}  // namespace right::outputs::rdb
