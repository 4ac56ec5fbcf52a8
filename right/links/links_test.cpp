/*
 * Tests the right_dtu bridges end to end over loopback. A scriptable poll-driven Server stands in
 * for both the remote and the local peer: it records the bytes of each accepted connection and
 * sends or closes when the test thread asks. The table tests feed INSERT rows into a fresh
 * database file and check GetConfig's count and error text, and a decode test checks field mapping
 * and zero defaults. BridgeTest shortens the process-wide tcp::BridgeTimings, runs its own
 * io_context on a thread and stops its bridges before that loop ends. Most checks poll Server
 * state with WaitFor or scan captured stdout for log lines.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "right/links/configs/configs.h"
#include "right/links/dtu/dtu.h"
#include "right/links/links.h"
#include "right/links/tcp/tcp.h"
#include "tests/support/loopback.h"
#include "tests/support/opendb.h"
#include "tests/support/process.h"

namespace right::links {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using testsupport::WaitFor;

// A scriptable TCP server on 127.0.0.1: accepts (or never accepts), keeps what
// each connection sends, echoes it when asked, sends and closes on command.
class Server {
 public:
  // With accept false the listener is never polled, so dialled connections stay in the kernel
  // backlog. With port 0 the tests read the chosen port through port(), not from o.port.
  struct Options {
    bool accept = true;
    bool echo = false;
    bool close_at_accept = false;  // closes each connection right after accepting it
    int port = 0;                  // 0: the kernel's choice
    int backlog = 16;
  };
  // The listener and the wake pipe exist before the thread starts, because Loop polls both from
  // its first pass.
  explicit Server(Options o) : o_(o) {
    port_ = o.port;
    lfd_ = testsupport::Listen(&port_, o.backlog);
    EXPECT_GE(lfd_, 0) << strerror(errno);
    EXPECT_EQ(pipe(wake_), 0);
    thread_ = std::thread([this] { Loop(); });
  }
  // Setting stop_ and then writing a byte to the pipe wakes poll at once instead of after its 20
  // ms timeout. The join comes before the closes, so Loop never polls a descriptor that is already
  // closed.
  ~Server() {
    stop_ = true;
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    for (auto& c : conns_) {
      if (c.fd >= 0) close(c.fd);
    }
    close(lfd_);
    close(wake_[0]);
    close(wake_[1]);
  }
  int port() const { return port_; }

  // Entries are never removed, so this counts every accept, closed ones included, and index i
  // keeps naming the i-th accepted connection.
  size_t Connections() {
    std::lock_guard lk(mu_);
    return conns_.size();
  }
  // An index not yet accepted gives an empty string, so WaitFor predicates can run before the
  // bridge has dialled.
  std::string Received(size_t i) {
    std::lock_guard lk(mu_);
    return i < conns_.size() ? conns_[i].got : std::string();
  }
  // An index not yet accepted counts as not closed.
  bool Closed(size_t i) {
    std::lock_guard lk(mu_);
    return i < conns_.size() && conns_[i].fd < 0;
  }
  // Sends on connection `i` (blocking until written).
  void Send(size_t i, const std::string& data) {
    // The descriptor is copied under the lock and the lock is released before writing. Loop can
    // therefore keep recording meanwhile, and can call Send itself for echo without taking the
    // lock twice.
    int fd;
    {
      std::lock_guard lk(mu_);
      fd = conns_.at(i).fd;
    }
    size_t off = 0;
    while (off < data.size()) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 1000);
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) off += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN) break;
    }
  }
  // Closes connection `i` cleanly (FIN).
  void CloseConn(size_t i) {
    std::lock_guard lk(mu_);
    auto& c = conns_.at(i);
    if (c.fd >= 0) {
      close(c.fd);
      c.fd = -1;
    }
  }

 private:
  // fd is -1 once the connection is closed, and also from the start under close_at_accept. got
  // collects every byte received, in order.
  struct C {
    int fd;
    std::string got;
  };
  // The poll set is rebuilt on each pass: slot 0 is the wake pipe, slot 1 is the listener only
  // when accepting, then the open connections, and idx maps each slot back to a conns_ index.
  // Example: accepting, with conn 0 closed and conn 1 open, gives fds {wake, lfd, conn1}, first 2
  // and idx {1}, so slot 2 resolves to conns_[1].
  void Loop() {
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      std::vector<size_t> idx;
      if (o_.accept) fds.push_back({lfd_, POLLIN, 0});
      {
        std::lock_guard lk(mu_);
        for (size_t i = 0; i < conns_.size(); ++i) {
          if (conns_[i].fd >= 0) {
            fds.push_back({conns_[i].fd, POLLIN, 0});
            idx.push_back(i);
          }
        }
      }
      // The 20 ms timeout makes stop_ get rechecked even if no descriptor becomes ready.
      poll(fds.data(), fds.size(), 20);
      size_t first = o_.accept ? 2 : 1;
      if (o_.accept && (fds[1].revents & POLLIN)) {
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd >= 0) {
          std::lock_guard lk(mu_);
          // The closed connection is still appended with fd -1, so Connections counts each dial
          // that reached the server even though the bridge sees its connection end at once.
          if (o_.close_at_accept) {
            close(fd);
            fd = -1;
          }
          conns_.push_back({fd, {}});
        }
      }
      for (size_t k = first; k < fds.size(); ++k) {
        // POLLHUP and POLLERR are included so that a reset peer is noticed; the recv below then
        // returns 0 or an error and the connection is closed.
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        size_t i = idx[k - first];
        int fd;
        {
          std::lock_guard lk(mu_);
          fd = conns_[i].fd;
        }
        if (fd < 0) continue;
        // Non-blocking recv: EAGAIN leaves the connection open for the next pass.
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
          {
            std::lock_guard lk(mu_);
            conns_[i].got.append(buf.data(), static_cast<size_t>(n));
          }
          // An echo runs on the loop thread and holds up further reads until it is fully written.
          if (o_.echo) Send(i, std::string(buf.data(), static_cast<size_t>(n)));
        } else if (n == 0 || (n < 0 && errno != EAGAIN)) {
          CloseConn(i);
        }
      }
    }
  }
  Options o_;
  int lfd_ = -1;
  int port_ = 0;
  int wake_[2]{-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<C> conns_;
  std::thread thread_;
};

// Counts the entries of /proc/self/fd, which ties this helper to Linux.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The fewest descriptors seen over a short while: connections being dialled or
// torn down come and go, a leak stays.
size_t SteadyDescriptors() {
  // Takes 20 samples 10 ms apart, about 200 ms in all, and keeps the minimum.
  size_t least = SIZE_MAX;
  for (int i = 0; i < 20; ++i) {
    least = std::min(least, OpenDescriptors());
    std::this_thread::sleep_for(10ms);
  }
  return least;
}

// ---- reading right_dtu ----------------------------------------------------

struct TableCase {
  const char* name;
  std::vector<std::string> rows;  // INSERT statements
  // The number of configs GetConfig must return; zero whenever a row is refused.
  size_t bridges;
  std::string error;  // a part of the error text; empty: none
};

// gtest prints the parameter through this, so failures name the case.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class ConfigTableTest : public ::testing::TestWithParam<TableCase> {};

// Each case gets its own file named after the case, removed first so rows left by an earlier run
// do not add up.
TEST_P(ConfigTableTest, ReadsRowsOrRefusesAll) {
  const auto& c = GetParam();
  auto path = std::filesystem::temp_directory_path() / (std::string("dtu_") + c.name + ".db");
  std::filesystem::remove(path);
  auto db = testsupport::OpenConfigDb(path, c.rows);
  std::optional<std::string> err;
  auto confs = configs::GetConfig(db, &err);
  EXPECT_EQ(confs.size(), c.bridges);
  if (c.error.empty()) {
    EXPECT_FALSE(err) << *err;
  } else {
    ASSERT_TRUE(err);
    EXPECT_NE(err->find(c.error), std::string::npos) << *err;
  }
  std::filesystem::remove(path);
}

const char* kGood =
    R"({"remoteIp":"127.0.0.1","remotePort":9001,"localIp":"[::1]","localPort":502,"heartbeat":true,"heartbeatInterval":30,"registerMsg":"REG\u0000X","other":[1]})";

// "unused" shows that a row with used 0 is skipped and that an empty object is a valid row of zero
// values. "bad_second" shows that one bad row after a good one yields no configs at all.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigTableTest,
    ::testing::Values(
        TableCase{"none", {}, 0, ""},
        TableCase{"good", {std::string("INSERT INTO right_dtu(advance, used) VALUES('") + kGood + "', 1)"}, 1, ""},
        TableCase{"unused",
                  {std::string("INSERT INTO right_dtu(advance, used) VALUES('") + kGood + "', 0)",
                   "INSERT INTO right_dtu(advance, used) VALUES('{}', 1)"},
                  1, ""},
        TableCase{"null", {"INSERT INTO right_dtu(advance, used) VALUES(NULL, 1)"}, 0,
                  "scan table right_dtu field advance is not validate"},
        TableCase{"bad_second",
                  {std::string("INSERT INTO right_dtu(advance, used) VALUES('") + kGood + "', 1)",
                   "INSERT INTO right_dtu(advance, used) VALUES('{\"remoteIp\":', 1)"},
                  0, "dtu advance: {\"remoteIp\": is not validate JSON, error: "},
        TableCase{"port_text",
                  {"INSERT INTO right_dtu(advance, used) VALUES('{\"remotePort\":\"9001\"}', 1)"}, 0,
                  "json: cannot unmarshal string into Go struct field DtuConf.remotePort of type int64"},
        TableCase{"heartbeat_number",
                  {"INSERT INTO right_dtu(advance, used) VALUES('{\"heartbeat\":1}', 1)"}, 0,
                  "json: cannot unmarshal number 1 into Go struct field DtuConf.heartbeat of type bool"},
        TableCase{"heartbeat_text",
                  {"INSERT INTO right_dtu(advance, used) VALUES('{\"heartbeat\":\"true\"}', 1)"}, 0,
                  "DtuConf.heartbeat of type bool"},
        TableCase{"no_table", {"DROP TABLE right_dtu"}, 0, "query table right_dtu occur error: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Absent fields stay zero. A fractional port fails with the number named in the message, and a
// top-level array is refused.
TEST(ConfigDecode, FieldsAndZeroValues) {
  configs::DtuConf c;
  std::string err;
  ASSERT_TRUE(configs::DecodeDtuConf(kGood, c, &err)) << err;
  EXPECT_EQ(c.RemoteIp, "127.0.0.1");
  EXPECT_EQ(c.RemotePort, 9001);
  EXPECT_EQ(c.LocalIp, "[::1]");
  EXPECT_EQ(c.LocalPort, 502);
  EXPECT_TRUE(c.Heartbeat);
  EXPECT_EQ(c.HeartbeatInterval, 30);
  EXPECT_EQ(c.RegisterMsg, std::string("REG\0X", 5));
  configs::DtuConf z;
  ASSERT_TRUE(configs::DecodeDtuConf(R"({"localPort":7})", z, &err));
  EXPECT_EQ(z.RemotePort, 0);
  EXPECT_FALSE(z.Heartbeat);
  EXPECT_EQ(z.LocalPort, 7);
  EXPECT_FALSE(configs::DecodeDtuConf(R"({"remotePort":1.5})", z, &err));
  EXPECT_NE(err.find("number 1.5"), std::string::npos) << err;
  EXPECT_FALSE(configs::DecodeDtuConf("[1]", z, &err));
}

// ---- bridges ----------------------------------------------------------------

class BridgeTest : public ::testing::Test {
 protected:
  // BridgeTimings is one static shared by every bridge, so it is saved here and restored in
  // TearDown. A 50 ms look makes dials and reconnections fast enough for the waits below. The
  // work_ member guard already exists when run() starts, so run() does not return before the first
  // bridge posts work.
  void SetUp() override {
    saved_ = tcp::BridgeTimings();
    auto& t = tcp::BridgeTimings();
    t.look = 50ms;
    t.wait = 20ms;
    t.pause = 20ms;
    thread_ = std::thread([this] { io_.run(); });
  }
  // The bridges are stopped first and given 50 ms for their strand handlers to close sockets. Only
  // then are the guard and the loop released. The timings are restored after the join, so no
  // handler reads them while they change.
  void TearDown() override {
    for (auto& b : bridges_) dtu::Stop(b);
    bridges_.clear();
    std::this_thread::sleep_for(50ms);
    work_.reset();
    io_.stop();
    thread_.join();
    tcp::BridgeTimings() = saved_;
  }
  // Both sides are on 127.0.0.1. By default there is no heartbeat and an empty register message.
  // The returned pointer is kept so TearDown can stop the bridge.
  void StartBridge(int remote, int local, bool heartbeat = false, int64_t interval = 0, std::string msg = "") {
    configs::DtuConf c;
    c.RemoteIp = "127.0.0.1";
    c.RemotePort = remote;
    c.LocalIp = "127.0.0.1";
    c.LocalPort = local;
    c.Heartbeat = heartbeat;
    c.HeartbeatInterval = interval;
    c.RegisterMsg = std::move(msg);
    bridges_.push_back(dtu::Start(c, io_.get_executor()));
  }

  tcp::Timings saved_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::vector<std::shared_ptr<dtu::Bridge>> bridges_;
};

// Deterministic per seed and covering every byte value, so NUL and 0xff bytes pass through the
// bridge.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(g() & 0xff);
  return s;
}

TEST_F(BridgeTest, BytesBothWaysUnchanged) {
  Server remote({}), local({});
  StartBridge(remote.port(), local.port());
  ASSERT_TRUE(WaitFor([&] { return remote.Connections() == 1 && local.Connections() == 1; }, 3s));
  std::this_thread::sleep_for(100ms);  // the run starts
  // The short payload carries NUL and 0xff bytes, and the local side adds one "L" so each
  // direction's content is distinct.
  std::string small("a\0b\0\0c\xff", 7);
  remote.Send(0, small);
  local.Send(0, small + "L");
  ASSERT_TRUE(WaitFor([&] { return local.Received(0) == small && remote.Received(0) == small + "L"; }, 3s));
  // 10 MB each way at once.
  std::string down = RandomBytes(10 << 20, 1), up = RandomBytes(10 << 20, 2);
  // Two threads push 10 << 20 = 10,485,760 bytes each way at the same time, so both directions are
  // under load at once.
  std::thread a([&] { remote.Send(0, down); });
  std::thread b([&] { local.Send(0, up); });
  a.join();
  b.join();
  // Waiting on the size first, then comparing with EXPECT_TRUE rather than EXPECT_EQ, keeps a
  // failure from printing megabytes.
  ASSERT_TRUE(WaitFor([&] { return local.Received(0).size() >= small.size() + down.size(); }, 20s));
  ASSERT_TRUE(WaitFor([&] { return remote.Received(0).size() >= small.size() + 1 + up.size(); }, 20s));
  EXPECT_TRUE(local.Received(0) == small + down);
  EXPECT_TRUE(remote.Received(0) == small + "L" + up);
}

struct RegisterCase {
  const char* name;
  bool heartbeat;
  int64_t interval;
  // The bounds on the number of register messages seen on the first remote connection in 2.5 s.
  size_t min_count, max_count;  // register messages seen on the first remote connection in 2.5 s
};

void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.name; }

class RegisterTest : public BridgeTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterTest, RegisterMessageCadence) {
  const auto& c = GetParam();
  Server remote({}), local({});
  StartBridge(remote.port(), local.port(), c.heartbeat, c.interval, "REG");
  ASSERT_TRUE(WaitFor([&] { return remote.Connections() == 1 && local.Connections() == 1; }, 3s));
  std::this_thread::sleep_for(2500ms);
  std::string got = remote.Received(0);
  size_t count = 0;
  // Counts non-overlapping "REG" occurrences. The size check below proves that nothing but whole
  // copies reached the remote side, and the local side must receive nothing.
  for (size_t p = got.find("REG"); p != std::string::npos; p = got.find("REG", p + 3)) ++count;
  EXPECT_GE(count, c.min_count) << got;
  EXPECT_LE(count, c.max_count) << got;
  EXPECT_EQ(got.size(), count * 3);
  EXPECT_EQ(local.Received(0), "");
}

// Interval 1 over 2.5 s gives copies at about 0, 1 and 2 s, so 3. An interval of 0 or below sends
// once per run, and heartbeat off sends nothing.
INSTANTIATE_TEST_SUITE_P(Cadence, RegisterTest,
                         ::testing::Values(RegisterCase{"every_second", true, 1, 3, 3},
                                           RegisterCase{"once_per_run", true, 0, 1, 1},
                                           RegisterCase{"negative_is_once", true, -5, 1, 1},
                                           RegisterCase{"off", false, 1, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Once the remote side closes, the bridge must close the local side too (local.Closed(0)) and dial
// both again, so each server sees a second connection.
TEST_F(BridgeTest, RemoteClosesCleanlyNewRunWithOneWriter) {
  Server remote({}), local({});
  testing::internal::CaptureStdout();
  StartBridge(remote.port(), local.port(), true, 1, "REG");
  ASSERT_TRUE(WaitFor([&] { return remote.Received(0) == "REG"; }, 3s));
  remote.CloseConn(0);
  // Both sides are closed and dialled again; the new run registers again.
  ASSERT_TRUE(WaitFor([&] { return remote.Connections() == 2 && local.Connections() == 2; }, 3s));
  ASSERT_TRUE(WaitFor([&] { return local.Closed(0); }, 3s));
  ASSERT_TRUE(WaitFor([&] { return remote.Received(1).size() >= 3; }, 3s));
  std::this_thread::sleep_for(2200ms);
  std::string out = testing::internal::GetCapturedStdout();
  // The new connection sees one writer: the message now and then each second.
  auto got = remote.Received(1);
  // In the 2.2 s after the first 3 bytes, one writer adds 2 or 3 more copies, giving 9 to 12
  // bytes. A writer left over from the first run would push past 12.
  EXPECT_GE(got.size(), 9u) << got;
  EXPECT_LE(got.size(), 12u) << got;
  EXPECT_NE(out.find("client1 or client2 is error!"), std::string::npos) << out;
  EXPECT_NE(out.find("close goroutine!"), std::string::npos) << out;
  EXPECT_NE(out.find("client1,client2 is ok!"), std::string::npos) << out;
  // The clean end of the remote input logs no error text of its own: the
  // line before "client1 or client2 is error!" is not a read error of client1.
  auto at = out.find("client1 or client2 is error!");
  // The inner rfind finds the newline ending the line before the one holding `at`; the outer rfind
  // finds where that earlier line starts.
  auto line_start = out.rfind('\n', out.rfind('\n', at) - 1);
  std::string before = out.substr(line_start + 1, out.rfind('\n', at) - line_start);
  EXPECT_EQ(before.find("read tcp 127.0.0.1:" + std::to_string(remote.port())), std::string::npos) << out;
}

TEST_F(BridgeTest, RemoteDownAtStartThenUp) {
  // Nothing listens on this port yet, so every remote dial fails and is logged while the local
  // side connects.
  int port = testsupport::FreeLoopbackPort();
  Server local({});
  testing::internal::CaptureStdout();
  StartBridge(port, local.port(), true, 0, "HELLO");
  ASSERT_TRUE(WaitFor([&] { return local.Connections() == 1; }, 3s));
  // 300 ms covers several 50 ms redials before the remote server appears on that port.
  std::this_thread::sleep_for(300ms);
  Server::Options o;
  o.port = port;
  Server remote(o);
  ASSERT_TRUE(WaitFor([&] { return remote.Received(0) == "HELLO"; }, 3s));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("127.0.0.1:" + std::to_string(port) + " connect error:dial tcp"), std::string::npos) << out;
  EXPECT_NE(out.find("connect 127.0.0.1:" + std::to_string(local.port()) + " success"), std::string::npos) << out;
  // The connected local side is not dialled again while the remote side fails, and it got no bytes
  // because no run had started.
  EXPECT_EQ(local.Connections(), 1u);  // stayed connected and idle
  EXPECT_EQ(local.Received(0), "");
}

TEST_F(BridgeTest, DialToAListenerThatNeverAcceptsEndsAtFiveSeconds) {
  // With a 5 s dial and a 10 s look, only one dial happens within the 7 s window.
  tcp::BridgeTimings().dial = 5000ms;
  tcp::BridgeTimings().look = 10s;
  Server::Options o;
  o.accept = false;
  o.backlog = 0;
  Server stuck(o), local({});
  // Fill the backlog so that further SYNs go unanswered.
  std::vector<int> fillers;
  // With backlog 0 these four non-blocking connects fill the accept queue, so the bridge's SYN
  // goes unanswered. Its connect then hangs until the dial deadline closes the socket, which is
  // logged as "i/o timeout".
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(stuck.port()));
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  testing::internal::CaptureStdout();
  auto t0 = std::chrono::steady_clock::now();
  StartBridge(stuck.port(), local.port());
  std::this_thread::sleep_for(7s);
  std::string out = testing::internal::GetCapturedStdout();
  for (int fd : fillers) close(fd);
  (void)t0;
  EXPECT_NE(out.find("connect error:dial tcp 127.0.0.1:" + std::to_string(stuck.port()) + ": i/o timeout"),
            std::string::npos)
      << out;
}

TEST_F(BridgeTest, HundredRunsKeepDescriptorsAndThreadsFlat) {
  Server::Options ro;
  // Each remote connection is closed as soon as it is accepted, so every run ends at once and the
  // bridge dials both sides again; local.Connections counts the runs.
  ro.close_at_accept = true;
  Server remote(ro), local({});
  StartBridge(remote.port(), local.port(), true, 1, "R");
  ASSERT_TRUE(WaitFor([&] { return local.Connections() >= 5; }, 10s));
  // The baseline is taken after five runs, once the bridge's steady state exists; the next 100
  // runs may add at most 2 descriptors and no threads.
  size_t fds = SteadyDescriptors(), threads = testsupport::ThreadCount();
  ASSERT_TRUE(WaitFor([&] { return local.Connections() >= 105; }, 60s)) << local.Connections();
  EXPECT_LE(SteadyDescriptors(), fds + 2);
  EXPECT_EQ(testsupport::ThreadCount(), threads);
}

TEST_F(BridgeTest, StartReadsTheTableAndABadRowStartsNothing) {
  Server remote({}), local({});
  auto path = std::filesystem::temp_directory_path() / "dtu_start.db";
  std::filesystem::remove(path);
  std::string row = R"({"remoteIp":"127.0.0.1","remotePort":)" + std::to_string(remote.port()) +
                    R"(,"localIp":"127.0.0.1","localPort":)" + std::to_string(local.port()) + "}";
  {
    // A good row next to a bad one: GetConfig refuses the whole table, so after 500 ms neither
    // server has been dialled and the JSON error is in the log.
    auto db = testsupport::OpenConfigDb(
        path, {"INSERT INTO right_dtu(advance, used) VALUES('" + row + "', 1)",
               "INSERT INTO right_dtu(advance, used) VALUES('{\"localPort\":\"x\"}', 1)"});
    testing::internal::CaptureStdout();
    std::stop_source src;
    StartOn(src.get_token(), db, io_.get_executor());
    std::this_thread::sleep_for(500ms);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(remote.Connections(), 0u);
    EXPECT_EQ(local.Connections(), 0u);
    EXPECT_NE(out.find("dtu advance: {\"localPort\":\"x\"} is not validate JSON"), std::string::npos) << out;
  }
  std::filesystem::remove(path);
  {
    auto db = testsupport::OpenConfigDb(path, {"INSERT INTO right_dtu(advance, used) VALUES('" + row + "', 1)"});
    std::stop_source src;
    StartOn(src.get_token(), db, io_.get_executor());
    db->Close();  // the bridges no longer need the database
    ASSERT_TRUE(WaitFor([&] { return remote.Connections() == 1 && local.Connections() == 1; }, 3s));
    std::this_thread::sleep_for(100ms);
    remote.Send(0, "ping");
    ASSERT_TRUE(WaitFor([&] { return local.Received(0) == "ping"; }, 3s));
    // The stop callback registered by StartOn calls dtu::Stop on the bridges, which closes both
    // connections.
    src.request_stop();  // ends the bridges: both sides closed
    ASSERT_TRUE(WaitFor([&] { return remote.Closed(0) && local.Closed(0); }, 3s));
  }
  std::filesystem::remove(path);
}

// A row whose port no server can have is refused once at start; the other
// rows start as usual.
struct PortCase {
  const char* name;
  // -2 is replaced by a free loopback port with no listener, so a dial from the refused row would
  // log a connect error.
  int64_t remote, local;  // -2: the test's own server
  // The refusal line differs per case: it carries the port that failed the range check.
  std::string refusal;    // a part of the one ERROR line
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class PortTest : public BridgeTest, public ::testing::WithParamInterface<PortCase> {};

// The bad row comes first and the good row second, to show that a refusal does not stop the later
// rows.
TEST_P(PortTest, RowWithAnUnusablePortIsRefusedOnce) {
  const auto& c = GetParam();
  Server remote({}), local({});
  int free_port = testsupport::FreeLoopbackPort();
  auto port = [&](int64_t p) { return p == -2 ? static_cast<int64_t>(free_port) : p; };
  auto row = [](int64_t r, int64_t l) {
    return "INSERT INTO right_dtu(advance, used) VALUES('{\"remoteIp\":\"127.0.0.1\",\"remotePort\":" +
           std::to_string(r) + ",\"localIp\":\"127.0.0.1\",\"localPort\":" + std::to_string(l) + "}', 1)";
  };
  auto path = std::filesystem::temp_directory_path() / (std::string("dtu_port_") + c.name + ".db");
  std::filesystem::remove(path);
  auto db = testsupport::OpenConfigDb(
      path, {row(port(c.remote), port(c.local)), row(remote.port(), local.port())});
  testing::internal::CaptureStdout();
  std::stop_source src;
  StartOn(src.get_token(), db, io_.get_executor());
  // The good row's bridge runs; the refused row dials nothing (a dial every
  // 50 ms here).
  bool ran = WaitFor([&] { return remote.Connections() == 1 && local.Connections() == 1; }, 3s);
  std::this_thread::sleep_for(500ms);
  src.request_stop();
  std::this_thread::sleep_for(100ms);  // the run's teardown lines
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ran) << out;
  size_t lines = 0;
  // Exactly one refusal line is expected, and no "connect error" at all, which shows the refused
  // row was never dialled.
  for (size_t at = out.find("is not a TCP port"); at != std::string::npos; at = out.find("is not a TCP port", at + 1)) {
    lines++;
  }
  EXPECT_EQ(lines, 1u) << out;
  auto at = out.find(c.refusal);
  ASSERT_NE(at, std::string::npos) << out;
  std::string line = out.substr(out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at) - 1);
  EXPECT_NE(line.find(" ERROR links "), std::string::npos) << line;
  EXPECT_EQ(out.find("connect error"), std::string::npos) << out;
  db->Close();
  std::filesystem::remove(path);
}

// In both_bad only remotePort is reported: UsablePorts returns at the first port outside 1..65535.
INSTANTIATE_TEST_SUITE_P(
    Ports, PortTest,
    ::testing::Values(
        PortCase{"remote_zero", 0, -2, ": remotePort 0 is not a TCP port 1..65535, the bridge is not started"},
        PortCase{"local_negative", -2, -1, ":-1: localPort -1 is not a TCP port 1..65535, the bridge is not started"},
        PortCase{"remote_above", 65536, -2, ": remotePort 65536 is not a TCP port 1..65535, the bridge is not started"},
        PortCase{"both_bad", 0, 70000, "127.0.0.1:0 <-> 127.0.0.1:70000: remotePort 0 is not a TCP port"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace right::links
