// The adapters against a real mosquitto: plain, one-way and mutual TLS,
// refused handshakes, the status tag and the LED across a broker restart,
// topics driven on the link's event task, a stalled publish; and the signed
// identity of "zorvex" down to the bytes of its CONNECT packet.
#include "right/outputs/mqttService/proxys/proxys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "leftcache/leftcache.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"
#include "utils/platform.h"

namespace right::outputs::mqttService::proxys {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Mosquitto;
using testsupport::MosquittoSub;

// Polls cond every 20 ms until the deadline, then checks once more, so a condition that turns true
// right at the end still counts.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// No value means the status tag has no cached record yet; the tests read "1" as up and "0" as
// down.
std::optional<std::string> StatusOf(const std::string& link) {
  model::GoRecord r;
  if (!leftcache::cache::GetCacheTag(StatusTagId(link), r)) return std::nullopt;
  return r.Val;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The TLS folder of the test with the broker's files in place.
class SslFolder {
 public:
  // Makes one subfolder per TLS file kind and copies in the broker's CA, an unrelated second CA,
  // the client pair, and a key that does not match the client certificate. SSL settings can then
  // name these by plain file name.
  explicit SslFolder(const Mosquitto& b) {
    for (const char* sub : {"cafile", "certfile", "keyfile"}) fs::create_directories(fs::path(dir_.path()) / sub);
    fs::copy_file(b.CaFile(), dir_ / "cafile/ca.crt");
    fs::copy_file(b.OtherCaFile(), dir_ / "cafile/other.crt");
    fs::copy_file(b.ClientCertFile(), dir_ / "certfile/client.crt");
    fs::copy_file(b.ClientKeyFile(), dir_ / "keyfile/client.key");
    fs::copy_file(b.ForeignClientKeyFile(), dir_ / "keyfile/foreign.key");
    SetSSLDir(dir_.path());
  }
  // Puts back the default SSL folder so later tests are not pointed at a deleted temporary
  // directory.
  ~SslFolder() { SetSSLDir("mqtt/ssl/"); }

 private:
  testsupport::TempDir dir_;
};

// A plain link to the loopback broker with a client id that is unique per name. User and password
// stay empty for links that authenticate by certificate.
MQTTConfig Link(const std::string& name, int port, const std::string& user = "", const std::string& pw = "") {
  MQTTConfig c;
  c.LinkName = name;
  c.ClassName = "MQTT";
  c.Base.IP = "127.0.0.1";
  c.Base.Port = port;
  c.Base.Clientid = "gw-" + name;
  c.Base.Username = user;
  c.Base.Password = pw;
  c.Base.CleanSession = true;
  c.Base.KeepAlive = 30;
  c.Base.Timeout = 10;
  return c;
}

// One started adapter with its own start context.
struct Running {
  std::stop_source ctx;
  std::shared_ptr<LinkProxy> proxy;
  Error err;

  // Start runs in the constructor, and err keeps its result for the test to assert.
  Running(std::shared_ptr<LinkProxy> p, const MQTTConfig& c) : proxy(std::move(p)) {
    err = proxy->Start(ctx.get_token(), c);
  }
  // Requesting stop first runs End through the stop callback on this thread; only then is the
  // adapter released.
  ~Running() {
    ctx.request_stop();
    proxy.reset();
  }
};

class LinkTest : public ::testing::Test {
 protected:
  // A 1 s retry period keeps the retry tests short; TearDown restores 10 s.
  void SetUp() override { SetConnectRetryPeriod(1s); }
  void TearDown() override { SetConnectRetryPeriod(10s); }
  Mosquitto broker_;
};

TEST_F(LinkTest, ConnectsPlainOneWayAndMutualTls) {
  SslFolder ssl(broker_);
  struct Case {
    const char* name;
    int port;
    nlohmann::json ssl;
    bool verify;
    bool credentials;
  } cases[] = {
      {"plain", broker_.PlainPort(), nullptr, true, true},
      {"oneway", broker_.TlsPort(), {{"ca", "ca.crt"}}, true, true},
      {"mutual",
       broker_.MutualTlsPort(),
       {{"ca", "ca.crt"}, {"cert", "client.crt"}, {"key", "client.key"}},
       true,
       false},
      // a broker whose certificate the configured CA did not sign: only with
      // verification turned off
      {"noverify", broker_.TlsPort(), {{"ca", "other.crt"}}, false, true},
  };
  // Each Running ends with its iteration, so only one link is up at a time. In the mutual case the
  // client certificate alone authenticates, without user or password.
  for (const auto& c : cases) {
    MQTTConfig cfg = c.credentials ? Link(c.name, c.port, broker_.User(), broker_.Password()) : Link(c.name, c.port);
    cfg.Base.SSL = c.ssl;
    cfg.Base.TlsVerify = c.verify;
    Running r(std::make_shared<DefaultProxy>(), cfg);
    ASSERT_FALSE(r.err) << c.name << ": " << *r.err;
    // The status tag turning "1" shows an accepted connection; if it never does, the message shows
    // the last connect error.
    EXPECT_TRUE(Eventually([&] { return StatusOf(c.name) == "1"; }))
        << c.name << ": " << r.proxy->Link().LastConnectError();
    EXPECT_TRUE(r.proxy->Link().IsConnected()) << c.name;
    EXPECT_EQ(r.proxy->Link().LastConnectError(), "") << c.name;
  }
}

TEST_F(LinkTest, RefusedHandshakesAreRetriedAndNeverMarkTheLinkUp) {
  SslFolder ssl(broker_);
  struct Case {
    const char* name;
    int port;
    nlohmann::json ssl;
    std::string password;
  } cases[] = {
      {"wrongca", broker_.TlsPort(), {{"ca", "other.crt"}}, broker_.Password()},
      {"systemstore", broker_.TlsPort(), nlohmann::json::object(), broker_.Password()},
      {"wronghost", broker_.WrongHostTlsPort(), {{"ca", "ca.crt"}}, broker_.Password()},
      {"nocert", broker_.MutualTlsPort(), {{"ca", "ca.crt"}}, ""},
      {"badpassword", broker_.PlainPort(), nullptr, "not-the-Password-42"},
  };
  // Each case reaches the broker but is refused, either in the TLS handshake or at the MQTT login,
  // on every attempt.
  for (const auto& c : cases) {
    MQTTConfig cfg = Link(c.name, c.port, broker_.User(), c.password);
    cfg.Base.SSL = c.ssl;
    Running r(std::make_shared<DefaultProxy>(), cfg);
    ASSERT_FALSE(r.err) << c.name;
    // two attempts: the connect task goes on after a refusal
    ASSERT_TRUE(Eventually([&] { return r.proxy->Link().ConnectAttempts() >= 2; })) << c.name;
    EXPECT_NE(r.proxy->Link().LastConnectError(), "") << c.name;
    // The refused password must not leak into the stored error text.
    EXPECT_THAT(r.proxy->Link().LastConnectError(), Not(HasSubstr("not-the-Password-42")));
    EXPECT_FALSE(r.proxy->Link().IsConnected()) << c.name;
    // A link that never connected leaves its status tag without a value.
    EXPECT_EQ(StatusOf(c.name), std::nullopt) << c.name;
  }
}

TEST_F(LinkTest, UnusableTlsSettingsFailTheLink) {
  SslFolder ssl(broker_);
  struct Case {
    const char* name;
    nlohmann::json ssl;
    bool verify;
    const char* log;
  } cases[] = {
      // a key pair that cannot be loaded is no silent fall-back to one-way TLS
      {"mismatch",
       {{"ca", "ca.crt"}, {"cert", "client.crt"}, {"key", "foreign.key"}},
       true,
       "MQTT Create Client failure"},
      {"nokeyfile",
       {{"ca", "ca.crt"}, {"cert", "client.crt"}, {"key", "absent.key"}},
       true,
       "MQTT Create Client failure"},
      {"noca", {{"ca", "absent.crt"}}, true, "MQTT Create Client failure"},
      {"text", "tls", true, "mqtt SSL配置出错，退出"},
      {"bool", true, true, "mqtt SSL配置出错，退出"},
      {"escape", {{"ca", "../cafile/ca.crt"}}, true, "not a plain file name"},
  };
  // These settings fail while the client is being built, so Start itself returns the error and no
  // client exists; stdout is captured to check the log line naming the cause.
  for (const auto& c : cases) {
    MQTTConfig cfg = Link(c.name, broker_.MutualTlsPort());
    cfg.Base.SSL = c.ssl;
    cfg.Base.TlsVerify = c.verify;
    testing::internal::CaptureStdout();
    Running r(std::make_shared<DefaultProxy>(), cfg);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.err, Error("link base start error")) << c.name;
    EXPECT_THAT(out, HasSubstr(c.log)) << c.name;
    // Every case also logs the general client-creation failure.
    EXPECT_THAT(out, HasSubstr("MQTT Create Client failure")) << c.name;
    EXPECT_EQ(r.proxy->Link().Client(), nullptr) << c.name;
  }
  // without verification an unreadable CA file does not matter
  MQTTConfig cfg = Link("noca-noverify", broker_.TlsPort(), broker_.User(), broker_.Password());
  cfg.Base.SSL = {{"ca", "absent.crt"}};
  cfg.Base.TlsVerify = false;
  Running r(std::make_shared<DefaultProxy>(), cfg);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(Eventually([&] { return StatusOf("noca-noverify") == "1"; }));
}

// Topic classes that record what the framework does with them, and on which
// thread.
struct Seen {
  // Records each event with the thread it ran on, under a mutex, since handlers run on the
  // client's worker while the test reads.
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;
  void Add(const std::string& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
    threads.push_back(std::this_thread::get_id());
  }
  int Count(const std::string& e) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
};
// The topic factories and the message callback are captureless lambdas, so the probes reach the
// recorder through this pointer. It is set before links start and cleared at the end.
Seen* g_seen = nullptr;

class ProbePub : public IPubTopic {
 public:
  explicit ProbePub(PublishStruct row) : row_(std::move(row)) {}
  std::string ClassName() override { return "ProbePub"; }
  Error Run(const ClientPtr& c) override {
    g_seen->Add("run");
    // Publishes "hello" on every run, which the external subscriber waits for.
    return PublishTimeout(c, row_.Topic, row_.Qos, false, "hello");
  }
  void Stop() override { g_seen->Add("stop"); }

 private:
  PublishStruct row_;
};

class ProbeSub : public ISubTopic {
 public:
  explicit ProbeSub(SubscribeStruct row) : row_(std::move(row)) {}
  std::string ClassName() override { return "ProbeSub"; }
  Error Subscribe(const ClientPtr& c) override {
    g_seen->Add("subscribe");
    // Each received message is recorded as "msg " plus its payload.
    return SubscribeTimeout(c, row_.Topic, row_.Qos,
                            [](const utils::mqtt::Message& m) { g_seen->Add("msg " + m.payload); });
  }
  Error UnSubscribe(const ClientPtr& c) override {
    g_seen->Add("unsubscribe");
    return UnsubscribeTimeout(c, row_.Topic);
  }

 private:
  SubscribeStruct row_;
};

TEST(LinkRestart, StatusLedAndTopicsFollowTheConnection) {
  SetConnectRetryPeriod(10s);  // the real period: reconnection within it
  Mosquitto broker;            // restarted below
  Mosquitto other;             // keeps a second link up
  testsupport::TempDir tmp;
  const std::string led = tmp / "led";
  // The LED file starts with neither value, so reading "1" later shows it was written.
  std::ofstream(led) << "x";
  utils::SetPlatformName("MARL-A1");
  utils::SetLedPath(led);
  Seen seen;
  g_seen = &seen;
  // Registering these class names lets the topic rows below name "ProbePub" and "ProbeSub".
  AddPubTopic("ProbePub", [](const LinkStruct&, const PublishStruct& row) { return std::make_shared<ProbePub>(row); });
  AddSubTopic("ProbeSub",
              [](const LinkStruct&, const SubscribeStruct& row) { return std::make_shared<ProbeSub>(row); });

  MosquittoSub sub(broker, {"probe/out"});
  MQTTConfig a = Link("restart", broker.PlainPort(), broker.User(), broker.Password());
  a.PubTopics = {{1, "probe/out", "ProbePub", 1, false, "", ""}};
  a.SubTopics = {{1, "probe/in", "ProbeSub", 1, "", "", {}}};
  EXPECT_EQ(StatusOf("restart"), std::nullopt);
  auto ra = std::make_unique<Running>(std::make_shared<DefaultProxy>(), a);
  auto rb = std::make_unique<Running>(std::make_shared<DefaultProxy>(),
                                      Link("steady", other.PlainPort(), other.User(), other.Password()));
  ASSERT_FALSE(ra->err);
  ASSERT_FALSE(rb->err);
  ASSERT_TRUE(Eventually([&] { return StatusOf("restart") == "1" && StatusOf("steady") == "1"; }));
  model::TagModel tag;
  // The status tag that Begin registered has id "system.restart" and the system driver fields.
  ASSERT_TRUE(leftcache::structure::GetTagInfoFromTag("system.restart", tag));
  EXPECT_EQ(tag, (model::TagModel{"system.restart", "System", "system", model::AI}));
  // With at least one link up, the LED file reads "1".
  EXPECT_EQ(ReadFile(led), "1");
  ASSERT_TRUE(sub.WaitFor("probe/out"));
  ASSERT_TRUE(Eventually([&] { return seen.Count("subscribe") == 1; }));
  ASSERT_TRUE(broker.Publish("probe/in", "m1"));
  ASSERT_TRUE(Eventually([&] { return seen.Count("msg m1") == 1; }));

  // Stopping the broker drives the loss handler: status "0", one unsubscribe and one stop.
  broker.Stop();
  ASSERT_TRUE(Eventually([&] { return StatusOf("restart") == "0"; }));
  ASSERT_TRUE(Eventually([&] { return seen.Count("unsubscribe") == 1; }));
  EXPECT_EQ(seen.Count("stop"), 1);
  EXPECT_EQ(ReadFile(led), "1");  // the other link is still up
  // Only the "steady" link still counts as connected.
  EXPECT_EQ(ConnectedLinks(), 1);

  broker.Start();
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return StatusOf("restart") == "1"; }, 40s));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 10s + 5s);  // the loop period and the attempt
  // subscribed again: the link is not deaf after a reconnection
  ASSERT_TRUE(Eventually([&] { return seen.Count("subscribe") == 2; }));
  // Publishes on every poll, because the new subscription may not yet be active when the status
  // turns "1".
  ASSERT_TRUE(Eventually([&] {
    (void)broker.Publish("probe/in", "m2");
    return seen.Count("msg m2") >= 1;
  }));
  // Run happened once per connection.
  EXPECT_EQ(seen.Count("run"), 2);

  // every handler ran on the client's event task, none in the library's threads
  const auto worker = ra->proxy->Link().Client()->WorkerId();
  {
    std::lock_guard lk(seen.mu);
    for (auto id : seen.threads) EXPECT_EQ(id, worker);
  }

  // the end of the start context stops the topics and the connect task
  ra->ctx.request_stop();
  // Ending the context runs End, which stops the topics a second time.
  ASSERT_TRUE(Eventually([&] { return seen.Count("unsubscribe") == 2 && seen.Count("stop") == 2; }));
  // Releasing both links leaves none connected, so the LED file is written "0".
  rb.reset();
  ra.reset();
  EXPECT_EQ(ConnectedLinks(), 0);
  EXPECT_EQ(ReadFile(led), "0");
  // Unregisters the probes and resets the globals so later tests see the defaults.
  RemovePubTopic("ProbePub");
  RemoveSubTopic("ProbeSub");
  g_seen = nullptr;
  utils::SetPlatformName("windows");
}

TEST_F(LinkTest, StalledPublishAndSubscribeAreFailures) {
  MosquittoSub sub(broker_, {"stall/t"});
  Running r(std::make_shared<DefaultProxy>(), Link("stall", broker_.PlainPort(), broker_.User(), broker_.Password()));
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(Eventually([&] { return StatusOf("stall") == "1"; }));
  ClientPtr c = r.proxy->Link().Client();
  EXPECT_EQ(PublishTimeout(c, "stall/t", 1, false, "before"), std::nullopt);
  EXPECT_EQ(sub.WaitFor("stall/t"), "before");

  // Pause keeps the connection open but silent, so the publish waits for an acknowledgement until
  // its time-out instead of failing at once.
  broker_.Pause();
  testing::internal::CaptureStdout();
  Error pub = PublishTimeout(c, "stall/t", 1, false, "during");  // the full 5 s wait
  Error subscribe = SubscribeTimeout(c, "stall/x", 1, nullptr, 1000ms);
  std::string out = testing::internal::GetCapturedStdout();
  broker_.Resume();
  // Both stalled calls return errors and log the failed topic.
  EXPECT_TRUE(pub.has_value());
  EXPECT_TRUE(subscribe.has_value());
  EXPECT_THAT(out, HasSubstr("Publish failure topic:stall/t,error："));
  EXPECT_THAT(out, HasSubstr("Subscribe failure topic:stall/x,error："));
}

// ---- the signed identity ----

TEST(Zorvex, IdentityGivesClientIdUserAndSignedPassword) {
  testsupport::TempDir tmp;
  std::map<std::string, std::string> id{{"sn", "A1"}, {"secret", "s3cret"}, {"ip", "10.1.2.3"}, {"port", "1883"}};
  // With sn "A1": client id "A1A1|...", user "A1|A1", port 1883 + 2 = 1885, session kept,
  // keep-alive 60, time-out 30.
  BaseStruct b = ZorvexSettings(id);
  const std::string ts = kZorvexTimestamp;
  ASSERT_EQ(ts.size(), 10u);
  EXPECT_EQ(b.Clientid, "A1A1|securemode=3,signmethod=hmacsha256,timestamp=" + ts + "|");
  EXPECT_EQ(b.Username, "A1|A1");
  EXPECT_EQ(b.IP, "10.1.2.3");
  EXPECT_EQ(b.Port, 1885);
  EXPECT_FALSE(b.CleanSession);
  EXPECT_EQ(b.KeepAlive, 60);
  EXPECT_EQ(b.Timeout, 30);
  EXPECT_TRUE(b.SSL.is_null());
  EXPECT_TRUE(b.Lastwill.IsEmpty());

  // the signature as openssl computes it
  const std::string signed_text = "clientIdA1devicenameA1productkeyA1timestamp" + ts;
  std::ofstream(tmp / "text") << signed_text;
  std::string out;
  // openssl dgst prints the hex digest after "= ", so the password must equal the command-line
  // tool's HMAC of the same text and key.
  ASSERT_EQ(testsupport::RunCommand({"openssl", "dgst", "-sha256", "-hmac", "s3cret", tmp / "text"}, &out), 0);
  EXPECT_THAT(out, HasSubstr("= " + b.Password));
  // A 32-byte SHA-256 digest is 64 hex characters.
  EXPECT_EQ(b.Password.size(), 64u);

  // no identity: empty values, port 2
  BaseStruct e = ZorvexSettings({{"port", "x1"}});
  EXPECT_EQ(e.Port, 2);
  EXPECT_EQ(e.Username, "|");
  EXPECT_EQ(e.IP, "");
}

TEST(Zorvex, IniFileLaterSectionWinsAndBrokenFileGivesNothing) {
  testsupport::TempDir tmp;
  // "sn" appears before any section, in [device] and in [other], and the last value, "second",
  // wins. The parser trims the spaces around "=".
  std::ofstream(tmp / "edge.ini") << "sn = top\n[device]\nsn = first\nsecret=k\n[other]\nsn=second\nport = 7\n";
  std::map<std::string, std::string> m{{"keep", "me"}};
  ReadiniFile(tmp / "edge.ini", m);
  // The existing "keep" entry survives: keys are added, and the map is never cleared.
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"keep", "me"}, {"sn", "second"}, {"secret", "k"}, {"port", "7"}}));

  // The unclosed section header is a parse error, so even the following "sn=x" is dropped.
  std::ofstream(tmp / "broken.ini") << "[device\nsn=x\n";
  std::map<std::string, std::string> b;
  ReadiniFile(tmp / "broken.ini", b);
  EXPECT_TRUE(b.empty());
  // An absent file leaves the map untouched.
  ReadiniFile(tmp / "absent.ini", b);
  EXPECT_TRUE(b.empty());
}

TEST(Zorvex, SerialNumberReplacesEveryPlaceholderInTopics) {
  MQTTConfig c;
  // {ts} is not the sn placeholder, so it stays.
  c.PubTopics = {{1, "up/{sn}/data/{sn}/{ts}", "RealData", 0, false, "", ""}};
  c.SubTopics = {{2, "down/{sn}", "Write", 0, "", "", {"resp/{sn}", 0, false, ""}},
                 {3, "cfg/{sn}", "Configure", 0, "", "", {"", 0, false, "{sn}.js"}}};
  ReplaceSn(c, "A1");
  EXPECT_EQ(c.PubTopics[0].Topic, "up/A1/data/A1/{ts}");
  EXPECT_EQ(c.SubTopics[0].Topic, "down/A1");
  EXPECT_EQ(c.SubTopics[0].Response.Topic, "resp/A1");
  EXPECT_EQ(c.SubTopics[1].Topic, "cfg/A1");
  // Response templates are outside the substitution.
  EXPECT_EQ(c.SubTopics[1].Response.TemplateOrMessage, "{sn}.js");
}

// Reads one MQTT CONNECT packet from a TCP client of a loopback listener.
struct ConnectPacket {
  std::string client_id, username, password;
  int keep_alive = -1;
  bool clean = true;
};

// Reads an MQTT string: a 2-byte big-endian length, then that many bytes. 00 04 'M' 'Q' 'T' 'T'
// gives "MQTT" and moves i by 6. With fewer than two bytes left it returns an empty string and
// leaves i unchanged.
std::string Str(const std::string& b, size_t& i) {
  if (i + 2 > b.size()) return {};
  size_t n = (static_cast<unsigned char>(b[i]) << 8) | static_cast<unsigned char>(b[i + 1]);
  i += 2;
  std::string s = b.substr(i, n);
  i += n;
  return s;
}

std::optional<ConnectPacket> AcceptConnect(int lfd) {
  pollfd p{lfd, POLLIN, 0};
  // Waits up to 30 s for the adapter's connection, then allows 10 s of silence per read.
  if (::poll(&p, 1, 30000) != 1) return std::nullopt;
  int fd = ::accept(lfd, nullptr, nullptr);
  if (fd < 0) return std::nullopt;
  std::string buf;
  char tmp[512];
  size_t need = 0;
  while (true) {
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, 10000) != 1) break;
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    // Once two bytes are in, decodes the remaining-length field: 7 bits per byte, lowest first,
    // with the high bit meaning another byte follows. Bytes 0x10 0xC1 0x01 give 0x41 + 1*128 =
    // 193, with the last length byte at index 2. The whole packet is then 2 + 1 + 193 = 196 bytes.
    if (need == 0 && buf.size() >= 2) {
      size_t len = 0, mul = 1, i = 1;
      for (; i < buf.size(); ++i) {
        len += (static_cast<unsigned char>(buf[i]) & 0x7F) * mul;
        mul *= 128;
        if (!(static_cast<unsigned char>(buf[i]) & 0x80)) break;
      }
      // While the length field is incomplete, need stays 0 and reading goes on.
      if (i < buf.size()) need = i + 1 + len;
    }
    if (need && buf.size() >= need) break;
  }
  ::close(fd);
  // 0x10 is the CONNECT packet type with no flags; a short packet or any other type gives no
  // result.
  if (need == 0 || buf.size() < need || static_cast<unsigned char>(buf[0]) != 0x10) return std::nullopt;
  size_t i = 1;
  while (static_cast<unsigned char>(buf[i]) & 0x80) ++i;
  ++i;
  ConnectPacket c;
  Str(buf, i);  // "MQTT"
  ++i;          // level
  const unsigned char flags = static_cast<unsigned char>(buf[i++]);
  c.keep_alive = (static_cast<unsigned char>(buf[i]) << 8) | static_cast<unsigned char>(buf[i + 1]);
  i += 2;
  // Connect flags: 0x02 clean session, 0x04 will present (its topic and message are skipped), 0x80
  // user name, 0x40 password. The payload holds these in that order after the client id.
  c.clean = flags & 0x02;
  c.client_id = Str(buf, i);
  if (flags & 0x04) {
    Str(buf, i);
    Str(buf, i);
  }
  if (flags & 0x80) c.username = Str(buf, i);
  if (flags & 0x40) c.password = Str(buf, i);
  return c;
}

TEST(Zorvex, ConnectsToPortPlusTwoOfTheIdentityWithItsCredentials) {
  SetConnectRetryPeriod(1s);
  // Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);

  testsupport::TempDir tmp;
  // The identity names port - 2, so the adapter's +2 lands on this listener. The section name does
  // not matter because sections are ignored.
  std::ofstream(tmp / "edge.ini") << "[base]\nsn=GW0042\nsecret=topsecret\nip=127.0.0.1\nport=" << port - 2 << "\n";
  SetIdentityFile(tmp / "edge.ini");
  // Port 1, a CA file and a will topic are configured, yet a plaintext CONNECT arrives at the
  // identity's port.
  MQTTConfig cfg = Link("zv", 1);  // the configured settings play no part
  cfg.ClassName = "zorvex";
  cfg.Base.SSL = {{"ca", "x.crt"}};
  cfg.Base.Lastwill.Topic = "will";
  testing::internal::CaptureStdout();
  Running r(std::make_shared<ZorvexProxy>(), cfg);
  auto pkt = AcceptConnect(lfd);
  // The link is stopped and released before the captured output is read, so log lines from its end
  // are included.
  r.ctx.request_stop();
  r.proxy.reset();
  std::string out = testing::internal::GetCapturedStdout();
  ::close(lfd);
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(pkt.has_value());
  // Only sn and secret feed the client id and password, so the expected values come from those two
  // alone.
  BaseStruct want = ZorvexSettings({{"sn", "GW0042"}, {"secret", "topsecret"}});
  EXPECT_EQ(pkt->client_id, want.Clientid);
  EXPECT_EQ(pkt->username, "GW0042|GW0042");
  EXPECT_EQ(pkt->password, want.Password);
  EXPECT_EQ(pkt->keep_alive, 60);
  EXPECT_FALSE(pkt->clean);
  EXPECT_THAT(out, HasSubstr("zorvex Proxy link :[zv] Start"));
  // The signed password must not be logged.
  EXPECT_THAT(out, Not(HasSubstr(want.Password)));
  SetIdentityFile("/etc/msg/edge.ini");
}

}  // namespace
}  // namespace right::outputs::mqttService::proxys
