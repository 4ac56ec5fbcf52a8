// Store and forward of the MQTT output across a broker outage and a crash:
// the MQTT output runs as a process (history_gateway) with a "RealData" topic
// in collection mode and a "History" topic, both at QoS 1, against a real
// mosquitto. The template logs every payload it renders ("RENDERED ...").
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "seriescache/seriescache.h"
#include "tests/support/configdb.h"
#include "tests/support/mosquitto.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The payloads a run's log shows as rendered, in order.
std::vector<std::string> Rendered(const fs::path& log) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(log));
  std::string line;
  const std::string mark = "RENDERED ";
  while (std::getline(in, line)) {
    auto p = line.find(mark);
    if (p != std::string::npos) out.push_back(line.substr(p + mark.size()));
  }
  return out;
}

int64_t RenderTime(const std::string& payload) { return nlohmann::json::parse(payload).at("t").get<int64_t>(); }

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class F>
bool WaitUntil(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class HistoryProcessTest : public ::testing::Test {
 protected:
  explicit HistoryProcessTest(const std::string& history_config = R"({"freq":20})") {
    app_ = fs::path(tmp_.path()) / "app";
    fs::create_directories(app_ / "mqtt" / "realtime");
    std::ofstream(app_ / "mqtt" / "realtime" / "rt.js")
        << "var p = JSON.stringify({t: Date.now(), v: data[0].val});\nconsole.error('RENDERED ' + p);\np\n";
    nlohmann::json cfg = {{"ip", "127.0.0.1"},     {"port", broker_.PlainPort()}, {"username", broker_.User()},
                          {"password", broker_.Password()}, {"clientid", "hist-gw"},  {"keep_alive", 2},
                          {"timeout", 3},          {"clean_session", true}};
    std::string err;
    EXPECT_TRUE(testsupport::BuildConfigDb(
        (app_ / "config.db").string(),
        {testsupport::SchemaSQL(),
         "INSERT INTO right_mqtt_links VALUES (1,'L','MQTT','" + cfg.dump() + "',0,1)",
         R"(INSERT INTO right_mqtt_pubtopics VALUES
             (10,1,'RealData','rt',1,0,'{"publishType":"collection"}','rt.js'),
             (11,1,'History','hist',1,0,')" + history_config + R"(',NULL))",
         "INSERT INTO right_mqtt_points (topicId, tagId, advance) VALUES (10,'hist.seq',NULL)"},
        &err))
        << err;
  }

  bool StartGateway(testsupport::Process& p, const std::string& log) {
    std::string err;
    // The gateway runs in its program folder: the test runs the helper there.
    auto cwd = fs::current_path();
    fs::current_path(app_);
    bool ok = p.Start({HISTORY_GATEWAY, (app_ / "config.db").string()}, log, &err);
    fs::current_path(cwd);
    EXPECT_TRUE(ok) << err;
    return ok;
  }

  testsupport::TempDir tmp_;
  testsupport::Mosquitto broker_;
  fs::path app_;
};

TEST_F(HistoryProcessTest, NothingRenderedDuringAnOutageIsLostAcrossAKill) {
  const std::string log1 = (fs::path(tmp_.path()) / "run1.log").string();
  const std::string log2 = (fs::path(tmp_.path()) / "run2.log").string();
  auto sub1 = std::make_unique<testsupport::MosquittoSub>(broker_, std::vector<std::string>{"rt", "hist"});

  testsupport::Process g1;
  ASSERT_TRUE(StartGateway(g1, log1));
  ASSERT_TRUE(sub1->WaitFor("rt", 30s)) << ReadFile(log1);

  // Broker down; the first run keeps payloads, then dies in the middle.
  const int64_t down_at = NowMs();
  broker_.Stop();
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(log1).find("缓存数据") != std::string::npos; }, 30s)) << ReadFile(log1);
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(g1.Signal(SIGKILL));
  ASSERT_TRUE(g1.WaitExit(10s));

  // Second run, broker still down: keeps more.
  testsupport::Process g2;
  ASSERT_TRUE(StartGateway(g2, log2));
  ASSERT_TRUE(WaitUntil([&] { return Rendered(log2).size() >= 10; }, 30s)) << ReadFile(log2);

  // Broker back. The gateway is held still while a new subscriber is made,
  // so nothing it sends can pass before the subscription.
  ASSERT_TRUE(g2.Signal(SIGSTOP));
  std::vector<std::string> must = Rendered(log1);
  ASSERT_FALSE(must.empty());
  must.pop_back();  // the render the kill may have cut short before it was kept
  for (const auto& p : Rendered(log2)) must.push_back(p);
  // Published at QoS 1 before the broker went: already delivered to sub1 or
  // lost with the broker's queues; what counts is what came after the stop.
  must.erase(std::remove_if(must.begin(), must.end(), [&](const std::string& p) { return RenderTime(p) < down_at + 200; }),
             must.end());
  ASSERT_GE(must.size(), 10u);
  broker_.Start();
  auto sub2 = std::make_unique<testsupport::MosquittoSub>(broker_, std::vector<std::string>{"rt", "hist"});
  ASSERT_TRUE(g2.Signal(SIGCONT));

  auto received = [&] {
    std::vector<testsupport::SubMessage> all = sub1->Messages();
    for (auto& m : sub2->Messages()) all.push_back(m);
    return all;
  };
  auto missing = [&] {
    std::vector<std::string> out;
    auto all = received();
    for (const auto& p : must) {
      if (std::none_of(all.begin(), all.end(), [&](const auto& m) { return m.payload == p; })) out.push_back(p);
    }
    return out;
  };
  EXPECT_TRUE(WaitUntil([&] { return missing().empty(); }, 45s))
      << missing().size() << " of " << must.size() << " missing, first " << missing().front() << "\n"
      << ReadFile(log2).substr(0, 20000);

  // The kept payloads came through History in the order they were rendered.
  std::vector<int64_t> order;
  for (const auto& m : sub2->Messages()) {
    if (m.topic != "hist") continue;
    if (std::find(must.begin(), must.end(), m.payload) == must.end()) continue;
    int64_t t = RenderTime(m.payload);
    if (std::find(order.begin(), order.end(), t) == order.end()) order.push_back(t);
  }
  EXPECT_EQ(order.size(), must.size());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // The drain ended with an empty store.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(log2).find("从缓存中获取第一条历史数据出错") != std::string::npos; }, 30s));
}

// A drain with no pause (a window of publishes on their way) of a store
// filled before the start; the gateway is killed in the middle of it and
// started again: every record arrives, first arrivals in order, and at most
// one window of them twice.
class WindowedDrainProcessTest : public HistoryProcessTest {
 protected:
  WindowedDrainProcessTest() : HistoryProcessTest(R"({"freq":0})") {}
};

TEST_F(WindowedDrainProcessTest, KillInTheMiddleLosesNothingAndRepeatsAtMostOneWindow) {
  constexpr int kRecords = 10000;
  constexpr size_t kWindow = 64;
  std::vector<std::string> want;
  {
    // the store as the gateway keeps it (1000 records a shard)
    std::shared_ptr<seriescache::ISeriesCache> store;
    seriescache::Error err = seriescache::New((app_ / "mqttCache").string(), "L", 1000, 2097152000, store);
    ASSERT_FALSE(err) << err.Text();
    for (int i = 0; i < kRecords; ++i) {
      want.push_back(nlohmann::json({{"t", i}, {"pad", std::string(100, 'p')}}).dump());
      ASSERT_FALSE(store->PushBackRecord(want.back()));
    }
  }
  auto sub = std::make_unique<testsupport::MosquittoSub>(broker_, std::vector<std::string>{"hist"});
  auto hist = [&] {
    std::vector<std::string> out;
    for (auto& m : sub->Messages()) {
      // the records filled in (payloads the runs keep before they connect
      // come after them)
      if (m.topic == "hist" && m.payload.find("\"pad\"") != std::string::npos) out.push_back(std::move(m.payload));
    }
    return out;
  };
  const std::string log1 = (fs::path(tmp_.path()) / "run1.log").string();
  const std::string log2 = (fs::path(tmp_.path()) / "run2.log").string();
  testsupport::Process g1;
  ASSERT_TRUE(StartGateway(g1, log1));
  auto poll = [&](auto f, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  ASSERT_TRUE(poll([&] { return sub->Messages().size() >= 500; }, 60s)) << ReadFile(log1);
  ASSERT_TRUE(g1.Signal(SIGKILL));
  ASSERT_TRUE(g1.WaitExit(10s));
  const size_t at_kill = hist().size();
  ASSERT_LT(at_kill, want.size()) << "killed after the drain ended";

  testsupport::Process g2;
  ASSERT_TRUE(StartGateway(g2, log2));
  auto firsts = [&] {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (auto& p : hist()) {
      if (seen.insert(p).second) out.push_back(std::move(p));
    }
    return out;
  };
  EXPECT_TRUE(WaitUntil([&] { return firsts().size() >= want.size(); }, 120s))
      << firsts().size() << " of " << want.size() << "\n"
      << ReadFile(log2).substr(0, 20000);
  const auto got = firsts();
  EXPECT_TRUE(got == want) << got.size();
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (got[i] != want[i]) {
      ADD_FAILURE() << "first arrival " << i << " is " << got[i] << ", not " << want[i];
      break;
    }
  }
  EXPECT_LE(hist().size() - want.size(), kWindow) << "killed after " << at_kill;
  ASSERT_TRUE(g2.Signal(SIGKILL));
}

}  // namespace
