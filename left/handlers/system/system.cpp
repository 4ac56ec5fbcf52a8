/*
 * Runs the system handler. Start stores the input tag count and start time, then arms timers on
 * the worker pool for machine figures, processor usage and the clock, reads modem lines from the
 * named pipe on the loop, and subscribes the device-status check to lists of changed records. Each
 * round turns a sample into records and stores them in the latest-value cache. The processor round
 * shares its previous sample and time with Start under mu_. Both shutdown and the stop callback on
 * the start context stop the same timers, subscription and pipe reading.
 */
#include "left/handlers/system/system.h"

#include <ctime>

#include "leftcache/leftcache.h"
#include "logger/logger.h"
#include "utils/localtime.h"
#include "utils/runtime.h"
#include "utils/strings.h"
#include "utils/task.h"

namespace left::handlers::system {

// Built on first use and never deleted, so the returned reference stays valid for as long as the
// process runs.
const logger::Logger& Log() {
  static const logger::Logger* log = new logger::Logger("System");
  return *log;
}

namespace {

// Whole seconds since the epoch, truncated: a time 1.9 s after the epoch gives 1.
int64_t Seconds(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Compared without case, so devices named "User", "SYSTEM" or "calculate" never get a status tag.
bool Excluded(const std::string& device) {
  return utils::EqualFold(device, "user") || utils::EqualFold(device, "system") ||
         utils::EqualFold(device, "calculate");
}

}  // namespace

model::Records ClockRecords(SysClock::time_point now, bool withMinute) {
  int64_t ts = Seconds(now);
  std::time_t t = static_cast<std::time_t>(ts);
  // The second and minute come from local time, not from the epoch count.
  std::tm tm{};
  ::localtime_r(&t, &tm);
  model::Records out;
  out.push_back({"system.TIME", model::QUALITY_GOOD, utils::FormatLocalTime(ts), ts});
  out.push_back({"system.TIME_SECOND", model::QUALITY_GOOD, std::to_string(tm.tm_sec), ts});
  // Example: 08:06:00 adds TIME_MINUTE "6"; 08:05:05 adds it only when withMinute is set.
  if (tm.tm_sec == 0 || withMinute)
    out.push_back({"system.TIME_MINUTE", model::QUALITY_GOOD, std::to_string(tm.tm_min), ts});
  return out;
}

void subDataHandler(const model::Records& records, int64_t now) {
  // One flag per device: true once any of its records in the list is Good.
  std::vector<std::pair<std::string, bool>> devices;
  // The linear search keeps devices in first-seen order and costs one scan of the list per record.
  for (const auto& r : records) {
    model::TagModel tag;
    // Records whose id is not in the structure are skipped.
    if (!leftcache::structure::GetTagInfoFromTag(r.Id, tag)) continue;
    if (Excluded(tag.DeviceCode)) continue;
    auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.first == tag.DeviceCode; });
    if (it == devices.end()) {
      // The first record sets the flag; a later Good record sets it true and a Bad one never
      // clears it, so Bad then Good gives online.
      devices.emplace_back(tag.DeviceCode, r.Status == model::QUALITY_GOOD);
    } else if (r.Status == model::QUALITY_GOOD) {
      it->second = true;
    }
  }
  // No counted device: nothing is published or stored.
  if (devices.empty()) return;
  model::Records status;
  status.reserve(devices.size());
  for (auto& [code, online] : devices) {
    // parseDeviceErrorRoutine: any Good cached tag keeps it online.
    if (!online) online = leftcache::cache::AnyDeviceRecordWith(code, model::QUALITY_GOOD);
    // insertDeviceStatusTag
    std::string id = model::DeviceStatusTag(code);
    std::string val = online ? "1" : "0";
    model::GoRecord cached;
    // Published when no status is cached yet or it differs. The comparison runs before this check
    // stores anything, so a device's first check always publishes.
    if (!leftcache::cache::GetCacheTag(id, cached) || !utils::EqualFold(cached.Val, val)) {
      eventbus::PublishDeviceStatus({code, online});
    }
    status.push_back({std::move(id), model::QUALITY_GOOD, std::move(val), now});
  }
  // All status tags go into the cache in one insert, after every event has been published.
  leftcache::cache::InsertCache(std::move(status));
}

// The agent stops everything that captures `this` before its members are destroyed.
systemAgent::~systemAgent() { shutdown(); }

void systemAgent::shutdown() {
  // Dropping the stop callback first deregisters it; if it is running on another thread,
  // std::stop_callback's destructor waits for it to finish.
  onEnd_.reset();
  first_.Stop();
  figures_.Stop();
  cpu_.Stop();
  clock_.Stop();
  checks_.Cancel();
  // pipe_ is null when Start never ran or returned before making it.
  if (pipe_) pipe_->StopReading();
}

Error systemAgent::Start(std::stop_token ctx, const std::any& conf) {
  // The pointer form of any_cast gives null for any other type, so a plain int count is rejected.
  const auto* count = std::any_cast<int64_t>(&conf);
  if (!count) {
    Log().Warning("system point count is not validate");
    return std::string("system point count is not validate");
  }
  auto now = opt_.now();
  int64_t ts = Seconds(now);
  // Both records share one timestamp.
  leftcache::cache::InsertCache({{"system.IOPoints", model::QUALITY_GOOD, std::to_string(*count), ts},
                                 {"system.START_TIME", model::QUALITY_GOOD, utils::FormatLocalTime(ts), ts}});

  // Machine figures: rounds on the worker pool, the first one at once.
  first_.Arm(
      std::chrono::milliseconds(0), [this] { figuresRound(); }, "system figures", utils::Kind::Core);
  figures_ = utils::Every(
      opt_.figuresEvery, [this] { figuresRound(); }, "system figures", utils::Kind::Core);
  {
    std::lock_guard lk(mu_);
    // The baseline sample is taken before cpu_ is armed, so the first round measures from here. It
    // is taken under mu_ because cpuRound reads it under the same lock.
    cpuPrev_ = getCPUSample(opt_.procStat);
    cpuTs_ = Seconds(opt_.now());
  }
  cpu_ = utils::Every(
      opt_.cpuEvery, [this] { cpuRound(); }, "system cpu", utils::Kind::Core);

  // The modem pipe, read on the loop; each line is parsed and stored there.
  pipe_ = std::make_unique<NamePipeServer>();
  // Set before StartReading, which takes its retry interval from this field.
  pipe_->retry = opt_.pipeRetry;
  // A failed creation is only printed; reading still starts and keeps retrying the open.
  pipe_->CreateNamePipe(opt_.pipe);
  pipe_->StartReading([this](std::string line) {
    // The timestamp is the time the line is handled, not the time it was written.
    auto records = ParseModemLine(line, Seconds(opt_.now()));
    if (!records.empty()) leftcache::cache::InsertCache(std::move(records));
  });

  // The first clock store always includes the minute.
  systemUpdateTicker(true);

  // The clock once a second and the device-status check on every list of
  // changed records, both on the worker pool: the checks in order, one at a
  // time, subscribed now so that no list published after Start is missed.
  clock_ = utils::Every(
      std::chrono::seconds(1), [this] { systemUpdateTicker(false); }, "system clock", utils::Kind::Core);
  // Posting to checkLane_'s executor runs the checks in order, one at a time.
  checks_ = eventbus::SubscribeCOVRecords(
      [this](const model::RecordsPtr& batch) {
        if (!batch) return;
        // RunGuarded keeps a throwing check from ending the subscription, so the next batch is
        // still checked.
        utils::RunGuarded("subDataHandler", [&] { opt_.check(*batch, Seconds(opt_.now())); });
      },
      eventbus::Posted{checkLane_.Executor()}, "system checker");
  // The timers, the check and the pipe end with the start context.
  onEnd_.emplace(ctx, std::function<void()>([this] {
                   // Runs on the thread that stops ctx, or at once inside emplace if ctx is
                   // already stopped.
                   first_.Stop();
                   figures_.Stop();
                   cpu_.Stop();
                   clock_.Stop();
                   checks_.Cancel();
                   // pipe_ was set earlier in Start, so it is not null here.
                   pipe_->StopReading();
                 }));
  return std::nullopt;
}

void systemAgent::systemUpdateTicker(bool withMinute) {
  leftcache::cache::InsertCache(ClockRecords(opt_.now(), withMinute));
}

void systemAgent::figuresRound() {
  int64_t ts = Seconds(opt_.now());
  // The storage record is stored every round; the memory records only when there are any.
  leftcache::cache::InsertCache({StorageRecord(DiskUsage(opt_.root), ts)});
  auto mem = MemoryRecords(getMEMSample(opt_.procMeminfo), GetLocalNetDeviceNames(), ts);
  if (!mem.empty()) leftcache::cache::InsertCache(std::move(mem));
}

void systemAgent::cpuRound() {
  // Reading the file happens outside the lock; only the swap of the previous sample and time is
  // locked.
  auto sample = getCPUSample(opt_.procStat);
  int64_t next = Seconds(opt_.now());
  double usage = 0;
  int64_t ts;
  bool ok;
  {
    std::lock_guard lk(mu_);
    ok = CPUUsage(cpuPrev_, sample, usage);
    // Usage is stamped with the previous sample's time: with samples at 100 and 103, the record
    // carries 100.
    ts = cpuTs_;
    cpuPrev_ = sample;
    cpuTs_ = next;
  }
  // Nothing is stored when CPUUsage reports failure for this pair of samples.
  if (ok) leftcache::cache::InsertCache({CPURecord(usage, ts)});
}

void Register() {
  // Each call of the factory makes a new agent.
  handlers::Add("system", [] { return std::make_shared<systemAgent>(); });
}

}  // namespace left::handlers::system
