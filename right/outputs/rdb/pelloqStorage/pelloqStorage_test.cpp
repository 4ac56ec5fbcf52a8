// The "pelloq" storage against a small RESP server standing in for the
// time-series store (it records commands and answers as scripted), and
// against a private redis-server for authentication and server errors.
#include "right/outputs/rdb/pelloqStorage/pelloqStorage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "right/outputs/rdb/testlog.h"
#include "tests/support/loopback.h"
#include "tests/support/opendb.h"
#include "tests/support/redis.h"
#include "utils/task.h"

namespace right::outputs::rdb::pelloqStorage {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::LogCapture;

// A RESP peer: every command is recorded; AUTH and SELECT get +OK, the others
// the scripted answer ("" for none at all), after `delay`.
class RespServer {
 public:
  // `lfd_` and `port_` are set before the accept thread starts.
  RespServer() {
    lfd_ = testsupport::Listen(&port_, 16);
    if (lfd_ < 0) throw std::runtime_error("resp server: cannot listen");
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // Order matters here. Shutting the listener makes accept4 fail so the accept thread ends.
  // Shutting each client socket makes recv return so Serve ends. Descriptors are closed only after
  // every thread is joined.
  ~RespServer() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    accept_.join();
    {
      std::lock_guard lk(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
  }
  int Port() const { return port_; }
  std::string Url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  void Answer(const std::string& a) {
    std::lock_guard lk(mu_);
    answer_ = a;
  }
  void Delay(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    delay_ = d;
  }
  std::vector<std::vector<std::string>> Commands(const std::string& name = "TSADD") {
    std::lock_guard lk(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : cmds_)
      if (!c.empty() && c[0] == name) out.push_back(c);
    return out;
  }
  int Connections() {
    std::lock_guard lk(mu_);
    return static_cast<int>(fds_.size());
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lk(mu_);
      // Checked under `mu_`, so a connection accepted during teardown is closed instead of served.
      if (stop_) {
        ::close(fd);
        return;
      }
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      std::vector<std::string> cmd;
      size_t used = 0;
      // Reads more until one whole command is buffered. Only the consumed bytes are erased, so
      // pipelined commands stay queued.
      while (!Parse(buf, cmd, used)) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      buf.erase(0, used);
      std::string answer;
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard lk(mu_);
        cmds_.push_back(cmd);
        // The answer and delay are read under `mu_`, so a change from the test applies from the
        // next command on. AUTH and SELECT are never delayed.
        answer = (cmd[0] == "AUTH" || cmd[0] == "SELECT") ? "+OK\r\n" : answer_;
        if (cmd[0] == "TSADD") delay = delay_;
      }
      if (delay.count()) std::this_thread::sleep_for(delay);
      // An empty script sends nothing, and the client waits out its command timeout.
      if (!answer.empty()) ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }
  // One array of bulk strings from the front of `b`.
  static bool Parse(const std::string& b, std::vector<std::string>& cmd, size_t& used) {
    cmd.clear();
    size_t p = 0;
    auto line = [&](std::string& out) {
      size_t e = b.find("\r\n", p);
      if (e == std::string::npos) return false;
      out = b.substr(p, e - p);
      p = e + 2;
      return true;
    };
    std::string l;
    if (!line(l) || l.empty() || l[0] != '*') return false;
    int n = std::stoi(l.substr(1));
    for (int i = 0; i < n; ++i) {
      if (!line(l) || l.empty() || l[0] != '$') return false;
      size_t len = std::stoul(l.substr(1));
      // The payload plus its CRLF must be buffered. If not, the call returns false and Serve reads
      // more.
      if (b.size() < p + len + 2) return false;
      cmd.push_back(b.substr(p, len));
      p += len + 2;
    }
    // Example: "*1\r\n$4\r\nPING\r\n" gives {"PING"} with `used` 14.
    used = p;
    return true;
  }

  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::vector<std::vector<std::string>> cmds_;
  // The integer reply 1, which the storage counts as success.
  std::string answer_ = ":1\r\n";
  std::chrono::milliseconds delay_{0};
};

TEST(RedisURL, Parsing) {
  struct Case {
    std::string url, host;
    int port;
    std::string user, password;
    int db;
  } cases[] = {
      {"redis://127.0.0.1:7000", "127.0.0.1", 7000, "", "", 0},
      {"redis://h", "h", 6379, "", "", 0},
      {"redis://", "localhost", 6379, "", "", 0},
      {"redis://:p%40w@h:1/3", "h", 1, "", "p@w", 3},
      {"redis://u:p:w@h/2/", "h", 6379, "u", "p:w", 2},
      {"redis://[::1]:6380", "::1", 6380, "", "", 0},
  };
  for (const auto& c : cases) {
    RedisURL u;
    ASSERT_FALSE(ParseRedisURL(c.url, u)) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.user, c.user) << c.url;
    EXPECT_EQ(u.password, c.password) << c.url;
    EXPECT_EQ(u.db, c.db) << c.url;
  }
  RedisURL u;
  for (const char* bad : {"rediss://h", "http://h", "h:6379", "redis://h:x", "redis://h/x", "redis://h:0"})
    EXPECT_TRUE(ParseRedisURL(bad, u)) << bad;
  EXPECT_NE(ParseRedisURL("rediss://h", u)->find("needs TLS"), std::string::npos);
}

class PelloqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::SetFatalLogPath(dir_ / "fatal.log");
    // The registry maps ids to devices A, B and C. "X.unknown" is a listed point the registry
    // lacks.
    for (const auto& [id, dev] : std::vector<std::pair<std::string, std::string>>{
             {"A.t1", "A"}, {"A.t2", "A"}, {"B.t1", "B"}, {"C.t1", "C"}})
      leftcache::structure::InsertTag({id, "drv", dev, model::AV});
    // "users", "mysystem" and "User" differ from "user" and "system", so the ALL query keeps them.
    cfgdb_ = testsupport::OpenConfigDb(
        dir_ / "c.db", {"INSERT INTO right_rdb_point VALUES ('A.t1','pelloq'),('A.t2','pelloq'),('B.t1','pelloq'),"
                        "('C.t1','pelloq'),('X.unknown','pelloq')",
                        "INSERT INTO left_inputTag(id,deviceCode,tagCode) VALUES ('u.1','user','1'),('s.1','system','1'),"
                        "('A.t1','A','t1'),('users.1','users','1'),('mysystem.1','mysystem','1'),('U.1','User','1')"});
  }
  void TearDown() override {
    for (auto& s : storages_) s->Stop();
    storages_.clear();
  }
  PelloqManager* Run(const std::string& url, infos::PatternType p = infos::Changed, const std::string& sql = "",
                     Error* err = nullptr) {
    infos::StorageConfig c;
    c.Name = "pelloq";
    c.Pattern = p;
    c.Connection = url;
    c.SQL = sql;
    c.ConnectionJson = json_;
    auto s = std::make_unique<PelloqManager>();
    Error e = s->Start(ctx_.get_token(), cfgdb_, c);
    // With `err` the caller checks the Start error itself; without it a Start error fails the
    // test.
    if (err)
      *err = e;
    else
      EXPECT_FALSE(e) << *e;
    if (e) return nullptr;
    // Start returns before the first connect: the tests look at its outcome
    EXPECT_TRUE(Eventually([&] { return !s->Connecting(); }, 10s));
    storages_.push_back(std::move(s));
    std::this_thread::sleep_for(50ms);
    return storages_.back().get();
  }

  testsupport::TempDir dir_;
  LogCapture log_;
  // One-second timeouts keep a silent server's failure within the 4 s SilentServerTimesOut allows.
  std::string json_ = R"({"connectTimeout":1,"commandTimeout":1})";
  std::shared_ptr<utils::sqldb::DB> cfgdb_;
  std::stop_source ctx_;
  std::vector<std::unique_ptr<PelloqManager>> storages_;
};

// Two devices, one timestamp; "none" for a quality other than Good; a tag
// the registry does not know is logged and left out, the rest is sent.
TEST_F(PelloqTest, OneCommandPerDevice) {
  RespServer srv;
  auto* s = Run(srv.Url());
  EXPECT_TRUE(s->Online());
  EXPECT_TRUE(log_.Has("pelloq connect success"));
  eventbus::PublishCOVRecords(model::MakeRecords({{"A.t1", model::QUALITY_GOOD, "1.5", 1},
                                                  {"B.t1", 0, "7", 1},
                                                  {"X.unknown", model::QUALITY_GOOD, "9", 1},
                                                  {"A.t2", model::QUALITY_GOOD, "x y", 1}}));
  // Two devices give two commands; X.unknown is logged and left out.
  ASSERT_TRUE(Eventually([&] { return srv.Commands().size() == 2; }, 3s)) << log_.Text();
  auto cmds = srv.Commands();
  EXPECT_EQ(cmds[0], (std::vector<std::string>{"TSADD", "A", cmds[0][2], "A.t1", "1.5", "A.t2", "x y"}));
  // B's command carries `cmds[0][2]`, which shows that both commands share one timestamp.
  EXPECT_EQ(cmds[1], (std::vector<std::string>{"TSADD", "B", cmds[0][2], "B.t1", "none"}));
  const long long ms = std::stoll(cmds[0][2]);
  const long long now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_LE(std::llabs(now - ms), 5000);
  EXPECT_TRUE(log_.Has("ERROR rdb") && log_.Has("X.unknown is not found")) << log_.Text();
  EXPECT_FALSE(log_.Has("execute commit occur error"));
  EXPECT_TRUE(s->Online());
}

TEST_F(PelloqTest, RepliesOtherThanOneTakeItOffline) {
  struct Case {
    std::string answer, log;
  } cases[] = {
      {":0\r\n", "execute commit occur error: return data is 0"},
      {"-ERR no such key\r\n", "execute commit occur error: ERR no such key"},
      {"$3\r\nabc\r\n", "execute commit occur error: unexpected reply type"},
  };
  for (const auto& c : cases) {
    RespServer srv;
    LogCapture log;
    srv.Answer(c.answer);
    auto* s = Run(srv.Url());
    eventbus::PublishCOVRecords(model::MakeRecords({{"A.t1", 192, "1", 1}, {"B.t1", 192, "2", 1}}));
    ASSERT_TRUE(log.WaitFor(c.log, 3s)) << log.Text();
    EXPECT_FALSE(s->Online());
    // Device A's command fails, so B's is never sent.
    EXPECT_EQ(srv.Commands().size(), 1u);  // the first failure ends the batch
    srv.Answer(":1\r\n");
    // The reconnect comes from the watchdog check, hence the wait of several seconds.
    ASSERT_TRUE(Eventually([&] { return s->Online(); }, 7s)) << log.Text();
    // the storage is online a moment before it says so
    EXPECT_TRUE(Eventually([&] { return log.Count("pelloq connect success") == 2u; }, 2s)) << log.Text();
    s->Stop();
  }
}

// A silent server: the command times out, the storage goes offline, and the
// commit lock is free again for the other "pelloq" storages.
TEST_F(PelloqTest, SilentServerTimesOut) {
  RespServer silent, good;
  silent.Answer("");
  auto* s = Run(silent.Url());
  Run(good.Url());
  const auto t0 = std::chrono::steady_clock::now();
  eventbus::PublishCOVRecords(model::MakeRecords({{"A.t1", 192, "1", 1}}));
  ASSERT_TRUE(log_.WaitFor("execute commit occur error: ", 5s)) << log_.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_FALSE(s->Online());
  // Both storages get the record. The good server's command arrives once the silent one's has
  // timed out.
  ASSERT_TRUE(Eventually([&] { return good.Commands().size() == 1; }, 3s));
  eventbus::PublishCOVRecords(model::MakeRecords({{"A.t1", 192, "2", 1}}));
  ASSERT_TRUE(Eventually([&] { return good.Commands().size() == 2; }, 3s)) << log_.Text();
}

TEST_F(PelloqTest, CollectBatchesWaitForAStalledServer) {
  RespServer srv;
  // Each TSADD stalls 2 s against a command timeout of 5 s, so nothing fails. The five queued
  // batches must arrive in the order they were published.
  srv.Delay(2000ms);
  json_ = R"({"connectTimeout":1,"commandTimeout":5})";
  Run(srv.Url(), infos::Collect);
  for (int i = 0; i < 5; ++i)
    eventbus::PublishCollectRecords(model::MakeRecords({{"A.t1", 192, std::to_string(i), 1}}));
  std::this_thread::sleep_for(500ms);
  srv.Delay(0ms);
  ASSERT_TRUE(Eventually([&] { return srv.Commands().size() >= 5; }, 10s)) << log_.Text();
  auto cmds = srv.Commands();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cmds[i][4], std::to_string(i));
}

TEST_F(PelloqTest, AllSelectionLeavesOutUserAndSystem) {
  auto points = GetStoragePoint(*cfgdb_);
  // Only "user" and "system" are left out, by exact comparison.
  EXPECT_EQ(points, (std::vector<std::string>{"A.t1", "users.1", "mysystem.1", "U.1"}));
  // lower case is no selection: the listed points
  RespServer srv;
  // Lower-case "all" is not the selection, so the listed points apply and they include B.t1.
  auto* s = Run(srv.Url(), infos::Changed, "all");
  ASSERT_NE(s, nullptr);
  eventbus::PublishCOVRecords(model::MakeRecords({{"B.t1", 192, "1", 1}}));
  ASSERT_TRUE(Eventually([&] { return srv.Commands().size() == 1; }, 3s));
  auto* all = Run(srv.Url(), infos::Changed, "ALL");
  ASSERT_NE(all, nullptr);
  eventbus::PublishCOVRecords(model::MakeRecords({{"B.t1", 192, "1", 1}, {"A.t1", 192, "2", 1}}));
  // The first storage sends B.t1 and A.t1 as two commands, and the "ALL" storage sends A.t1 only:
  // 1 + 2 + 1.
  ASSERT_TRUE(Eventually([&] { return srv.Commands().size() == 4; }, 3s));  // 2 + 1 (A.t1 only)
}

TEST_F(PelloqTest, RealRedisServer) {
  testsupport::Redis redis;
  // percent-escaped in the URL
  std::string pw;
  // Every byte that is not alphanumeric is percent-escaped, e.g. '@' becomes "%40".
  for (char c : redis.Password()) {
    char b[4];
    std::snprintf(b, sizeof b, "%%%02X", static_cast<unsigned char>(c));
    pw += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : std::string(b);
  }
  auto* s = Run("redis://:" + pw + "@127.0.0.1:" + std::to_string(redis.Port()) + "/2");
  ASSERT_TRUE(s->Online()) << log_.Text();
  // no TSADD on this server: a server error, offline, and reconnected
  eventbus::PublishCOVRecords(model::MakeRecords({{"A.t1", 192, "1", 1}}));
  // This server has no TSADD, so the server error takes the storage offline.
  ASSERT_TRUE(log_.WaitFor("execute commit occur error: ERR unknown command", 3s)) << log_.Text();
  EXPECT_FALSE(s->Online());
  ASSERT_TRUE(Eventually([&] { return log_.Count("pelloq connect success") == 2; }, 7s)) << log_.Text();
  // a wrong password: no connection, and the log shows no password
  auto* bad = Run("redis://:wrong-secret-pw@127.0.0.1:" + std::to_string(redis.Port()));
  EXPECT_FALSE(bad->Online());
  EXPECT_TRUE(log_.Has("connect redis error:"));
  // The connection text in the log shows the password as ***.
  EXPECT_TRUE(log_.Has("open remote database connection failed,DSN : redis://:***@127.0.0.1")) << log_.Text();
  EXPECT_FALSE(log_.Has("wrong-secret-pw"));
  EXPECT_FALSE(log_.Has(pw));
  // rediss:// is refused with a clear error
  auto* tls = Run("rediss://127.0.0.1:" + std::to_string(redis.Port()));
  EXPECT_FALSE(tls->Online());
  EXPECT_TRUE(log_.Has("connect redis error:redis: rediss:// needs TLS"));
}

}  // namespace
}  // namespace right::outputs::rdb::pelloqStorage
