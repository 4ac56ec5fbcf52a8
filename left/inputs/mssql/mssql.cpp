/*
 * Turns SQL query results into tag records. A task JSON array is parsed into channels; each
 * channel holds devices, each device is one query, and each tag picks a 1-based row and column of
 * that query's result. Each running channel has a read task that opens the connection and then
 * runs every device's query every CommInterval milliseconds. A timer checks the connection every 5
 * s and reopens it when needed. The channel mutex guards db_ and connected_ and is held around
 * every database call, so reads, pings and reopens never overlap; records are handed to
 * ReadStructCallback after that lock is released.
 */
#include "left/inputs/mssql/mssql.h"

#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <ctime>

#include "logger/logger.h"
#include "utils/every.h"
#include "utils/jsonparse/jsonparse.h"
#include "utils/mask.h"
#include "utils/task.h"

namespace left::inputs::mssql {
namespace {

// Allocated once and never deleted, so the logger stays usable while static objects are being
// destroyed.
const logger::Logger& Log() {
  static const logger::Logger* log = new logger::Logger("MsSql");
  return *log;
}

constexpr auto kPingPeriod = std::chrono::seconds(5);

// Wall-clock seconds since the epoch, used as record timestamps.
int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Strips leading and trailing whitespace; an empty or all-whitespace string gives "".
std::string Trim(const std::string& s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Six decimals, e.g. 2.5 gives "2.500000"; 512 bytes hold even the longest %f form of a double,
// which has about 310 digits.
std::string Fixed6(double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// Example: nanos 120000000 prints as "120000000", and cutting trailing zeros gives ".12"; offset
// -19800 gives a=19800, 5 hours and 30 minutes, so " -0530"; with an empty zone the offset text is
// repeated without its space: " -0530 -0530".
std::string FormatDateTime(const DateTime& d) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute, d.second);
  std::string out = buf;
  if (d.nanos > 0) {
    std::snprintf(buf, sizeof buf, "%09" PRId64, d.nanos % 1'000'000'000);
    std::string frac = buf;
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  const int off = d.offset_seconds;
  const int a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, " %c%02d%02d", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  out += buf;
  // buf + 1 skips the leading space of the offset text.
  out += " " + (d.zone.empty() ? std::string(buf + 1) : d.zone);
  return out;
}

// A JSON number as an integer (fraction cut off); nullopt for anything else.
std::optional<int64_t> Number(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = it->get<double>();
  // Fractions are truncated, e.g. 2.9 gives 2; NaN, infinities and values beyond about ±9.2e18
  // fail this test, so the cast below stays within int64_t.
  if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Only JSON strings count; numbers, booleans and other values give nullopt.
std::optional<std::string> TextOf(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Text for every cell kind: Null as "0", bools as "1"/"0", floats with six decimals, text trimmed,
// bytes as they are, JSON compact.
std::string FormatCell(const Cell& c) {
  struct V {
    std::string operator()(const Null&) const { return "0"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return Fixed6(v); }
    std::string operator()(float v) const { return Fixed6(static_cast<double>(v)); }
    std::string operator()(bool v) const { return v ? "1" : "0"; }
    std::string operator()(const mssql::Text& t) const { return Trim(t.s); }
    std::string operator()(const Bytes& b) const { return b.s; }
    std::string operator()(const DateTime& d) const { return FormatDateTime(d); }
    std::string operator()(const nlohmann::json& j) const {
      // No indentation and no ASCII escaping; invalid UTF-8 is replaced rather than throwing.
      return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  };
  return std::visit(V{}, c);
}

void MetalScanner::Scan(const Cell& c) { Value = FormatCell(c); }

// Only for logging: the text passes through MaskSecrets with the password; the real connection
// string comes from MsSqlConnString.
std::string MsSqlLogText(const std::string& host, int64_t port, const std::string& user, const std::string& password) {
  return utils::MaskSecrets(
      logger::Sprintf("server=%s;user id=%s;password=%s;port=%d;encrypt=disable", host, user, password, port),
      {password});
}

// Same for MySQL, in user:password@tcp(host:port)/ form with no database.
std::string MySqlLogText(const std::string& host, int64_t port, const std::string& user, const std::string& password) {
  return utils::MaskSecrets(logger::Sprintf("%s:%s@tcp(%s:%d)/", user, password, host, port), {password});
}

// ---- parsing ------------------------------------------------------------

void parseChannelConfig(const nlohmann::json& task, std::vector<std::unique_ptr<MsSqlChannel>>& out) {
  // Non-object elements, a missing config object and a missing ip skip the element with an error.
  // A channel is kept only if at least one device has tags, so a channel with no devices is
  // dropped silently.
  const auto& log = Log();
  size_t index = 0;
  for (const auto& ch : task) {
    const size_t pos = index++;
    if (!ch.is_object()) {
      log.Error("task json channel is not map");
      continue;
    }
    auto c = std::make_unique<MsSqlChannel>();
    // pos also counts skipped elements, so the third element defaults to "Channel2" even when an
    // earlier one was skipped.
    c->Name = TextOf(ch, "channel").value_or(logger::Sprintf("Channel%d", pos));
    c->Protocol = TextOf(ch, "protocol").value_or("MsSql");
    // A negative interval becomes 0, and readLoop then cycles without pausing.
    if (auto n = Number(ch, "comInterval")) c->CommInterval = *n < 0 ? 0 : static_cast<uint64_t>(*n);
    auto cfg = ch.find("config");
    if (cfg == ch.end() || !cfg->is_object()) {
      log.Error("task json config field is not map");
      continue;
    }
    auto ip = TextOf(*cfg, "ip");
    if (!ip) {
      log.Error("task json channel is not validate ip field");
      continue;
    }
    c->RemoteIP = *ip;
    if (auto p = Number(*cfg, "port")) c->RemotePort = *p;
    auto adv = ch.find("advance");
    if (adv != ch.end() && adv->is_object()) {
      if (auto u = TextOf(*adv, "user")) c->UserName = *u;
      if (auto p = TextOf(*adv, "pwd")) c->Password = *p;
    }
    auto devices = ch.find("devices");
    if (devices == ch.end() || !devices->is_array() || devices->empty()) continue;
    for (const auto& dev : *devices) {
      if (!dev.is_object()) continue;
      // The device's query text is read from the "slaveID" key.
      auto sql = TextOf(dev, "slaveID");
      if (!sql) {
        log.Error("task json device is not validate slaveID field");
        continue;
      }
      MsSqlDevice d;
      d.SQL = *sql;
      auto tags = dev.find("tags");
      if (tags == dev.end() || !tags->is_array()) {
        log.Errorf("task json device %s has no tags array", *sql);
        continue;
      }
      for (const auto& tag : *tags) {
        if (!tag.is_object()) continue;
        MsSqlTag t;
        t.TagId = TextOf(tag, "id").value_or("");
        // 0 (never a row or column) for negative numbers: such a tag reads Error
        if (auto r = Number(tag, "row")) t.Row = *r < 0 ? 0 : static_cast<uint64_t>(*r);
        // Columns are 1-based; 0 falls into the out-of-range branch in read and gives an error
        // record.
        if (auto col = Number(tag, "column")) t.Column = *col < 0 ? 0 : static_cast<uint64_t>(*col);
        d.MsSqlTags.push_back(std::move(t));
      }
      if (!d.MsSqlTags.empty()) c->MsDevices.push_back(std::move(d));
    }
    if (!c->MsDevices.empty()) out.push_back(std::move(c));
  }
}

// ---- channel ------------------------------------------------------------

bool MsSqlChannel::openDb() {
  // Callers hold mu_. The old connection is dropped first, so a failed open leaves db_ null and
  // connected_ false, and the next ping tick tries again.
  const auto& log = Log();
  db_.reset();
  connected_ = false;
  std::string err;
  try {
    const Timeouts t;
    if (Protocol == "MsSql") {
      log.Infof("MSSQL ConnString: %s", MsSqlLogText(RemoteIP, RemotePort, UserName, Password));
      db_ = OpenOdbc(MsSqlConnString(RemoteIP, static_cast<int>(RemotePort), UserName, Password), t, &err);
    } else if (Protocol == "MySql") {
      log.Infof("MYSQL ConnString: %s", MySqlLogText(RemoteIP, RemotePort, UserName, Password));
      db_ = OpenMySql(RemoteIP, static_cast<int>(RemotePort), UserName, Password, t, &err);
    } else {
      // Protocol must be exactly "MsSql" or "MySql"; any other value fails every open.
      log.Errorf("打开数据库有错误：%s", "unknown database kind \"" + Protocol + "\"");
      return false;
    }
    if (!db_) {
      log.Errorf("Open connection failed:%s", utils::MaskSecrets(err, {Password}));
      return false;
    }
    // Having a connection object is not enough; it counts as online only after a successful ping.
    if (!db_->Ping(&err)) {
      log.Errorf("%s offline:%s", Name, err);
      return false;
    }
    connected_ = true;
    log.Infof("%s online", Name);
    return true;
  } catch (const std::exception& e) {
    log.Errorf("打开数据库有错误：%s", e.what());
    connected_ = false;
    return false;
  }
}

bool MsSqlChannel::Connected() {
  std::lock_guard lk(mu_);
  return connected_;
}

void MsSqlChannel::Run() {
  // The first open is the read task's first act, so the start waits for no
  // server; the first cycle reads over the connection it made, and the
  // supervision starts a period after it.
  reader_ = utils::Go("mssql read " + Name, [this](std::stop_token st) {
    {
      std::lock_guard lk(mu_);
      // If Stop came before the task got the lock, no connection is opened.
      if (st.stop_requested()) return;
      openDb();
    }
    if (st.stop_requested()) return;
    // The first ping tick comes 5 s after the first open has ended.
    armPing(std::chrono::steady_clock::now() + kPingPeriod);
    readLoop(st);
  });
}

void MsSqlChannel::Stop() {
  // The read task first: it arms the supervision after its first open. A
  // query or open that runs is waited for (its time-outs bound it).
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  ping_.Stop();  // waits for a ping or reopening that is running
  // Both the reader and the timer have ended by now; the lock keeps this write in step with
  // Connected().
  std::lock_guard lk(mu_);
  db_.reset();
  connected_ = false;
}

// The connection check every 5 s, a timer on the loop whose call runs on the
// worker pool (a ping or a reopening waits for the server).
void MsSqlChannel::armPing(std::chrono::steady_clock::time_point at) {
  // Rounded up so the tick never fires before `at`; a time already past fires at once.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::steady_clock::now());
  if (wait.count() < 0) wait = std::chrono::milliseconds(0);
  ping_.Arm(
      wait,
      [this, at] {
        {
          std::lock_guard lk(mu_);
          std::string err;
          // A null db_ means the last open failed, so the open is retried; a failed ping reopens;
          // a good ping marks the channel online again.
          if (!db_) {
            openDb();
          } else if (db_->Ping(&err)) {
            connected_ = true;
          } else {
            openDb();
          }
        }
        // A slow reopening does not make the ticks pile up.
        auto next = at + kPingPeriod;
        // Example: at = t, and a reopen that takes 12 s gives t+5 already past, so the next tick
        // is now+5 instead.
        if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + kPingPeriod;
        armPing(next);  // ignored once Stop stopped the timer
      },
      "mssql ping " + Name, utils::Kind::Polling);
}

// cv is never notified and its predicate is always false, so the wait ends only after CommInterval
// ms or when a stop is requested, which lets Stop cut the pause short.
void MsSqlChannel::readLoop(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  while (!st.stop_requested()) {
    for (const auto& dev : MsDevices) {
      if (st.stop_requested()) return;
      utils::RunGuarded("mssql read " + Name, [&] { read(dev); });
    }
    std::unique_lock lk(m);
    cv.wait_for(lk, st, std::chrono::milliseconds(CommInterval), [] { return false; });
  }
}

// mu_ is held for the whole query and fetch. With no connection or a failed query, every tag gets
// quality 0 and "0" in one batch. A failure to get the column count returns without delivering
// anything.
void MsSqlChannel::read(const MsSqlDevice& dev) {
  const auto& log = Log();
  log.Infof("exec %s", dev.SQL);
  std::vector<model::GoRecord> out;  // one batch each
  bool device_error = false;
  {
    std::lock_guard lk(mu_);
    if (!connected_ || !db_) {
      device_error = true;
    } else {
      std::string err;
      auto rows = db_->Query(dev.SQL, &err);
      size_t ncol = 0;
      if (!rows) {
        log.Errorf("query %s error %s", dev.SQL, err);
        device_error = true;
      } else if (!rows->Columns(ncol, &err)) {
        log.Errorf("query %s error %s", dev.SQL, err);
        return;
      } else {
        uint64_t rowno = 0;
        std::vector<Cell> cells;
        for (;;) {
          int n = rows->Next(&err);
          // A fetch error ends the rows; tags on rows never reached get error records below,
          // because their row is above rowno.
          if (n < 0) log.Errorf("query %s error %s", dev.SQL, err);
          if (n <= 0) break;
          ++rowno;
          bool wanted = false;
          // Rows that no tag asks for are skipped without converting their cells.
          for (const auto& t : dev.MsSqlTags) wanted = wanted || t.Row == rowno;
          if (!wanted) continue;
          // When conversion fails, the tags of that row get no record this cycle.
          if (!rows->Scan(cells, &err)) {
            log.Errorf("convert error %s", err);
            continue;
          }
          for (const auto& t : dev.MsSqlTags) {
            if (t.Row != rowno) continue;
            // Column 1 reads cells[0]; column 0 or one beyond the result's width gives quality 0
            // and "0".
            if (t.Column >= 1 && t.Column <= cells.size()) {
              MetalScanner s;
              s.Scan(cells[t.Column - 1]);
              out.push_back(model::GoRecord{t.TagId, model::QUALITY_GOOD, std::move(s.Value), 0});
            } else {
              out.push_back(model::GoRecord{t.TagId, 0, "0", 0});
            }
          }
        }
        // Rows the result does not have (and row 0, which never exists).
        for (const auto& t : dev.MsSqlTags)
          if (t.Row > rowno || t.Row == 0) out.push_back(model::GoRecord{t.TagId, 0, "0", 0});
      }
    }
  }
  // Delivery may wait for the read pipeline: outside the channel lock.
  if (device_error) {
    // One timestamp is shared by the whole error batch.
    const int64_t now = NowSeconds();
    model::Records batch;
    for (const auto& t : dev.MsSqlTags) batch.push_back(model::GoRecord{t.TagId, 0, "0", now});
    if (!batch.empty()) ReadStructCallback(std::move(batch));
    return;
  }
  // Each good record is sent alone, stamped at delivery time.
  for (auto& r : out) {
    r.Timestamp = NowSeconds();
    ReadStructCallback(model::Records{std::move(r)});
  }
}

// ---- driver -------------------------------------------------------------

Error MsSqlDriver::Start(const std::string& task) {
  // Text that is not JSON shows up as a discarded value. On success the returned Error is nullopt,
  // even when parsing kept no channel.
  auto j = utils::jsonparse::Parse(task, false);
  if (j.is_discarded() || !j.is_array()) {
    Log().Errorf("task json format error: %s", task);
    return std::string("task json format error: ") + (j.is_discarded() ? "not JSON" : "not an array");
  }
  std::vector<std::unique_ptr<MsSqlChannel>> chans;
  parseChannelConfig(j, chans);
  std::lock_guard lk(mu_);
  for (auto& c : chans) {
    // The hand-over is set before Run, so the first read already has a destination.
    c->SetHandOver(Out());
    c->Run();
    channels_.push_back(std::move(c));
  }
  return std::nullopt;
}

// Channels are moved out under the lock and stopped outside it, so the driver lock is not held
// while each channel waits for its running query; a later Start adds fresh channels.
void MsSqlDriver::Stop() {
  std::vector<std::unique_ptr<MsSqlChannel>> chans;
  {
    std::lock_guard lk(mu_);
    chans.swap(channels_);
  }
  for (auto& c : chans) c->Stop();
}

// Both names create the same driver; each channel's Protocol field picks the client.
void Register() {
  auto create = [] { return std::make_shared<MsSqlDriver>(); };
  Add("MsSql", create);
  Add("MySql", create);
}

}  // namespace left::inputs::mssql
