#include "utils/mqtt/client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/configdb.h"
#include "tests/support/loopback.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"
#include "tests/support/timescale.h"

namespace utils::mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::Mosquitto;
using testsupport::MosquittoSub;

// What the handlers saw, in order, with the thread each ran on.
class Recorder {
 public:
  Handlers MakeHandlers() {
    Handlers h;
    h.on_connected = [this] { Add("connected"); };
    h.on_connection_lost = [this](const std::string&) { Add("lost"); };
    h.on_message = [this](const Message& m) { Add("default " + m.topic + " " + m.payload); };
    return h;
  }
  MessageHandler Handler(const std::string& tag) {
    return [this, tag](const Message& m) { Add(tag + " " + m.topic + " " + m.payload); };
  }
  void Add(const std::string& e) {
    std::lock_guard lk(mu_);
    events_.push_back(e);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  // Waits until `e` has been seen `count` times.
  bool WaitFor(const std::string& e, int count = 1, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return std::count(events_.begin(), events_.end(), e) >= count; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lk(mu_);
    return threads_;
  }
  std::string Dump() {
    std::string s;
    for (const auto& e : Events()) s += "[" + e + "] ";
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
};

std::string UniqueId(const std::string& what) { return "gwtest-" + what + "-" + std::to_string(getpid()); }

Options PlainOptions(const Mosquitto& b, const std::string& id) {
  Options o;
  o.server_uri = b.PlainUri();
  o.client_id = UniqueId(id);
  o.username = b.User();
  o.password = b.Password();
  o.connect_timeout = 10s;
  return o;
}

std::unique_ptr<Client> MustCreate(const Options& o, Handlers h = {}) {
  std::string err;
  auto c = Client::Create(o, std::move(h), &err);
  EXPECT_TRUE(c) << err;
  return c;
}

TEST(MqttTopicTest, FilterMatching) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"a/b", "a/b", true},     {"a/b", "a/c", false},    {"a/+", "a/b", true},       {"a/+", "a/b/c", false},
      {"a/+/c", "a/b/c", true}, {"a/#", "a/b/c", true},   {"a/#", "a", true},         {"#", "a/b", true},
      {"+", "a", true},         {"+/+", "a/b", true},     {"+", "a/b", false},        {"a/+", "a/", true},
      {"#", "$SYS/x", false},   {"+/x", "$SYS/x", false}, {"$SYS/#", "$SYS/x", true}, {"a/b", "a/b/", false},
      {"a//b", "a//b", true},   {"", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TopicMatches(c.filter, c.topic), c.match) << c.filter << " ~ " << c.topic;
}

TEST(MqttTopicTest, TopicNames) {
  const struct {
    std::string topic;
    bool valid;
  } cases[] = {
      {"a/b", true},
      {"/", true},
      {"$SYS/x", true},
      {"温度/tag 1", true},
      {"\xF0\x9F\x98\x80", true},  // U+1F600
      {std::string(65535, 'x'), true},
      {"", false},
      {"p2/+/#", false},
      {"a/#", false},
      {"a+b", false},
      {std::string("a\0b", 3), false},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE6\xB8", false},          // cut short
      {"\xFF", false},
      {std::string(65536, 'x'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicNameError(c.topic).empty(), c.valid) << c.topic.substr(0, 20);
  }
}

TEST(MqttOptionsTest, DescribeMasksThePassword) {
  Options o;
  o.server_uri = "ssl://127.0.0.1:8883";
  o.client_id = "gw1";
  o.username = "edge";
  o.password = "s3cr;et@x";
  o.tls.ca_file = "mqtt/ssl/cafile/ca.pem";
  std::string d = Describe(o);
  EXPECT_EQ(d.find("s3cr;et@x"), std::string::npos) << d;
  EXPECT_NE(d.find("******"), std::string::npos) << d;
  EXPECT_NE(d.find("edge"), std::string::npos) << d;
  EXPECT_NE(d.find("verify=true"), std::string::npos) << d;

  // a password that also appears in the address is masked there too
  o.server_uri = "tcp://s3cr;et@x:1883";
  EXPECT_EQ(Describe(o).find("s3cr;et@x"), std::string::npos);
  EXPECT_EQ(MaskSecret("a pw pw b", "pw"), "a *** *** b");
  EXPECT_EQ(MaskSecret("nothing", ""), "nothing");

  EXPECT_EQ(WaitOrDefault(0), 5000ms);
  EXPECT_EQ(WaitOrDefault(-3), 5000ms);
  EXPECT_EQ(WaitOrDefault(2), 2000ms);
}

// Options that cannot work fail when the client is built, not later.
TEST(MqttClientTest, CreateRejectsUnusableOptions) {
  Mosquitto b;
  const std::string garbage = b.Dir() + "/garbage.pem";
  std::ofstream(garbage) << "not a pem file\n";
  struct Case {
    const char* name;
    std::string uri, ca, cert, key;
    bool verify;
    bool ok;
    const char* error_part;
  } cases[] = {
      {"no scheme", "127.0.0.1:1883", "", "", "", true, false, "bad broker address"},
      {"unknown scheme", "http://127.0.0.1:1", "", "", "", true, false, "unsupported scheme"},
      {"cert without key", b.TlsUri(), b.CaFile(), b.ClientCertFile(), "", true, false, "together"},
      {"key of another cert", b.TlsUri(), b.CaFile(), b.ClientCertFile(), b.ForeignClientKeyFile(), true, false,
       "do not belong together"},
      {"key file not a key", b.TlsUri(), b.CaFile(), b.ClientCertFile(), garbage, true, false,
       "cannot load client key"},
      {"missing cert file", b.TlsUri(), b.CaFile(), b.Dir() + "/none.crt", b.ClientKeyFile(), true, false,
       "cannot load client certificate"},
      {"missing CA, verifying", b.TlsUri(), b.Dir() + "/none.crt", "", "", true, false, "CA file"},
      {"CA file not PEM, verifying", b.TlsUri(), garbage, "", "", true, false, "no certificate"},
      {"missing CA, not verifying", b.TlsUri(), b.Dir() + "/none.crt", "", "", false, true, ""},
      {"good key pair", b.MutualTlsUri(), b.CaFile(), b.ClientCertFile(), b.ClientKeyFile(), true, true, ""},
      {"plain ignores TLS files", b.PlainUri(), b.Dir() + "/none.crt", "", "", true, true, ""},
  };
  for (const auto& c : cases) {
    Options o;
    o.server_uri = c.uri;
    o.client_id = "x";
    o.tls = {c.ca, c.cert, c.key, c.verify};
    std::string err;
    auto cl = Client::Create(o, {}, &err);
    EXPECT_EQ(cl != nullptr, c.ok) << c.name << ": " << err;
    if (!c.ok) {
      EXPECT_NE(err.find(c.error_part), std::string::npos) << c.name << ": " << err;
    }
  }
}

TEST(MqttClientTest, PlainConnectWithPassword) {
  Mosquitto b;
  struct Case {
    const char* name;
    std::string user, password;
    bool ok;
  } cases[] = {
      {"right password", b.User(), b.Password(), true},
      {"wrong password", b.User(), "wrong", false},
      {"no credentials", "", "", false},
  };
  for (const auto& c : cases) {
    Options o = PlainOptions(b, "plain");
    o.username = c.user;
    o.password = c.password;
    Recorder rec;
    auto cl = MustCreate(o, rec.MakeHandlers());
    ASSERT_TRUE(cl);
    Result r = cl->Connect();
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error;
      EXPECT_TRUE(cl->IsConnected());
      EXPECT_TRUE(rec.WaitFor("connected")) << rec.Dump();
      EXPECT_TRUE(cl->Disconnect().ok());
      EXPECT_FALSE(cl->IsConnected());
    } else {
      EXPECT_EQ(r.outcome, Outcome::Refused) << c.name << ": " << r.error;
      EXPECT_NE(r.error.find("not authorized"), std::string::npos) << r.error;
      EXPECT_FALSE(cl->IsConnected());
    }
    if (!c.password.empty()) {
      EXPECT_EQ(r.error.find(c.password), std::string::npos);
    }
  }
}

// One-way and mutual TLS, CA and host name checks, and "tlsVerify" off.
TEST(MqttClientTest, TlsConnects) {
  Mosquitto b;
  struct Case {
    const char* name;
    std::string uri, ca, cert, key;
    bool verify;
    bool ok;
  } cases[] = {
      {"one-way, right CA", b.TlsUri(), b.CaFile(), "", "", true, true},
      {"one-way, wrong CA", b.TlsUri(), b.OtherCaFile(), "", "", true, false},
      {"one-way, system store", b.TlsUri(), "", "", "", true, false},
      {"self-signed broker, verify off", b.TlsUri(), "", "", "", false, true},
      {"wrong CA, verify off", b.TlsUri(), b.OtherCaFile(), "", "", false, true},
      {"host name mismatch", b.WrongHostTlsUri(), b.CaFile(), "", "", true, false},
      {"host name mismatch, verify off", b.WrongHostTlsUri(), b.CaFile(), "", "", false, true},
      {"mutual", b.MutualTlsUri(), b.CaFile(), b.ClientCertFile(), b.ClientKeyFile(), true, true},
      {"mutual without client cert", b.MutualTlsUri(), b.CaFile(), "", "", true, false},
      {"mutual, cert of another CA", b.MutualTlsUri(), b.CaFile(), b.ForeignClientCertFile(), b.ForeignClientKeyFile(),
       true, false},
  };
  for (const auto& c : cases) {
    Options o = PlainOptions(b, "tls");
    o.server_uri = c.uri;
    o.tls = {c.ca, c.cert, c.key, c.verify};
    auto cl = MustCreate(o);
    ASSERT_TRUE(cl) << c.name;
    Result r = cl->Connect();
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error;
      // the session works: a QoS 1 round trip to the broker
      EXPECT_TRUE(cl->Publish("gw/tls", "x", 1, false, 10s).ok()) << c.name;
    } else {
      EXPECT_EQ(r.outcome, Outcome::Refused) << c.name << ": " << r.error;
      EXPECT_FALSE(cl->IsConnected()) << c.name;
    }
  }
}

TEST(MqttClientTest, WillIsPublishedWhenTheClientDies) {
  Mosquitto b;
  MosquittoSub sub(b, {"gw/will/#"});
  testsupport::TempDir d;
  const std::string out = d / "client.out";
  testsupport::Process child;
  std::string err;
  ASSERT_TRUE(child.Start(
      {MQTT_WILL_CLIENT, b.PlainUri(), b.User(), b.Password(), UniqueId("will"), "gw/will/gw1", "gateway gone"}, out,
      &err))
      << err;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  auto text = [&] {
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  while (text().find("connected") == std::string::npos && child.Running() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(text().find("connected"), std::string::npos) << text();
  EXPECT_TRUE(sub.Messages().empty());  // no will while it lives

  child.Signal(SIGKILL);
  ASSERT_TRUE(child.WaitExit(10s));
  auto will = sub.WaitFor("gw/will/gw1");
  ASSERT_TRUE(will) << b.Log();
  EXPECT_EQ(*will, "gateway gone");
}

// A broker that holds its sockets but answers nothing: every request is
// reported as timed out, never as success.
TEST(MqttClientTest, StalledBrokerTimesOut) {
  Mosquitto b;
  Options o = PlainOptions(b, "stall");
  o.keep_alive = 120s;  // the stall must not end the session
  auto cl = MustCreate(o);
  ASSERT_TRUE(cl);
  Result before = cl->Publish("gw/stall", "before", 0, false, 1s);
  EXPECT_EQ(before.outcome, Outcome::Refused) << "not connected yet: " << before.error;
  ASSERT_TRUE(cl->Connect().ok());
  EXPECT_TRUE(cl->Publish("gw/stall", "1", 1, false, 10s).ok());

  b.Pause();
  Result r = cl->Publish("gw/stall", "2", 1, false, 1500ms);
  EXPECT_EQ(r.outcome, Outcome::TimedOut) << OutcomeName(r.outcome) << " " << r.error;
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error.empty());
  r = cl->Subscribe("gw/stall/sub", 1, 1500ms);
  EXPECT_EQ(r.outcome, Outcome::TimedOut) << r.error;
  Options o2 = PlainOptions(b, "stall2");
  o2.connect_timeout = 1s;
  auto late = MustCreate(o2);
  ASSERT_TRUE(late);
  r = late->Connect();
  EXPECT_EQ(r.outcome, Outcome::TimedOut) << OutcomeName(r.outcome) << " " << r.error;
  b.Resume();

  EXPECT_TRUE(cl->Publish("gw/stall", "3", 1, false, 10s).ok());
}

TEST(MqttClientTest, SubscribeAndMessagesOnTheWorker) {
  Mosquitto b;
  ASSERT_TRUE(b.Publish("gw/sub/retained", "kept", 1, true));
  Recorder rec;
  auto cl = MustCreate(PlainOptions(b, "sub"), rec.MakeHandlers());
  ASSERT_TRUE(cl);
  ASSERT_TRUE(cl->Connect().ok());

  Result r = cl->Subscribe("gw/sub/+", 1, 10s, rec.Handler("sub"));
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(OutcomeName(r.outcome), std::string("acknowledged"));
  ASSERT_TRUE(cl->Subscribe("gw/other/#", 0, 10s).ok());  // no handler: the default one
  EXPECT_EQ(cl->Subscribe("gw/bad", 3, 10s, rec.Handler("bad")).outcome, Outcome::Refused);

  EXPECT_TRUE(rec.WaitFor("sub gw/sub/retained kept")) << rec.Dump();
  ASSERT_TRUE(b.Publish("gw/sub/a", "hello"));
  ASSERT_TRUE(b.Publish("gw/other/x/y", "dflt"));
  EXPECT_TRUE(rec.WaitFor("sub gw/sub/a hello")) << rec.Dump();
  EXPECT_TRUE(rec.WaitFor("default gw/other/x/y dflt")) << rec.Dump();

  // a message published by the client itself comes back through the broker
  EXPECT_TRUE(cl->Publish("gw/sub/self", std::string("a\0b", 3), 2, false, 10s).ok());
  EXPECT_TRUE(rec.WaitFor(std::string("sub gw/sub/self a\0b", 19))) << rec.Dump();
  // a shared payload goes out as it is and stays the caller's; null is empty
  auto shared = std::make_shared<const std::string>("big\0shared", 10);
  EXPECT_TRUE(cl->PublishAsync("gw/sub/shared", shared, 1, false)->Wait(10s).ok());
  EXPECT_TRUE(rec.WaitFor(std::string("sub gw/sub/shared big\0shared", 28))) << rec.Dump();
  EXPECT_EQ(*shared, std::string("big\0shared", 10));
  EXPECT_TRUE(cl->PublishAsync("gw/sub/null", std::shared_ptr<const std::string>(), 1, false)->Wait(10s).ok());
  EXPECT_TRUE(rec.WaitFor("sub gw/sub/null ")) << rec.Dump();

  // after unsubscribing, nothing more arrives: a later message on the other
  // subscription arrives, and the broker keeps the order of one client
  ASSERT_TRUE(cl->Unsubscribe("gw/sub/+", 10s).ok());
  ASSERT_TRUE(b.Publish("gw/sub/a", "late"));
  ASSERT_TRUE(b.Publish("gw/other/z", "marker"));
  EXPECT_TRUE(rec.WaitFor("default gw/other/z marker")) << rec.Dump();
  for (const auto& e : rec.Events()) EXPECT_EQ(e.find("late"), std::string::npos) << e;

  // every handler ran on the client's worker task
  for (auto id : rec.Threads()) EXPECT_EQ(id, cl->WorkerId());
  EXPECT_EQ(cl->DroppedMessages(), 0u);
}

// The resident memory of this process, in bytes.
size_t Rss() {
  std::ifstream in("/proc/self/statm");
  size_t total = 0, resident = 0;
  in >> total >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// mosquitto_pub of the file `file` on the plain listener.
bool PublishFile(const Mosquitto& b, const std::string& topic, const std::string& file) {
  return testsupport::RunCommand({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(b.PlainPort()), "-u",
                                  b.User(), "-P", b.Password(), "-q", "1", "-t", topic, "-f", file},
                                 nullptr, 60s) == 0;
}

// A payload over the limit of every subscription it matches is checked on
// the library's message and never copied: the handler gets its size only,
// and no copy of it lives while the handler runs or after. (The library
// itself keeps one read buffer of the largest packet it has read, so the
// memory is measured from the second such message on.) A subscription
// without a limit on the same topic still gets it whole.
TEST(MqttClientTest, PayloadOverTheLimitIsNeverCopied) {
  Mosquitto b;
  struct Seen {
    std::string topic;
    size_t payload = 0, dropped = 0, size = 0, rss = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
  auto handler = [&](const Message& m) {
    // the library's own copies of the message are gone by then
    if (m.PayloadSize() > 1000) std::this_thread::sleep_for(300ms);
    Seen s{m.topic, m.payload.size(), m.dropped_size, m.PayloadSize(), Rss()};
    std::lock_guard lk(mu);
    seen.push_back(s);
    cv.notify_all();
  };
  auto waitCount = [&](size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return seen.size() >= n; });
  };
  auto cl = MustCreate(PlainOptions(b, "limit"));
  ASSERT_TRUE(cl);
  ASSERT_TRUE(cl->Connect().ok());
  ASSERT_TRUE(cl->Subscribe("gw/limit/+", 1, 10s, handler, 1 << 20).ok());

  constexpr size_t kBig = 64u << 20;
  testsupport::TempDir dir;
  const std::string file = dir / "big";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    for (size_t i = 0; i < kBig / chunk.size(); ++i) out << chunk;
  }
  ASSERT_TRUE(b.Publish("gw/limit/small", "0123456789"));
  ASSERT_TRUE(PublishFile(b, "gw/limit/big", file)) << b.Log();
  ASSERT_TRUE(waitCount(2));
  const size_t before = Rss();
  ASSERT_TRUE(PublishFile(b, "gw/limit/big", file)) << b.Log();
  ASSERT_TRUE(waitCount(3));
  const size_t after = Rss();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen[0].payload, 10u);
    EXPECT_EQ(seen[0].dropped, 0u);
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(seen[i].topic, "gw/limit/big");
      EXPECT_EQ(seen[i].payload, 0u);
      EXPECT_EQ(seen[i].dropped, kBig);
      EXPECT_EQ(seen[i].size, kBig);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(seen[2].rss, before + kBig / 2) << before;
    EXPECT_LT(after, before + kBig / 2) << before;
#else
    (void)before, (void)after;
#endif
  }

  // Another subscription that takes any size: the payload is there for both.
  ASSERT_TRUE(cl->Subscribe("gw/limit/#", 1, 10s, handler).ok());
  ASSERT_TRUE(PublishFile(b, "gw/limit/big", file)) << b.Log();
  ASSERT_TRUE(waitCount(5));
  std::lock_guard lk(mu);
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_EQ(seen[i].payload, kBig);
    EXPECT_EQ(seen[i].dropped, 0u);
  }
}

TEST(MqttClientTest, SubscribeRefusedByTheBroker) {
  Mosquitto b;
  Options o = PlainOptions(b, "acl");
  o.server_uri = b.AclUri();
  Recorder rec;
  auto cl = MustCreate(o, rec.MakeHandlers());
  ASSERT_TRUE(cl);
  ASSERT_TRUE(cl->Connect().ok());
  Result r = cl->Subscribe("forbidden/x", 1, 10s, rec.Handler("forbidden"));
  EXPECT_EQ(r.outcome, Outcome::Refused) << OutcomeName(r.outcome) << " " << r.error;
  EXPECT_NE(r.error.find("refused by the broker"), std::string::npos) << r.error;
  r = cl->Subscribe("gw/acl/#", 1, 10s, rec.Handler("allowed"));
  EXPECT_TRUE(r.ok()) << r.error;
  ASSERT_TRUE(b.Publish("gw/acl/1", "yes"));
  EXPECT_TRUE(rec.WaitFor("allowed gw/acl/1 yes")) << rec.Dump();
}

// The drops that the client's error lines account for: one for each
// "message on ... dropped" line, N for each "N messages dropped" line.
size_t DropsInLines(const std::string& out, const std::string& what) {
  size_t n = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(what);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + what.size());
    if (rest.rfind("message on ", 0) == 0) {
      ++n;
    } else {
      n += std::stoul(rest);
    }
  }
  return n;
}

// The first line of `out` that holds `text`; empty when none does.
std::string LineWith(const std::string& out, const std::string& text) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) return line;
  return "";
}

// The process's standard output, where the log lines go, sent to a file
// while it lives. Unlike gtest's capture it can be read while it goes on, so
// no line is missed between two reads. What it took is written on to the
// real standard output when it ends, a failed check's message included.
class LogCapture {
 public:
  LogCapture() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = ::dup(STDOUT_FILENO);
    if (file_ && saved_ >= 0) ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~LogCapture() {
    End();
    if (file_) std::fclose(file_);
  }
  void End() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    const std::string all = Lines();
    if (!all.empty()) std::fwrite(all.data(), 1, all.size(), stdout);
    std::fflush(stdout);
  }
  // The whole lines written so far.
  std::string Lines() const {
    std::string s;
    char buf[1 << 16];
    for (off_t at = 0; file_;) {
      const ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
      if (n <= 0) break;
      s.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return s.substr(0, s.rfind('\n') + 1);
  }
  // The lines once those holding `what` account for `drops` drops, or once
  // `limit` has passed; the capture has ended then.
  std::string EndOnceTold(const std::string& what, size_t drops, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (DropsInLines(Lines(), what) < drops && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    End();
    return Lines();
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// A handler that lags behind does not hold up the library: messages beyond
// the queue limit are dropped and counted, later ones arrive again.
TEST(MqttClientTest, LaggingHandlerDropsMessagesBeyondTheQueue) {
  Mosquitto b;
  Options o = PlainOptions(b, "lag");
  o.max_queued_messages = 2;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Recorder rec;
  Handlers h;
  h.on_message = [&](const Message& m) {
    rec.Add(m.payload);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  auto cl = MustCreate(o, h);
  ASSERT_TRUE(cl);
  ASSERT_TRUE(cl->Connect().ok());
  ASSERT_TRUE(cl->Subscribe("gw/lag", 1, 10s).ok());
  // the first message holds the worker; two more fit the queue
  EXPECT_TRUE(cl->Publish("gw/lag", "0", 1, false, 10s).ok());
  ASSERT_TRUE(rec.WaitFor("0"));
  LogCapture log;
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(cl->Publish("gw/lag", std::to_string(i), 1, false, 10s).ok());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (cl->DroppedMessages() < 7 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cl->DroppedMessages(), 7u);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(rec.WaitFor("2")) << rec.Dump();
  EXPECT_TRUE(cl->Publish("gw/lag", "after", 1, false, 10s).ok());
  EXPECT_TRUE(rec.WaitFor("after")) << rec.Dump();
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"0", "1", "2", "after"}));
  EXPECT_EQ(cl->DroppedMessages(), 7u);

  // the lines name the bound that was hit and the dropped message's size,
  // the first drop at once and the last one in the line that ends the count
  const std::string out = log.EndOnceTold("handlers lag behind, ", 7, testsupport::Scaled(3s));
  EXPECT_EQ(DropsInLines(out, "handlers lag behind, "), 7u) << out;
  EXPECT_NE(out.find(": handlers lag behind, message on gw/lag of 1 bytes dropped, the queue is full at its limit "
                     "of 2 messages (1 dropped so far)"),
            std::string::npos)
      << out;
  const std::string last = LineWith(out, "(7 dropped so far)");
  EXPECT_NE(last.find(" on gw/lag of 1 bytes"), std::string::npos) << out;
  EXPECT_NE(last.find(", the queue is full at its limit of 2 messages (7"), std::string::npos) << out;
}

// A handler that lags behind with large payloads: the messages waiting for it
// hold at most the default byte bound (8 MiB), those past it are dropped, and
// the error lines (at most one a second) account for every drop, the last
// ones of the burst included. Each message is either handled, in order, once
// the handler catches up, or counted as dropped.
TEST(MqttClientTest, LaggingHandlerKeepsTheQueueWithinItsBytes) {
  Mosquitto b;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> got;
  Handlers h;
  h.on_message = [&](const Message& m) {
    std::unique_lock lk(mu);
    got.push_back(std::stoi(m.payload.substr(0, 8)));
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  auto cl = MustCreate(PlainOptions(b, "bytes"), h);
  auto pub = MustCreate(PlainOptions(b, "bytes-pub"));
  ASSERT_TRUE(cl && pub);
  ASSERT_TRUE(cl->Connect().ok());
  ASSERT_TRUE(pub->Connect().ok());
  ASSERT_TRUE(cl->Subscribe("gw/bytes", 1, 10s).ok());

  constexpr int kSent = 48;
  constexpr size_t kSize = 512 << 10;  // 24 MiB in all, three times the bound
  LogCapture log;
  for (int i = 0; i < kSent; ++i) {
    char head[16];
    snprintf(head, sizeof head, "%08d", i);
    std::string p(kSize, 'x');
    p.replace(0, 8, head);
    Result r = pub->Publish("gw/bytes", p, 1, false, testsupport::Scaled(20s));
    ASSERT_TRUE(r.ok()) << i << " " << r.error;
  }
  // the handler holds the first; the broker hands over the rest
  const size_t fit = kDefaultMaxQueuedBytes / (kSize + 8);
  testsupport::WaitFor([&] { return cl->DroppedMessages() + fit + 1 >= kSent; }, 20s);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  testsupport::WaitFor(
      [&] {
        std::lock_guard lk(mu);
        return got.size() + cl->DroppedMessages() >= kSent;
      },
      20s);
  // the drops after the last line are told once its second has passed
  const std::string out = log.EndOnceTold("handlers lag behind, ", cl->DroppedMessages(), testsupport::Scaled(10s));

  std::lock_guard lk(mu);
  EXPECT_EQ(got.size() + cl->DroppedMessages(), size_t{kSent});
  EXPECT_GE(cl->DroppedMessages(), kSent - fit - 2);
  EXPECT_LE(cl->PeakQueuedBytes(), kDefaultMaxQueuedBytes);
  EXPECT_GE(cl->PeakQueuedBytes(), kDefaultMaxQueuedBytes - kSize);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) && std::adjacent_find(got.begin(), got.end()) == got.end());
  EXPECT_EQ(DropsInLines(out, "handlers lag behind, "), cl->DroppedMessages()) << out.substr(0, 3000);
  EXPECT_NE(out.find("handlers lag behind, message on gw/bytes of 524288 bytes dropped, the queue would pass its "
                     "limit of 8388608 bytes (1 dropped so far)"),
            std::string::npos)
      << out.substr(0, 3000);
}

// A burst of messages that no handler takes, each over Options::max_payload:
// the first drop is told at once, the others of the burst together once a
// second has passed since, with no later message to bring their line out,
// and the lines account for every drop.
TEST(MqttClientTest, OversizedBurstIsToldWithoutALaterMessage) {
  Mosquitto b;
  Options o = PlainOptions(b, "oversized");
  o.max_payload = 16;
  Recorder rec;
  auto cl = MustCreate(o, rec.MakeHandlers());
  auto pub = MustCreate(PlainOptions(b, "oversized-pub"));
  ASSERT_TRUE(cl && pub);
  ASSERT_TRUE(cl->Connect().ok());
  ASSERT_TRUE(pub->Connect().ok());
  ASSERT_TRUE(cl->Subscribe("gw/big/#", 1, 10s).ok());
  ASSERT_TRUE(pub->Publish("gw/big/small", "fits", 1, false, 10s).ok());
  ASSERT_TRUE(rec.WaitFor("default gw/big/small fits")) << rec.Dump();

  constexpr size_t kBurst = 5;
  const std::string prefix = "mqtt " + o.client_id + ": ";
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Delivery>> sent;
  for (size_t i = 0; i < kBurst; ++i)
    sent.push_back(pub->PublishAsync("gw/big/" + std::to_string(i), std::string(100 + i, 'x'), 1, false));
  for (auto& d : sent) EXPECT_TRUE(d->Wait(10s).ok());
  const std::string out = log.EndOnceTold(prefix, kBurst, testsupport::Scaled(3s));
  const auto told = std::chrono::steady_clock::now();

  EXPECT_EQ(DropsInLines(out, prefix), kBurst) << out;
  EXPECT_NE(out.find(prefix + "message on gw/big/0 of 100 bytes dropped, larger than 16 bytes\n"), std::string::npos)
      << out;
  EXPECT_NE(LineWith(out, "message on gw/big/4 of 104 bytes dropped, larger than 16 bytes").find("(5 so far)"),
            std::string::npos)
      << out;
  // the held-back count waits for its second
  EXPECT_GE(told - start, 1s) << out;
  EXPECT_EQ(rec.Events().size(), 2u) << rec.Dump();  // "connected" and the small one

  // drops still held back when the client goes are told as it goes
  LogCapture closing;
  for (size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(pub->Publish("gw/big/c" + std::to_string(i), std::string(50, 'y'), 1, false, 10s).ok());
  ASSERT_TRUE(pub->Publish("gw/big/end", "ok", 1, false, 10s).ok());
  ASSERT_TRUE(rec.WaitFor("default gw/big/end ok")) << rec.Dump();  // after the three
  cl.reset();
  closing.End();
  EXPECT_EQ(DropsInLines(closing.Lines(), prefix), 3u) << closing.Lines();
}

// A handler that waits on its own client (resubscribing on connect) works,
// and the events follow a broker restart, with the library reconnecting or
// with the owner calling Connect again.
TEST(MqttClientTest, ReconnectAcrossBrokerRestart) {
  Mosquitto b;
  for (bool automatic : {true, false}) {
    SCOPED_TRACE(automatic ? "library reconnects" : "owner reconnects");
    Options o = PlainOptions(b, automatic ? "auto" : "manual");
    o.auto_reconnect = automatic;
    o.min_retry = 1s;
    o.max_retry = 1s;
    Recorder rec;
    Client* self = nullptr;
    Handlers h = rec.MakeHandlers();
    h.on_connected = [&] {
      Result r = self->Subscribe("gw/re/#", 1, 5s, rec.Handler("re"));
      rec.Add(std::string("connected, subscribe ") + OutcomeName(r.outcome));
    };
    auto cl = MustCreate(o, h);
    ASSERT_TRUE(cl);
    self = cl.get();
    ASSERT_TRUE(cl->Connect().ok());
    ASSERT_TRUE(rec.WaitFor("connected, subscribe acknowledged")) << rec.Dump();
    ASSERT_TRUE(b.Publish("gw/re/1", "one"));
    ASSERT_TRUE(rec.WaitFor("re gw/re/1 one")) << rec.Dump();

    b.Restart();
    ASSERT_TRUE(rec.WaitFor("lost")) << rec.Dump();
    if (!automatic) {
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!cl->Connect().ok() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(rec.WaitFor("connected, subscribe acknowledged", 2)) << rec.Dump();
    ASSERT_TRUE(b.Publish("gw/re/2", "two"));
    EXPECT_TRUE(rec.WaitFor("re gw/re/2 two")) << rec.Dump();
    auto ev = rec.Events();
    auto first_lost = std::find(ev.begin(), ev.end(), "lost");
    EXPECT_EQ(std::count(ev.begin(), first_lost, "connected, subscribe acknowledged"), 1) << rec.Dump();
    for (auto id : rec.Threads()) EXPECT_EQ(id, cl->WorkerId());
  }
}

}  // namespace
}  // namespace utils::mqtt
