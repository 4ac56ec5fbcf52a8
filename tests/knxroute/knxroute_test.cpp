// The "KNX_IP" input against knxd: knxd routes (driver ip) on 224.0.23.12:3671
// in a network namespace of its own, joined by a veth pair to the gateway's
// namespace, where the input's socket is opened. knxtool drives the bus
// through knxd's unix socket; a small sender in knxd's namespace sends frames
// of its own. The gateway namespace has no multicast route: what the input
// sends leaves through the interface it joined the group on.
//
// The input runs in the collection side as the gateway wires it: the task
// document from a configuration database through the input reader, readings
// through the read pipeline into the process's cache, writes from
// WriteEventBus through the write converter, results on WriteResultEventBus. Needs root for the namespaces; without it
// the tests are skipped, unless GW_REQUIRE_NETNS=1 makes that a failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "eventbus/eventbus.h"
#include "left/agent/collector.h"
#include "left/agent/stages.h"
#include "left/inputs/inputs.h"
#include "left/inputs/knxip/knxip.h"
#include "left/inputs/knxip/knxnet/knxnet.h"
#include "left/inputs/knxip/router.h"
#include "left/leftdb/inputsSets/inputsSets.h"
#include "left/writeunit/writeunit.h"
#include "leftcache/cache/cache.h"
#include "leftcache/structure/structure.h"
#include "tests/knxroute/knxd_bus.h"
#include "tests/support/configdb.h"
#include "tests/support/process.h"
#include "utils/channel.h"

namespace knxip = left::inputs::knxip;
namespace inputs = left::inputs;
namespace knxnet = left::inputs::knxip::knxnet;
namespace cemi = left::inputs::knxip::cemi;
using knxtest::ReadText;
using namespace std::chrono_literals;

namespace {

// Runs `f` on a thread that has entered the named network namespace; sockets
// made there stay in it.
template <class F>
bool InNamespace(const std::string& ns, F f) {
  bool ok = false;
  std::thread([&] {
    int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) {
      ok = true;
      f();
    }
    close(nsfd);
  }).join();
  return ok;
}

class KnxRouting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new knxtest::KnxdBus;
    bool fatal = false;
    if (!bus_->Up("kr", &skip_, &fatal)) {
      required_ = fatal || knxtest::NetnsRequired();
      if (!fatal && required_) skip_ += " (GW_REQUIRE_NETNS=1)";
      return;
    }
    name_ = bus_->Name();
    dir_ = bus_->Dir();
    sock_ = bus_->Socket();
    // No multicast route on the gateway's side.
    testsupport::RunCommand({"ip", "-n", name_ + "-gw", "route", "del", "224.0.0.0/4"});
    knxip::Register();
  }

  static void TearDownTestSuite() {
    delete bus_;  // knxd ended, namespaces deleted
    bus_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) {
      if (required_) FAIL() << skip_;
      GTEST_SKIP() << skip_;
    }
    n_ = ++counter_;
    results_sub_ = eventbus::SubscribeWriteResult([r = results_](const model::GoWriteResult& v) { r->Send(v); });
    // Everything knxd puts on the bus, as knxtool prints it.
    listen_log_ = dir_ / ("listen_" + std::to_string(n_) + ".txt");
    ASSERT_TRUE(
        listener_.Start({"stdbuf", "-oL", "knxtool", "groupsocketlisten", "local:" + sock_}, listen_log_.string()));
    std::this_thread::sleep_for(200ms);
  }

  void TearDown() override {
    // Ending the start context stops the input and the pipelines.
    ctx_.request_stop();
    collector_.reset();
    results_sub_.Cancel();
    listener_.Stop();
    if (HasFailure() && !dir_.empty()) std::cerr << "knxd log:\n" << ReadText(dir_ / "knxd.log") << "\n";
  }

  // This test's tag id: tags live in a device of their own per test, so the
  // process-wide cache and registry never mix two tests' values.
  std::string Id(const std::string& tag) const { return "d" + std::to_string(n_) + "." + tag; }

  // The configuration database: channel "bus<n>" of input "KNX_IP" with the
  // tags given as (tag, groupAddress, objectType, dataType), in a category
  // table of the fixture's own.
  std::shared_ptr<utils::sqldb::DB> Config(const std::vector<std::array<std::string, 4>>& tags,
                                           const std::string& channel_extra = "1, 1000, 100") {
    const std::string dev = "d" + std::to_string(n_), channel = "bus" + std::to_string(n_);
    std::string sql =
        "CREATE TABLE knx_tags (id TEXT, groupAddress TEXT, dataType TEXT);\n"
        "INSERT INTO left_protocol (name, category, protocolText, type, dllName) VALUES ('KNX_IP', 'knx_tags', 'knx', "
        "'Ethernet', NULL);\n"
        "INSERT INTO left_Channel (name, protocol, advance, retryCount, pollInterval, comInterval) VALUES ('" +
        channel + "', 'KNX_IP', '{\"IndividualAddr\": \"1.1.20\", \"netAdapter\": \"" + name_ + "g\"}', " +
        channel_extra +
        ");\n"
        "INSERT INTO left_network (channelName, ip, port, timeout) VALUES ('" +
        channel +
        "', '224.0.23.12', 3671, 0);\n"
        "INSERT INTO left_Device (text, description, channelName, slaveID, advance, disable) VALUES ('" +
        dev + "', '', '" + channel + "', '', '', 0);\n";
    for (const auto& t : tags) {
      sql += "INSERT INTO left_inputTag (id, deviceCode, tagCode, description, objectType) VALUES ('" + Id(t[0]) +
             "', '" + dev + "', '" + t[0] + "', '', '" + t[2] + "');\n";
      sql += "INSERT INTO knx_tags (id, groupAddress, dataType) VALUES ('" + Id(t[0]) + "', '" + t[1] + "', '" + t[3] +
             "');\n";
    }
    std::string err;
    const auto path = tmp_ / ("c" + std::to_string(n_) + ".db");
    EXPECT_TRUE(testsupport::BuildConfigDb(path, {testsupport::SchemaSQL(), sql}, &err)) << err;
    return utils::sqldb::DB::OpenReadOnly(path);
  }

  // Starts the collection side as the gateway wires it (the input reader,
  // the read pipeline into the process's cache, the write converter fed by
  // WriteEventBus, results on WriteResultEventBus), the input's sockets in
  // the gateway namespace.
  void Start(const std::vector<std::array<std::string, 4>>& tags, const std::string& channel_extra = "1, 1000, 100") {
    auto db = Config(tags, channel_extra);
    ASSERT_TRUE(db);
    left::agent::Wiring w;
    w.registry = &leftcache::structure::Instance();
    w.toCache = [](const model::RecordsPtr& batch) {
      if (batch) leftcache::cache::Instance().InsertCache(*batch);
    };
    w.convertWrites = [](const model::WriteItemList& items) {
      return left::writeunit::ConvertWriteItems(items, leftcache::structure::Instance());
    };
    collector_ = std::make_unique<left::agent::Collector>(std::move(w), std::make_shared<left::agent::ProcessorStage>(),
                                                          std::make_shared<left::agent::AggregatorStage>());
    ASSERT_TRUE(InNamespace(name_ + "-gw", [&] { collector_->Start(ctx_.get_token(), *db); }));
  }

  // Waits until the cache holds `id` with Good quality and value `want` (any
  // value when empty); the cached record, or the last one seen.
  model::GoRecord WaitCached(const std::string& id, const std::string& want = "",
                             std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    model::GoRecord r;
    do {
      if (leftcache::cache::Instance().GetCacheTag(id, r) && r.Status == model::QUALITY_GOOD &&
          (want.empty() || r.Val == want)) {
        return r;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return r;
  }

  // The next result on WriteResultEventBus, with the time it came.
  std::optional<std::pair<model::GoWriteResult, std::chrono::steady_clock::time_point>> NextResult(
      std::chrono::milliseconds timeout = 5s) {
    auto r = results_->RecvFor(timeout);
    if (!r) return std::nullopt;
    return std::make_pair(*r, std::chrono::steady_clock::now());
  }

  bool WaitListener(const std::string& needle, size_t count = 1, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Count(needle) >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  size_t Count(const std::string& needle) {
    std::string t = ReadText(listen_log_);
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

  int Tool(std::vector<std::string> args) { return bus_->Tool(std::move(args)); }

  // A UDP socket in knxd's namespace.
  int BusSocket() {
    int fd = -1;
    InNamespace(name_ + "-bus", [&] { fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    return fd;
  }
  void SendFrom(int fd, const std::vector<uint8_t>& bytes, const char* ip) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3671);
    inet_pton(AF_INET, ip, &to.sin_addr);
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()))
        << strerror(errno);
  }

  static inline std::string skip_;
  static inline bool required_ = false;
  static inline std::string name_;
  static inline std::filesystem::path dir_;
  static inline std::string sock_;
  static inline knxtest::KnxdBus* bus_ = nullptr;
  static inline int counter_ = 0;


  int n_ = 0;
  testsupport::TempDir tmp_;
  std::stop_source ctx_;
  std::unique_ptr<left::agent::Collector> collector_;
  std::shared_ptr<utils::Chan<model::GoWriteResult>> results_ = std::make_shared<utils::Chan<model::GoWriteResult>>(1000);
  eventbus::Subscription results_sub_;
  testsupport::Process listener_;
  std::filesystem::path listen_log_;
};

TEST_F(KnxRouting, BusWritesBecomeGoodRecordsInTheCache) {
  Start({{"sw", "1/2/3", "AI", "1.x"},
         {"temp", "1/2/4", "AI", "9.001"},
         {"count", "1/2/5", "AI", "7.x"},
         {"level", "1/2/6", "AI", "5.001"},
         {"pad", "01/2/7", "AI", "1.x"},
         {"energy", "1/2/8", "AI", "13.x"},
         {"small", "1/2/9", "AI", "6.x"},
         {"wide", "1/2/10", "AI", "14.x"}});
  struct Case {
    std::vector<std::string> cmd;
    std::string tag, want;  // the cached value (the cache keeps 3 decimals)
  } cases[] = {
      {{"groupswrite", "1/2/3", "1"}, "sw", "1"},
      {{"groupwrite", "1/2/4", "0c", "1a"}, "temp", "21.000"},
      {{"groupwrite", "1/2/5", "01", "02"}, "count", "258"},
      {{"groupwrite", "1/2/6", "80"}, "level", "50"},
      {{"groupswrite", "1/2/7", "1"}, "pad", "1"},  // configured as "01/2/7"
      {{"groupwrite", "1/2/8", "ff", "ff", "ff", "fe"}, "energy", "-2"},
      {{"groupwrite", "1/2/9", "fb"}, "small", "-5"},
      {{"groupwrite", "1/2/10", "3f", "c0", "00", "00"}, "wide", "1.500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    ASSERT_EQ(Tool(c.cmd), 0);
    auto r = WaitCached(Id(c.tag), c.want);
    EXPECT_EQ(r.Status, model::QUALITY_GOOD);
    EXPECT_EQ(r.Val, c.want);
  }
  // A later value replaces the cached one.
  ASSERT_EQ(Tool({"groupswrite", "1/2/3", "0"}), 0);
  EXPECT_EQ(WaitCached(Id("sw"), "0").Val, "0");
}

TEST_F(KnxRouting, StartUpPollIsAnswered) {
  Start({{"a", "2/0/1", "AI", "1.x"}, {"b", "2/0/2", "AV", "7.x"}, {"w", "2/0/3", "AO", "1.x"}}, "2, 1000, 200");
  ASSERT_TRUE(WaitListener("Read from 1.1.20 to 2/0/2", 2, 6s)) << ReadText(listen_log_);
  EXPECT_EQ(Count("Read from 1.1.20 to 2/0/1"), 2u);
  EXPECT_EQ(Count("to 2/0/3"), 0u);  // write-only: never polled
  ASSERT_EQ(Tool({"groupsresponse", "2/0/1", "1"}), 0);
  EXPECT_EQ(WaitCached(Id("a"), "1").Val, "1");
}

// Writes published on WriteEventBus reach the bus and are answered on
// WriteResultEventBus, once each; the failed ones too.
TEST_F(KnxRouting, WritesFromTheBusAreSentAndAnsweredOnce) {
  Start({{"sw", "3/0/1", "BO", "1.x"}, {"num", "3/0/2", "AV", "7.x"}, {"ro", "3/0/3", "MSV", "1.x"}}, "1, 1000, 5000");
  eventbus::PublishWrite(model::WriteItemList{
      {Id("sw"), "1"}, {Id("num"), "513"}, {Id("ro"), "1"}, {Id("num"), "70000"}, {Id("num"), "514"}});
  std::vector<std::string> got;
  std::map<std::string, std::chrono::steady_clock::time_point> sent_at;
  for (int i = 0; i < 5; ++i) {
    auto r = NextResult();
    ASSERT_TRUE(r) << i << " of 5 results";
    const auto& [res, at] = *r;
    const std::string key = res.TagId.substr(res.TagId.find('.') + 1) + "=" + res.TagValue;
    got.push_back(key + (res.Status ? " ok" : " failed"));
    if (res.Status) sent_at[key] = at;
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"num=513 ok", "num=514 ok", "num=70000 failed", "ro=1 failed", "sw=1 ok"}));
  EXPECT_FALSE(results_->RecvFor(500ms)) << "a write answered twice";
  EXPECT_TRUE(WaitListener("Write from 1.1.20 to 3/0/1: 01")) << ReadText(listen_log_);
  EXPECT_TRUE(WaitListener("Write from 1.1.20 to 3/0/2: 02 01")) << ReadText(listen_log_);
  EXPECT_TRUE(WaitListener("Write from 1.1.20 to 3/0/2: 02 02")) << ReadText(listen_log_);
  // The writes of the channel leave one after the other, at least 100 ms
  // apart (each is answered as it leaves; a few ms for the hand-overs).
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const auto& [k, t] : sent_at) times.push_back(t);
  std::sort(times.begin(), times.end());
  ASSERT_EQ(times.size(), 3u);
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 95ms) << i;
  }
  // A written value is cached as Good.
  EXPECT_EQ(WaitCached(Id("sw"), "1").Val, "1");
}

TEST_F(KnxRouting, StrangeDatagramsAndUnicastFrames) {
  Start({{"sw", "4/0/1", "AI", "1.x"}}, "1, 1000, 5000");
  int fd = BusSocket();
  ASSERT_GE(fd, 0);
  SendFrom(fd, {'n', 'o', 't', ' ', 'k', 'n', 'x'}, "224.0.23.12");
  SendFrom(fd, {0x06, 0x10, 0x05, 0x30, 0x00, 0x40}, "224.0.23.12");  // cut short
  // A routing indication sent straight to the gateway's address.
  knxnet::RoutingInd ind;
  ind.Payload = knxip::GroupFrame(knxip::GroupEvent{
      knxip::GroupCommand::Write, cemi::IndividualAddr{0x1105}, cemi::NewGroupAddrString("4/0/1").addr, {1}});
  SendFrom(fd, knxnet::Pack(ind), "10.77.0.1");
  EXPECT_EQ(WaitCached(Id("sw"), "1").Val, "1");
  close(fd);
}

TEST_F(KnxRouting, LostMessagesAreSentAgain) {
  Start({{"a", "5/0/1", "BO", "7.x"}}, "1, 1000, 5000");
  eventbus::PublishWrite(model::WriteItemList{{Id("a"), "1"}, {Id("a"), "2"}, {Id("a"), "3"}, {Id("a"), "4"}});
  ASSERT_TRUE(WaitListener("Write from 1.1.20 to 5/0/1: 00 04")) << ReadText(listen_log_);
  std::this_thread::sleep_for(200ms);
  int fd = BusSocket();
  ASSERT_GE(fd, 0);
  SendFrom(fd, {0x06, 0x10, 0x05, 0x31, 0x00, 0x0A, 0x04, 0x00, 0x00, 0x03}, "224.0.23.12");
  ASSERT_TRUE(WaitListener("Write from 1.1.20 to 5/0/1: 00 04", 2)) << ReadText(listen_log_);
  close(fd);
  std::string t = ReadText(listen_log_);
  EXPECT_EQ(Count("5/0/1: 00 01"), 1u);
  EXPECT_EQ(Count("5/0/1: 00 02"), 2u);
  EXPECT_EQ(Count("5/0/1: 00 03"), 2u);
  // In order: 2, 3, 4 after the first 4.
  auto first4 = t.find("5/0/1: 00 04");
  auto again2 = t.find("5/0/1: 00 02", first4);
  auto again3 = t.find("5/0/1: 00 03", first4);
  auto again4 = t.find("5/0/1: 00 04", first4 + 1);
  EXPECT_LT(again2, again3);
  EXPECT_LT(again3, again4);
  EXPECT_NE(again4, std::string::npos);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(NextResult()) << i;
}

TEST_F(KnxRouting, EndingTheStartContextStopsTheInput) {
  Start({{"sw", "6/0/1", "AI", "1.x"}}, "1, 1000, 5000");
  ASSERT_EQ(Tool({"groupswrite", "6/0/1", "1"}), 0);
  ASSERT_EQ(WaitCached(Id("sw"), "1").Val, "1");
  ctx_.request_stop();  // the input's reader, blocked in receive, ends too
  collector_.reset();
  ASSERT_EQ(Tool({"groupswrite", "6/0/1", "0"}), 0);
  std::this_thread::sleep_for(500ms);
  model::GoRecord r;
  ASSERT_TRUE(leftcache::cache::Instance().GetCacheTag(Id("sw"), r));
  EXPECT_EQ(r.Val, "1");
}

}  // namespace
