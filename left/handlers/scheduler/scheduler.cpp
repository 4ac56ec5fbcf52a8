/*
 * Writes configured value sets to tags on cron times. Start checks the configuration and schedules
 * a one-off catch-up on jobs_. It subscribes the hold watcher to changed records and builds
 * crontab with a start job, and for sets with a stop time a stop job, per weekly or monthly set.
 * Start jobs decode the set text, optionally remember the values in cacheRecords under mu_, and
 * publish one write request. Stop jobs erase those tags. The watcher writes a held value back when
 * a good-quality change differs from it as a number. The catch-up writes open windows once and
 * arms one-time jobs on jobs_.
 */
#include "left/handlers/scheduler/scheduler.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

#include "logger/logger.h"
#include "utils/compare.h"
#include "utils/strings.h"
#include "utils/task.h"

namespace left::handlers::scheduler {
namespace {

const logger::Logger& Log() {
  static const logger::Logger* log = new logger::Logger("Scheduler");
  return *log;
}

// A year of 366 days in seconds. windowOpen treats a firing older than this as no firing at all.
constexpr int64_t kYear = 366 * 86400;

// A decimal integer with an optional sign, the whole text.
bool Atoi(const std::string& s, int64_t& v) { return utils::ParseInt64(s, v) == utils::IntParse::kOk; }

// Empty pieces are kept: "12::00" gives three pieces, "12:00" gives two, and "" gives one empty
// piece, so the piece count alone rejects wrong shapes.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t i = s.find(sep, pos);
    out.push_back(s.substr(pos, i == std::string::npos ? std::string::npos : i - pos));
    if (i == std::string::npos) return out;
    pos = i + 1;
  }
}

// Compares a, lowercased, with b as given, so b must be lowercase: "ID" and "Id" both match "id".
bool IEquals(const std::string& a, const char* b) {
  size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// A set text: a JSON array of {"id","val"} objects, both strings (a null
// element or member leaves the text empty).
bool DecodeSets(const std::string& text, model::WriteItemList& out, std::string& err) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    err = e.what();
    return false;
  }
  // The text "null" decodes to no items without an error, so storeJSONSets writes nothing and logs
  // no warning.
  if (j.is_null()) return true;
  if (!j.is_array()) {
    err = "cannot unmarshal " + std::string(j.type_name()) + " into an array of sets";
    return false;
  }
  // Each array element gives exactly one item. A null element, or one without the keys, gives an
  // item with empty id and value. Keys other than id and val are ignored.
  for (const auto& el : j) {
    model::GoWriteItem item;
    if (!el.is_null()) {
      if (!el.is_object()) {
        err = "cannot unmarshal " + std::string(el.type_name()) + " into a set";
        return false;
      }
      for (const auto& [k, v] : el.items()) {
        std::string* dst = IEquals(k, "id") ? &item.TagId : IEquals(k, "val") ? &item.TagValue : nullptr;
        if (!dst || v.is_null()) continue;
        if (!v.is_string()) {
          err = "cannot unmarshal " + std::string(v.type_name()) + " into the string member \"" + k + "\"";
          return false;
        }
        *dst = v.get<std::string>();
      }
    }
    out.push_back(std::move(item));
  }
  return true;
}

// "YYYY-MM-DD hh:mm:ss" as written, a valid local date and time.
bool ParseDateTime(const std::string& s, std::tm& tm) {
  int y, mo, d, h, mi, se;
  char tail;
  // The fixed layout is checked before sscanf, whose widths alone would also accept short fields
  // such as "2027-1-6 09:00:00".
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (s[i] < '0' || s[i] > '9') return false;
  // The trailing %c can only match a character past the 19, which the size check already excludes,
  // so the count must be exactly 6.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &se, &tail) != 6) return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February allows 29 here. The next line rejects it outside leap years: 2027-02-29 fails (2027 %
  // 4 is 3), 2000-02-29 passes through the % 400 rule.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 59) return false;
  if (mo == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return false;
  tm = std::tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  return true;
}

}  // namespace

// The pieces go into the expression as written, so "8:5:0" on "1" weekly gives "0 5 8 * * 1". The
// day list is not checked here: "1-9" gets through and only fails when Schedule::Parse reads the
// expression.
std::optional<std::string> getCronExpression(const std::string& timeText, const std::string& days, int64_t type,
                                             std::string* err) {
  auto fail = [&](std::string why) -> std::optional<std::string> {
    if (err) *err = std::move(why);
    return std::nullopt;
  };
  auto pieces = Split(timeText, ':');
  if (pieces.size() != 3) return fail("time \"" + timeText + "\" is not hh:mm:ss");
  int64_t h, m, s;
  if (!Atoi(pieces[0], h) || !Atoi(pieces[1], m) || !Atoi(pieces[2], s))
    return fail("time \"" + timeText + "\" is not hh:mm:ss");
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return fail("time \"" + timeText + "\" out of range");
  if (days.empty()) return fail("no days");
  // The six-field form puts seconds first. Weekly puts the days in the weekday field, monthly puts
  // them in the day-of-month field.
  if (type == 1) return pieces[2] + " " + pieces[1] + " " + pieces[0] + " * * " + days;
  if (type == 2) return pieces[2] + " " + pieces[1] + " " + pieces[0] + " " + days + " * *";
  return fail("type " + std::to_string(type) + " is neither weekly nor monthly");
}

// Both expressions must parse, otherwise none is returned with the set name in the reason. Worked
// example for start 22:00:00, stop 06:00:00, every day, at 01:00 on the 5th: start last fired at
// 22:00 on the 4th and stop at 06:00 on the 4th, so the window is open. At 21:01 on the 5th, stop
// last fired at 06:00 on the 5th, which is later, so it is closed.
std::optional<bool> windowOpen(const model::SchedulerSet& set, int64_t now, std::string* err) {
  std::optional<utils::cron::Schedule> exprs[2];
  const std::string* texts[2] = {&set.Start, &set.Stop};
  for (int i = 0; i < 2; ++i) {
    std::string why;
    auto e = getCronExpression(*texts[i], set.WeekDay, set.ExecuteType, &why);
    if (e) exprs[i] = utils::cron::Schedule::Parse(*e, &why);
    if (!exprs[i]) {
      if (err) *err = "schedule \"" + set.Name + "\": " + why;
      return std::nullopt;
    }
  }
  auto last = [&](const utils::cron::Schedule& s) -> int64_t {
    auto p = s.Prev(now);
    return p && *p > now - kYear ? *p : INT64_MIN;
  };
  const int64_t started = last(*exprs[0]);
  // If start never fired within a year the window is closed. If stop never fired but start did, it
  // is open. Equal firings count as closed.
  return started != INT64_MIN && started > last(*exprs[1]);
}

// err is set only when a text fails to parse. Callers tell "equal" from "failed" by whether err is
// empty, as checkHolds does.
bool holdDiffers(const std::string& held, const std::string& val, std::string* err) {
  double a, b;
  if (!utils::ParseFloat(held, a) || !utils::ParseFloat(val, b)) {
    if (err) *err = "convert failure:" + held + "," + val;
    return false;
  }
  return a != b;
}

SchedulerAgent::SchedulerAgent(std::shared_ptr<utils::cron::Clock> clock)
    : clock_(std::move(clock)), jobs_(clock_, {}, "schedulerJobs") {}

// jobs_ is stopped first, so no catch-up or one-time job, which all call back into this object,
// runs during destruction. Resetting onEnd_ unregisters the stop callback before the watcher is
// cancelled directly.
SchedulerAgent::~SchedulerAgent() {
  jobs_.Stop();
  {
    std::lock_guard lk(cronMu_);
    if (crontab) crontab->Stop();
  }
  onEnd_.reset();
  watcher_.Cancel();
}

Error SchedulerAgent::Start(std::stop_token ctx, const std::any& conf) {
  const auto* sets = std::any_cast<std::vector<model::SchedulerSet>>(&conf);
  if (!sets) {
    Log().Error("Scheduler configure is not validate");
    return std::string("Scheduler configure is not validate");
  }
  // The catch-up captures a copy of the sets, so it does not depend on conf outliving Start.
  if (sets->empty()) return std::string("no item in scheduler");
  // The catch-up, once, kCatchUpDelay after the start.
  jobs_.AddOnce(clock_->Now() + kCatchUpDelay, [this, sets = *sets] { currentScheduler(sets); });
  jobs_.Start();
  // The hold watcher, subscribed before Start returns, so no change after
  // Start is missed. Its checks and corrections never wait: the batches are
  // taken on the loop; it ends with the start context.
  onEnd_.reset();
  watcher_ = eventbus::SubscribeCOVRecords(
      [this](const model::RecordsPtr& batch) {
        if (batch) checkHolds(*batch);
      },
      eventbus::Posted{}, "schedulerHold");
  // The callback is registered after watcher_ holds the new subscription. If ctx is already
  // stopped, std::stop_callback runs it at once and the watcher ends immediately.
  onEnd_.emplace(ctx, std::function<void()>([this] { watcher_.Cancel(); }));
  std::lock_guard lk(cronMu_);
  crontab = std::make_unique<utils::cron::Scheduler>(clock_, utils::cron::Executor{}, "scheduler");
  buildCron(*crontab, *sets);
  crontab->Start();
  return std::nullopt;
}

// Only the holds and crontab end here. jobs_ and the watcher keep running, so one-time jobs still
// fire, and the watcher finds nothing held.
void SchedulerAgent::Stop() {
  {
    std::lock_guard lk(mu_);
    cacheRecords.clear();
  }
  std::lock_guard lk(cronMu_);
  if (crontab) crontab->Stop();
  crontab.reset();
}

bool SchedulerAgent::WaitHandled(int64_t t) {
  if (!jobs_.WaitHandled(t)) return false;
  std::lock_guard lk(cronMu_);
  // After Stop there is no crontab, which counts as handled. cronMu_ is held while waiting, so
  // Start and Stop block meanwhile.
  return !crontab || crontab->WaitHandled(t);
}

size_t SchedulerAgent::Held() const {
  std::lock_guard lk(mu_);
  return cacheRecords.size();
}

// Type 0 is not built here: one-time schedules are armed by the catch-up. With a stop time the
// start job holds and the stop job releases; without one the start job only writes.
void SchedulerAgent::buildCron(utils::cron::Scheduler& crontab, const std::vector<model::SchedulerSet>& sets) {
  for (const auto& set : sets) {
    if (set.ExecuteType != 1 && set.ExecuteType != 2) continue;
    if (!set.Stop.empty()) {
      buildStartCrontab(set, crontab, true);
      buildStopCrontab(set, crontab);
    } else {
      buildStartCrontab(set, crontab, false);
    }
  }
}

void SchedulerAgent::buildStartCrontab(const model::SchedulerSet& set, utils::cron::Scheduler& crontab, bool hold) {
  auto expr = getCronExpression(set.Start, set.WeekDay, set.ExecuteType);
  // A refused expression is skipped without logging here.
  if (!expr) return;
  // The set text is captured raw and decoded at every firing, so a malformed set is warned about
  // each time it fires.
  crontab.AddFunc(*expr, [this, sets = set.Sets, hold] {
    Log().Info("cron start running:");
    if (!sets.empty()) storeJSONSets(sets, hold);
  });
}

void SchedulerAgent::buildStopCrontab(const model::SchedulerSet& set, utils::cron::Scheduler& crontab) {
  auto expr = getCronExpression(set.Stop, set.WeekDay, set.ExecuteType);
  if (!expr) return;
  crontab.AddFunc(*expr, [this, sets = set.Sets] {
    if (!sets.empty()) clearJSONSets(sets);
  });
}

void SchedulerAgent::storeJSONSets(const std::string& sets, bool hold) {
  // The raw set text is echoed to standard output before decoding, even when decoding fails.
  logger::Console(sets);
  model::WriteItemList items;
  std::string err;
  if (!DecodeSets(sets, items, err)) {
    Log().Warningf("scheduler set json unmarshal error %s", err);
    return;
  }
  if (items.empty()) return;
  // Holds are recorded before publishing, so a change that follows this write is already compared
  // with the new value. A later write to a tag replaces its held value. With duplicate ids the
  // last value is held, while the request keeps every item in order.
  if (hold) {
    std::lock_guard lk(mu_);
    for (const auto& it : items) cacheRecords[it.TagId] = it.TagValue;
  }
  eventbus::PublishWrite(std::move(items));
}

void SchedulerAgent::clearJSONSets(const std::string& sets) {
  model::WriteItemList items;
  std::string err;
  if (!DecodeSets(sets, items, err)) {
    Log().Warningf("scheduler set json unmarshal error %s", err);
    return;
  }
  std::lock_guard lk(mu_);
  // Tags are erased by id whichever schedule stored them, so the first stop releases a tag held by
  // two schedules.
  for (const auto& it : items) cacheRecords.erase(it.TagId);
}

// Runs once, at the catch-up.
void SchedulerAgent::currentScheduler(const std::vector<model::SchedulerSet>& sets) {
  const int64_t now = clock_->Now();
  for (const auto& set : sets) {
    if (set.ExecuteType == 0) {
      std::tm tm;
      if (!ParseDateTime(set.Start, tm)) {
        Log().Errorf("parsing time \"%s\": want YYYY-MM-DD hh:mm:ss", set.Start);
        continue;
      }
      const int year = tm.tm_year, mon = tm.tm_mon, mday = tm.tm_mday;
      // tm_year from ParseDateTime and from localtime_r both count from 1900, so the fields
      // compare directly. The job runs every day at the time of day and writes only when the local
      // date is the configured one, so a date already passed never writes. A date of today whose
      // time is over next fires tomorrow and does not match either.
      jobs_.Add(utils::cron::Schedule::Daily(tm.tm_hour, tm.tm_min, tm.tm_sec), [this, year, mon, mday, sets = set.Sets] {
        std::time_t t = clock_->Now();
        std::tm today{};
        localtime_r(&t, &today);
        if (today.tm_year == year && today.tm_mon == mon && today.tm_mday == mday) storeJSONSets(sets, false);
      });
      continue;
    }
    if (set.ExecuteType != 1 && set.ExecuteType != 2) continue;
    // Only windows with a stop time and a non-empty set are caught up. A schedule without a stop
    // is never written at the catch-up.
    if (set.Stop.empty() || set.Sets.empty()) continue;
    std::string err;
    auto open = windowOpen(set, now, &err);
    if (!open) {
      Log().Error(err);
      continue;
    }
    // The catch-up write is not held: cacheRecords is left untouched.
    if (*open) storeJSONSets(set.Sets, false);
  }
}

// For example, with "1" held: a change to "1.0" publishes nothing, "1.5" republishes {id,"1"}, and
// "abc" logs the convert failure.
void SchedulerAgent::checkHolds(const model::Records& records) {
  for (const auto& r : records) {
    // Only Good-quality records are corrected.
    if (r.Status != model::QUALITY_GOOD) continue;
    std::string held;
    {
      std::lock_guard lk(mu_);
      auto it = cacheRecords.find(r.Id);
      if (it == cacheRecords.end()) continue;
      // The held value is copied under mu_ and compared outside the lock, so publishing never
      // happens while mu_ is held.
      held = it->second;
    }
    std::string err;
    if (holdDiffers(held, r.Val, &err)) {
      eventbus::PublishWrite(model::WriteItemList{{r.Id, held}});
    } else if (!err.empty()) {
      Log().Error(err);
    }
  }
}

void Register() {
  handlers::Add("scheduler", [] { return std::make_shared<SchedulerAgent>(); });
}

}  // namespace left::handlers::scheduler
