/*
 * Tests the script API from the script side. Each case runs source text in a fresh interpreter
 * that has the host functions installed, then checks three things: the completion value as JSON
 * text, the writes caught by the shared write tap, and the log lines captured from stdout.
 * Loopback TCP and UDP sockets and a pty pair play the remote peers. The fixture opens a store
 * file in a temporary directory and empties the tap first, so each test counts only its own
 * writes.
 */
#include "left/handlers/js/hostapi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "left/handlers/js/testutil.h"
#include "leftcache/leftcache.h"
#include "tests/support/configdb.h"
#include "tests/support/loopback.h"
#include "tests/support/timescale.h"
#include "utils/platform.h"
#include "utils/task.h"

namespace left::handlers::js {
namespace {

using namespace std::chrono_literals;
using model::WriteItemList;
using utils::jsengine::Interpreter;
using utils::jsengine::Output;

// Reads the whole file as bytes. It is used to compare the store file's exact text and to count
// records in the fatal log.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class HostApiTest : public ::testing::Test {
 protected:
  // The store lives in this test's temporary directory. The 30 ms drain discards writes that
  // earlier tests left in the tap, which is a single shared object.
  void SetUp() override {
    auto [s, err] = cacheOpen(dir_ / "cache.json");
    ASSERT_FALSE(err);
    store_ = s;
    tap_.Drain(30ms);
  }
  // A fresh interpreter with the host functions.
  std::unique_ptr<Interpreter> Js() {
    // Uses the same limit mode that the handler's own runs use. The five-second limit keeps a
    // stuck script from hanging the test.
    auto js = std::make_unique<Interpreter>(utils::jsengine::Options{.timeLimit = 5000ms, .limitSinceHostCall = true});
    std::string err;
    // A default stop token never fires, so pauses and requests here run their full length.
    EXPECT_TRUE(InstallHostFunctions(*js, HostEnv{store_, {}}, &err)) << err;
    return js;
  }
  // Every call builds a new interpreter, so script globals never carry from one case to the next.
  // The store is shared, though, so a WriteStore in one case is visible to a ReadStore in a later
  // one.
  std::string Eval(const std::string& src) {
    auto r = Js()->Run(src, Output::Json);
    EXPECT_TRUE(r.ok) << src << ": " << r.error;
    return r.text;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<JSONStore> store_;
  testing::WriteTap& tap_ = testing::WriteTap::Get();
};

TEST_F(HostApiTest, TagsAndStoreTable) {
  // With six places kept, ReadFloat of "3.14159265" and of "314159265e-8" both give 3.141593.
  leftcache::cache::SetCacheParam(6, {});  // decimal texts kept to six places
  leftcache::cache::InsertCache({{"h.07", model::QUALITY_GOOD, "0.7", 0},
                                 {"h.pie", model::QUALITY_GOOD, "314159265e-8", 0},
                                 {"h.m2", model::QUALITY_GOOD, "-2", 0},
                                 {"h.true", model::QUALITY_GOOD, "true", 0},
                                 {"h.129", model::QUALITY_GOOD, "12.9", 0},
                                 {"h.m129", model::QUALITY_GOOD, "-12.9", 0},
                                 {"h.1e3", model::QUALITY_GOOD, "1e3", 0},
                                 {"h.pi", model::QUALITY_GOOD, "3.14159265", 0},
                                 {"h.abc", model::QUALITY_GOOD, "abc", 0},
                                 {"h.hex", model::QUALITY_GOOD, "0x10", 0},
                                 {"h.blank", model::QUALITY_GOOD, " 1", 0},
                                 {"h.bad", model::QUALITY_BAD, "1", 0}});
  // An empty `write` means no write may show up in the tap during the short drain.
  struct Case {
    const char* src;
    const char* result;  // JSON text of the completion value
    std::optional<WriteItemList> write;
  };
  // Order matters here. ReadStore('k') relies on the earlier WriteStore('k', 'v'). The DeleteStore
  // case then removes it. WriteStore('k', 5) gives false because the value is not a string.
  const std::vector<Case> cases = {
      {"ReadBit('h.07')", "false", {}},
      {"ReadBit('h.m2')", "true", {}},
      {"ReadBit('h.true')", "undefined", {}},
      {"ReadBit('h.bad')", "undefined", {}},
      {"ReadBit('h.none')", "undefined", {}},
      {"ReadBit(new String('h.m2'))", "undefined", {}},
      {"ReadInt('h.129')", "12", {}},
      {"ReadInt('h.m129')", "-12", {}},
      {"ReadInt('h.1e3')", "1000", {}},
      {"ReadInt('h.hex')", "undefined", {}},
      {"ReadInt('h.blank')", "undefined", {}},
      {"ReadFloat('h.pi')", "3.141593", {}},
      {"ReadFloat('h.pie')", "3.141593", {}},
      {"ReadFloat('h.abc')", "undefined", {}},
      {"ReadStatus('h.none')", "undefined", {}},
      {"ReadStatus('h.bad')", "false", {}},
      {"ReadStatus('h.07')", "true", {}},
      {"ReadStatus(1)", "undefined", {}},
      {"ReadString('h.abc')", "\"abc\"", {}},
      {"ReadString('h.bad')", "undefined", {}},
      {"WriteInt('w', 3.7)", "undefined", WriteItemList{{"w", "3"}}},
      {"WriteInt('w', -3.7)", "undefined", WriteItemList{{"w", "-3"}}},
      {"WriteInt('w', -0.5)", "undefined", WriteItemList{{"w", "0"}}},
      {"WriteInt('w', 1e21)", "undefined", WriteItemList{{"w", "1000000000000000000000"}}},
      {"WriteInt('w', NaN)", "undefined", {}},
      {"WriteInt('w', new Number(1))", "undefined", {}},
      {"WriteInt(new String('w'), 1)", "undefined", {}},
      {"WriteFloat('w', 3)", "undefined", WriteItemList{{"w", "3"}}},
      {"WriteFloat('w', 0.1)", "undefined", WriteItemList{{"w", "0.1"}}},
      {"WriteFloat('w', 1e21)", "undefined", WriteItemList{{"w", "1000000000000000000000"}}},
      {"WriteFloat('w', 1/3)", "undefined", WriteItemList{{"w", "0.3333333333333333"}}},
      {"WriteFloat('w', 1e-7)", "undefined", WriteItemList{{"w", "0.0000001"}}},
      {"WriteFloat('w', 1/0)", "undefined", {}},
      {"WriteBit('w', 1)", "undefined", {}},
      {"WriteBit('w', true)", "undefined", WriteItemList{{"w", "1"}}},
      {"WriteBit('w', false)", "undefined", WriteItemList{{"w", "0"}}},
      {"WriteBit('w', new Boolean(true))", "undefined", {}},
      {"WriteString('w', 'x')", "undefined", WriteItemList{{"w", "x"}}},
      {"WriteString('w', 5)", "undefined", {}},
      {"WriteString('w')", "undefined", {}},
      {"WriteStore('k', 5)", "false", {}},
      {"WriteStore('k', 'v')", "true", {}},
      {"ReadStore('k')", "\"v\"", {}},
      {"ReadStore(new String('k'))", "undefined", {}},
      {"DeleteStore('k'); ReadStore('k')", "undefined", {}},
      {"ReadStore('never')", "undefined", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(Eval(c.src), c.result);
    // A write is waited for up to 300 ms so it has time to arrive. Cases that expect none wait
    // only 30 ms, which is enough to catch a stray write.
    auto got = tap_.Drain(c.write ? 300ms : 30ms);
    if (c.write) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], *c.write);
    } else {
      EXPECT_EQ(got.size(), 0u);
    }
  }
  // The store file after WriteStore('k','v') (DeleteStore did not rewrite it).
  EXPECT_EQ(ReadFile(dir_ / "cache.json"), "{\n \"k\": \"v\"\n}\n");
}

TEST_F(HostApiTest, SleepAndTheGlobalScope) {
  // Arguments that are no number of ms do not pause (the bound is the
  // test's, scaled); a pause lasts at least what it asks for.
  auto t0 = std::chrono::steady_clock::now();
  Eval("Sleep('100'); Sleep(-5); Sleep(new Number(100)); Sleep()");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::Scaled(80ms));
  t0 = std::chrono::steady_clock::now();
  // 60.9 is checked only against 60 ms, so a pause that drops the fraction also passes.
  Eval("Sleep(60.9)");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);
  // A pause ends when the handler goes away.
  std::stop_source halt;
  // This interpreter gets the halt token, and the stopper thread fires it after 50 ms. The
  // 60-second pause must end long before the scaled 5-second bound. The join must happen before
  // `stopper` is destroyed.
  Interpreter js;
  ASSERT_TRUE(InstallHostFunctions(js, HostEnv{store_, halt.get_token()}));
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    halt.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  js.Run("Sleep(60000)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::Scaled(5s));
  stopper.join();
  // The globals: the engine's own and the sixteen functions, nothing else.
  const char* names = "Object.getOwnPropertyNames(this).sort().join(',')";
  std::string plain = Interpreter().Run(names).text;
  std::string with = Js()->Run(names).text;
  std::vector<std::string> extra;
  std::stringstream ss(with);
  for (std::string n; std::getline(ss, n, ',');)
    if (("," + plain + ",").find("," + n + ",") == std::string::npos) extra.push_back(n);
  auto want = HostFunctionNames();
  std::sort(want.begin(), want.end());
  EXPECT_EQ(extra, want);
  EXPECT_EQ(HostFunctionNames().size(), 16u);
}

// A loopback TCP server that runs `serve` on each accepted connection.
class TcpServer {
 public:
  // The accept thread serves one connection at a time and closes it once `serve` returns. A
  // `serve` that returns at once therefore amounts to accept-and-close. The 50 ms poll lets the
  // thread notice `done_`. A failed accept ends the thread.
  explicit TcpServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = testsupport::Listen(&port_, 8);
    EXPECT_GE(fd_, 0);
    t_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          if (done_) return;
          continue;
        }
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        serve_(c);
        ::close(c);
      }
    });
  }
  // `done_` is only seen after a poll times out, so destruction can take up to 50 ms. The
  // listening socket is closed after the join, so the thread never polls a closed descriptor.
  ~TcpServer() {
    done_ = true;
    t_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> accepted_{0};
  std::thread t_;
};

// Stops once `want` bytes have arrived, after 2 s of silence, or when the peer closes or a read
// fails. One recv takes up to 64 bytes, so the result can be longer than `want`.
std::string RecvSome(int fd, size_t want) {
  std::string got;
  char buf[64];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(HostApiTest, TcpRequests) {
  std::string received;
  std::mutex mu;
  // `received` is written on the server thread and read on the test thread, hence the mutex.
  TcpServer modbus([&](int c) {
    std::string got = RecvSome(c, 6);
    {
      std::lock_guard lk(mu);
      received = got;
    }
    ::send(c, "\x01\x03\x14", 3, 0);
  });
  const std::string port = std::to_string(modbus.Port());
  // The three reply bytes come back as lowercase hexadecimal text.
  EXPECT_EQ(Eval("SendMsgToTCP('127.0.0.1', " + port + ", 1000, [1, 3, 0, 0, 0, 10])"), "\"010314\"");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(received, std::string("\x01\x03\x00\x00\x00\x0a", 6));
  }
  // The integers go out as their low byte: 256 becomes 00, 255 becomes ff, 65 becomes 41, and -1
  // becomes ff.
  EXPECT_EQ(Eval("SendMsgToTCP('127.0.0.1', " + port + ", 1000, [256, 255, 65, -1, 0, 0])"), "\"010314\"");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(received.substr(0, 4), std::string("\x00\xff\x41\xff", 4));
  }
  // The port as a string: nothing is sent.
  int before = modbus.Accepted();
  // A port given as a string fails the kind check, so no connection is made. The accept count
  // stays unchanged after 100 ms.
  EXPECT_EQ(Eval("SendMsgToTCP('127.0.0.1', '" + port + "', 1000, [1])"), "undefined");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(modbus.Accepted(), before);

  // A reply in two pieces: the first one.
  TcpServer pieces([](int c) {
    RecvSome(c, 1);
    ::send(c, "\xaa\xbb", 2, 0);
    std::this_thread::sleep_for(150ms);
    ::send(c, "\xcc", 1, 0);
  });
  // The second piece comes 150 ms after the first, and the result holds only "aabb". The request
  // returns after the first read that delivers bytes.
  EXPECT_EQ(Eval("SendMsgToTCP('127.0.0.1', " + std::to_string(pieces.Port()) + ", 1000, [1])"), "\"aabb\"");

  // Accept and close; nobody listening; a time-out of 0.
  TcpServer closer([](int) {});
  ::testing::internal::CaptureStdout();
  // The peer closes without replying, so the read fails. The failure is logged and the result is
  // undefined.
  EXPECT_EQ(Eval("SendMsgToTCP('127.0.0.1', " + std::to_string(closer.Port()) + ", 1000, [1])"), "undefined");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ERROR JavaScript"), std::string::npos) << out;
  EXPECT_NE(out.find("Read failed:"), std::string::npos) << out;
  int dead;
  {
    // The server's scope ends here, so its port is closed by the time the request below tries to
    // connect.
    TcpServer gone([](int) {});
    dead = gone.Port();
  }
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Eval("SendMsgToTCP('127.0.0.1', " + std::to_string(dead) + ", 1000, [1])"), "undefined");
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Client connect error ! "), std::string::npos) << out;
  ::testing::internal::CaptureStdout();
  auto t0 = std::chrono::steady_clock::now();
  // A time-out of 0 still returns within 500 ms, logging a read failure rather than waiting.
  EXPECT_EQ(Eval("SendMsgToTCP('127.0.0.1', " + port + ", 0, [1])"), "undefined");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Read failed:"), std::string::npos) << out;
}

TEST_F(HostApiTest, UdpRequests) {
  // Binding to the zero-filled port lets the system choose one. getsockname then reports which
  // port it chose.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  const std::string port = std::to_string(ntohs(a.sin_port));
  // Answers each datagram with `reply` (nullopt: silent).
  auto serve = [s](std::optional<std::string> reply) {
    return std::thread([s, reply] {
      char buf[600];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t got = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (got < 0 || !reply) return;
      ::sendto(s, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    });
  };
  auto t = serve(std::string("\x01\x02", 2));
  EXPECT_EQ(Eval("SendMsgToUDP('127.0.0.1', " + port + ", 1000, [1])"), "\"0102\"");
  t.join();
  t = serve(std::string());
  // An empty reply datagram gives the empty text, not undefined.
  EXPECT_EQ(Eval("SendMsgToUDP('127.0.0.1', " + port + ", 1000, [1])"), "\"\"");  // an empty datagram
  t.join();
  t = serve(std::nullopt);
  ::testing::internal::CaptureStdout();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Eval("SendMsgToUDP('127.0.0.1', " + port + ", 200, [1])"), "undefined");
  auto took = std::chrono::steady_clock::now() - t0;
  std::string out = ::testing::internal::GetCapturedStdout();
  t.join();
  // A silent peer gives undefined once the 200 ms time-out has passed. The 190 ms lower bound
  // leaves room for timer slack.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 1000ms);
  EXPECT_NE(out.find("Read failed:"), std::string::npos) << out;
  ::close(s);
}

// Six payloads times three functions makes eighteen runs. Each run wraps the call in try/catch and
// then writes 'after'. Since the run is aborted past the catch, no write may reach the tap. Each
// abort adds one "[Process Exit ]" record to the fatal log.
TEST_F(HostApiTest, BadPayloadsEndTheRunPastTryCatch) {
  const std::string fatal = dir_ / "fatal.log";
  utils::SetFatalLogPath(fatal);
  const char* payloads[] = {"[]", "[1.5]", "'x'", "[1, 'a']", "[1, null]", "new String('x')"};
  int records = 0;
  for (const char* p : payloads) {
    for (const char* fn : {"SendMsgToTCP('127.0.0.1', 1, 100, %s)", "SendMsgToUDP('127.0.0.1', 1, 100, %s)",
                           "SendMsgToPort('/dev/null', 9600, 8, 1, 0, 100, %s, 1)"}) {
      char call[200];
      std::snprintf(call, sizeof call, fn, p);
      std::string src = std::string("try { ") + call + "; } catch (e) {} WriteString('after', 'x')";
      SCOPED_TRACE(src);
      auto r = Js()->Run(src);
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.aborted);
      if (r.aborted) utils::CatchRoutinePanicErrorInfo(r.error);  // what the handler does
      ++records;
    }
  }
  EXPECT_EQ(tap_.Drain(100ms).size(), 0u);
  std::string log = ReadFile(fatal);
  size_t n = 0;
  // `++at` steps past each match so that every record is counted once.
  for (size_t at = 0; (at = log.find("[Process Exit ]", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, static_cast<size_t>(records));
  EXPECT_NE(log.find("not a non-empty array of integers"), std::string::npos);
  utils::SetFatalLogPath("");
}

// A pty pair: the test plays the device on the master side.
struct Pty {
  // `name` receives the device path of the slave end, and the tests use it as the port name.
  Pty() { EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  int master = -1, slave = -1;
  char name[256] = {};
};

TEST_F(HostApiTest, SerialRequests) {
  utils::SetPlatformName("windows");  // port names are device paths
  Pty pty;
  const std::string dev = pty.name;
  // The device thread waits up to 2 s for the request and reads it. It then writes each answer
  // after `gap`. `pty` is captured by reference and `answers` by copy.
  auto device = [&](std::vector<std::string> answers, std::chrono::milliseconds gap) {
    return std::thread([&pty, answers, gap] {
      char buf[64];
      pollfd p{pty.master, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      (void)::read(pty.master, buf, sizeof buf);
      for (const auto& a : answers) {
        std::this_thread::sleep_for(gap);
        (void)::write(pty.master, a.data(), a.size());
      }
    });
  };
  auto call = [&](const std::string& args) { return Eval("SendMsgToPort('" + dev + "', " + args + ")"); };
  auto t = device({"12345", "678"}, 50ms);
  // With 8 bytes expected, the two pieces 50 ms apart are joined: "12345" plus "678" gives
  // "3132333435363738".
  EXPECT_EQ(call("9600, 8, 1, 0, 500, [1, 3], 8"), "\"3132333435363738\"");
  t.join();
  t = device({"12345"}, 20ms);
  ::testing::internal::CaptureStdout();
  // Only 5 of the 8 expected bytes arrive within 200 ms. The result is undefined, and the port is
  // named in the log.
  EXPECT_EQ(call("9600, 8, 1, 0, 200, [1, 3], 8"), "undefined");
  std::string out = ::testing::internal::GetCapturedStdout();
  t.join();
  EXPECT_NE(out.find("can not receive from " + dev), std::string::npos) << out;
  // Count 0: one read after the pause.
  t = device({"ab"}, 20ms);
  // "ab" arrives 20 ms in, well inside the 150 ms pause, and the one read that follows returns
  // "6162".
  EXPECT_EQ(call("9600, 8, 1, 0, 150, [1], 0"), "\"6162\"");
  t.join();
  // No device thread runs for this call, so nothing arrives. With a count of 0, silence gives the
  // empty text, not undefined.
  EXPECT_EQ(call("9600, 8, 1, 0, 100, [1], 0"), "\"\"");  // silence: the empty text
  // A time-out of 0 still ends.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("9600, 8, 1, 0, 0, [1], 4"), "undefined");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Stop bits 15 fail at open; an argument of the wrong kind sends nothing.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(call("9600, 8, 15, 0, 100, [1], 1"), "undefined");
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("one and a half stop bits"), std::string::npos) << out;
  EXPECT_EQ(call("'9600', 8, 1, 0, 100, [1], 1"), "undefined");
  // An unknown name on a model with a port table.
  utils::SetPlatformName("MARL-A1");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Eval("SendMsgToPort('com7', 9600, 8, 1, 0, 100, [1], 1)"), "undefined");
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("com7 is error"), std::string::npos) << out;
  // Puts back the platform name this test set at its start.
  utils::SetPlatformName("windows");
}

}  // namespace
}  // namespace left::handlers::js
