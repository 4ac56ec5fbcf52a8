/*
 * Writes tag values to a Redis-protocol time-series server through libhiredis, which is loaded on
 * first dial. Start copies the row, collects the URL's secrets for masking, reads the timeouts and
 * hands over to buildCrontab. connect and Dial parse the URL, connect, set the command timeout,
 * then send AUTH and SELECT. commitRecords groups a batch by device into TSADD commands, and tsadd
 * sends each one under `conn_mu_`. Any failure clears `connStatus_`, and checkStatus then drops
 * the connection and dials again.
 */
#include "right/outputs/rdb/pelloqStorage/pelloqStorage.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "leftcache/leftcache.h"
#include "logger/logger.h"
#include "right/outputs/rdb/configs/configs.h"
#include "utils/lazylib.h"
#include "utils/mask.h"
#include "utils/strings.h"

namespace right::outputs::rdb::pelloqStorage {
namespace {

// libhiredis is opened by the first connection: a gateway without a "pelloq"
// storage never maps it. These pointers stand in for the library's functions.
decltype(&::redisConnectWithTimeout) p_redisConnectWithTimeout = nullptr;
decltype(&::redisSetTimeout) p_redisSetTimeout = nullptr;
decltype(&::redisFree) p_redisFree = nullptr;
decltype(&::redisCommandArgv) p_redisCommandArgv = nullptr;
decltype(&::freeReplyObject) p_freeReplyObject = nullptr;

// The static LazyLib is built once, on the first call, and fills the five function pointers. Every
// later call sees the same outcome: nullptr when loaded, otherwise the load error.
const std::string* OpenLib() {
  static const utils::LazyLib lib("libhiredis.so.0.14", {
                                                            {"redisConnectWithTimeout", &p_redisConnectWithTimeout},
                                                            {"redisSetTimeout", &p_redisSetTimeout},
                                                            {"redisFree", &p_redisFree},
                                                            {"redisCommandArgv", &p_redisCommandArgv},
                                                            {"freeReplyObject", &p_freeReplyObject},
                                                        });
  return lib.ok() ? nullptr : &lib.error();
}

struct ReplyFree {
  void operator()(redisReply* r) const {
    // A null reply, which is what a transport failure returns, has nothing to free.
    if (r) p_freeReplyObject(r);
  }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Example: 1.5 gives 1500000 µs, so tv_sec 1 and tv_usec 500000. Anything below a microsecond is
// truncated.
timeval ToTimeval(double seconds) {
  const auto us = static_cast<long long>(seconds * 1e6);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

// The argv entries point into `args`, which must outlive the call. Lengths are passed along, so
// values containing spaces or NUL bytes travel intact.
Reply Command(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return Reply(
      static_cast<redisReply*>(p_redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
}

// An error text for a reply that is not the status "OK".
std::string NotOk(redisContext* c, const Reply& r) {
  // With no reply the context's error text is used, or "connection lost" when that text is empty.
  if (!r) return c->errstr[0] ? c->errstr : "connection lost";
  if (r->type == REDIS_REPLY_ERROR) return std::string(r->str, r->len);
  if (r->type == REDIS_REPLY_STATUS && std::string(r->str, r->len) == "OK") return "";
  return "unexpected reply";
}

}  // namespace

// Never deleted; every PelloqManager passes this same lock in its Family.
rdb::CommitLock& CommitLock() {
  static auto* l = new rdb::CommitLock();
  return *l;
}

Error ParseRedisURL(const std::string& url, RedisURL& out) {
  out = RedisURL{};
  const size_t colon = url.find("://");
  const std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  // Without "://" the scheme is empty and fails at the next check, so "h:6379" is refused before
  // `colon` is used.
  if (scheme == "rediss")
    return std::string("redis: rediss:// needs TLS, which this gateway's Redis client does not support");
  if (scheme != "redis") return "redis: invalid URL scheme: " + scheme;
  std::string rest = url.substr(colon + 3);
  // Any query string or fragment is dropped.
  const size_t q = rest.find_first_of("?#");
  if (q != std::string::npos) rest = rest.substr(0, q);
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
  // The last '@' splits the userinfo from the host. In "u:p:w@h" the first ':' then splits user
  // "u" from password "p:w".
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // With no ':' the whole userinfo is the user and the password stays empty, so Dial sends no
    // AUTH.
    const size_t c = userinfo.find(':');
    if (!utils::PercentDecode(userinfo.substr(0, c), out.user) ||
        (c != std::string::npos && !utils::PercentDecode(userinfo.substr(c + 1), out.password)))
      return std::string("redis: invalid escape in the URL's user information");
  }
  std::string host = authority, port;
  // A bracketed host keeps its colons: "[::1]:6380" gives host "::1" and port "6380". Otherwise
  // the last ':' splits off the port.
  if (!authority.empty() && authority[0] == '[') {
    const size_t end = authority.find(']');
    if (end == std::string::npos) return std::string("redis: invalid host in the URL");
    host = authority.substr(1, end - 1);
    if (end + 1 < authority.size() && authority[end + 1] == ':') port = authority.substr(end + 2);
  } else if (const size_t c = authority.rfind(':'); c != std::string::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // An empty host or port keeps the defaults, "localhost" and 6379.
  if (!host.empty()) out.host = host;
  if (!port.empty()) {
    char* end = nullptr;
    // "x" leaves `end` on a character and "0" is below the range, so both are refused.
    const long p = std::strtol(port.c_str(), &end, 10);
    // not quoted: with a "/" in an unencoded password this is part of it
    if (*end || p <= 0 || p > 65535) return std::string("redis: invalid port in the URL");
    out.port = static_cast<int>(p);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!path.empty()) {
    char* end = nullptr;
    const long d = std::strtol(path.c_str(), &end, 10);
    if (*end || d < 0 || d > 1 << 20) return std::string("redis: invalid database number in the URL");
    out.db = static_cast<int>(d);
  }
  return {};
}

std::vector<std::string> GetStoragePoint(utils::sqldb::DB& db) {
  return configs::QueryTexts(db, "SELECT id from left_inputTag where deviceCode!='user' and deviceCode!='system'");
}

void PelloqManager::CtxFree::operator()(redisContext* c) const {
  if (c) p_redisFree(c);
}

PelloqManager::PelloqManager() : Storage("pelloq", Family{false, &CommitLock()}) {}

// Stop comes first, so no commit is running when the connection is freed under its lock.
PelloqManager::~PelloqManager() {
  Stop();
  std::lock_guard lk(conn_mu_);
  conn_.reset();
}

std::string PelloqManager::Mask(const std::string& text) const { return utils::MaskSecrets(text, secrets_); }

std::string PelloqManager::MaskedConnection() const {
  return utils::MaskConnection(utils::ConnForm::kUrl, storageInfo_.Connection);
}

std::vector<std::string> PelloqManager::ReadPoints(utils::sqldb::DB& db) {
  if (storageInfo_.SQL == "ALL") return GetStoragePoint(db);
  return Storage::ReadPoints(db);
}

Error PelloqManager::Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db, const infos::StorageConfig& cfg) {
  storageInfo_ = cfg;
  // Called only for the secrets it collects into `secrets_`; the masked text it returns is
  // dropped.
  utils::MaskConnection(utils::ConnForm::kUrl, cfg.Connection, &secrets_);
  if (!cfg.ConnectionJson.empty()) {
    // Parsing without exceptions: malformed JSON is not an object, so the defaults 5 and 30 stay.
    // A zero, negative or non-numeric value is ignored too.
    auto j = nlohmann::json::parse(cfg.ConnectionJson, nullptr, false);
    auto seconds = [&](const char* key, double& out) {
      if (j.is_object() && j.contains(key) && j[key].is_number() && j[key].get<double>() > 0)
        out = j[key].get<double>();
    };
    seconds("connectTimeout", connectTimeout_);
    seconds("commandTimeout", commandTimeout_);
  }
  return buildCrontab(ctx, db);
}

// Steps in order: library, URL, connect, command timeout, AUTH (two arguments when a user is
// given), SELECT (only for a database other than 0). Any failure returns before `out` is set, and
// `c` frees the context.
Error PelloqManager::Dial(Conn& out) {
  if (const std::string* why = OpenLib()) return "cannot open libhiredis: " + *why;
  RedisURL u;
  if (Error e = ParseRedisURL(storageInfo_.Connection, u)) return e;
  Conn c(p_redisConnectWithTimeout(u.host.c_str(), u.port, ToTimeval(connectTimeout_)));
  if (!c) return std::string("cannot allocate a Redis context");
  if (c->err) return std::string(c->errstr);
  if (p_redisSetTimeout(c.get(), ToTimeval(commandTimeout_)) != REDIS_OK) return std::string(c->errstr);
  if (!u.password.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    if (!u.user.empty()) auth.push_back(u.user);
    auth.push_back(u.password);
    Reply r = Command(c.get(), auth);
    if (std::string e = NotOk(c.get(), r); !e.empty()) return e;
  }
  if (u.db != 0) {
    Reply r = Command(c.get(), {"SELECT", std::to_string(u.db)});
    if (std::string e = NotOk(c.get(), r); !e.empty()) return e;
  }
  out = std::move(c);
  return {};
}

// Dialling happens outside `conn_mu_`. A failed dial leaves `conn_` and `connStatus_` as they
// were, and logs the error masked.
bool PelloqManager::connect() {
  Conn c;
  if (Error e = Dial(c)) {
    Log().Errorf("connect redis error:%s", Mask(*e));
    return false;
  }
  {
    std::lock_guard lk(conn_mu_);
    conn_ = std::move(c);
  }
  connStatus_ = true;
  Log().Info("pelloq connect success");
  return true;
}

// The old connection is dropped first, so a commit that arrives while the dial is running fails
// with "pelloq is not connected" rather than use it.
void PelloqManager::checkStatus() {
  if (connStatus_.load()) return;
  {
    std::lock_guard lk(conn_mu_);
    conn_.reset();
  }
  connect();
}

Error PelloqManager::tsadd(const std::vector<const char*>& argv, const std::vector<size_t>& lens) {
  // The lock is held for the whole round trip: one command at a time, and a reconnect waits for
  // it.
  std::lock_guard lk(conn_mu_);
  if (!conn_) {
    connStatus_ = false;
    return std::string("pelloq is not connected");
  }
  Reply r(static_cast<redisReply*>(p_redisCommandArgv(conn_.get(), static_cast<int>(argv.size()),
                                                      const_cast<const char**>(argv.data()), lens.data())));
  if (!r) {
    connStatus_ = false;
    return Mask(conn_->errstr[0] ? conn_->errstr : "connection lost");
  }
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      // Only the integer 1 is success; any other integer, error or reply type takes the storage
      // offline.
      if (r->integer == 1) return {};
      connStatus_ = false;
      return "return data is " + std::to_string(r->integer);
    case REDIS_REPLY_ERROR:
      connStatus_ = false;
      return Mask(std::string(r->str, r->len));
    default:
      connStatus_ = false;
      return "unexpected reply type " + std::to_string(r->type) + " to TSADD";
  }
}

// Example: A.t1 "1.5", B.t1 with quality 0, an unknown X, and A.t2 "x y". This gives TSADD A <ms>
// A.t1 1.5 A.t2 "x y", then TSADD B <ms> B.t1 none, and X is logged.
Error PelloqManager::commitRecords(const model::Records& batch) {
  // Groups by device, in the order each device first shows up: the argument
  // list of each command points into the batch, nothing is copied.
  struct Group {
    std::string device;
    std::vector<const char*> argv;
    std::vector<size_t> lens;
  };
  static const std::string kNone = "none";
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> index;
  Error unknown;
  model::TagModel tag;
  std::string err;
  for (const auto& r : batch) {
    if (!leftcache::structure::GetTagInfoFromTag(r.Id, tag, &err)) {
      // A tag the registry does not know is left out; the rest is sent.
      Log().Error(r.Id + " is not found");
      // Only the last unknown tag's error is kept. It is returned only when no group was formed;
      // otherwise it is dropped.
      unknown = err;
      continue;
    }
    auto [it, fresh] = index.try_emplace(tag.DeviceCode, groups.size());
    if (fresh) groups.push_back({tag.DeviceCode, {}, {}});
    auto& g = groups[it->second];
    // A reference to the record's value or to the static "none", so the pointer stays valid for
    // the whole batch.
    const std::string& v = r.Status == model::QUALITY_GOOD ? r.Val : kNone;
    g.argv.push_back(r.Id.data());
    g.lens.push_back(r.Id.size());
    g.argv.push_back(v.data());
    g.lens.push_back(v.size());
  }
  if (groups.empty()) return unknown;
  // One millisecond timestamp since the epoch, taken after grouping and shared by every command of
  // the batch.
  const std::string ms = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  static const std::string kTsadd = "TSADD";
  for (auto& g : groups) {
    // The prefix goes in front of each command only now, because `ms` is known only here. Its
    // pointers into `ms` and `g.device` stay valid until the loop ends.
    g.argv.insert(g.argv.begin(), {kTsadd.data(), g.device.data(), ms.data()});
    g.lens.insert(g.lens.begin(), {kTsadd.size(), g.device.size(), ms.size()});
    // The first failure returns, and the remaining devices are not sent.
    if (Error e = tsadd(g.argv, g.lens)) return e;
  }
  return {};
}

void Register() {
  // Each row of kind "pelloq" gets its own PelloqManager, while all of them share CommitLock.
  Add("pelloq", [] { return std::make_unique<PelloqManager>(); });
}

}  // namespace right::outputs::rdb::pelloqStorage
