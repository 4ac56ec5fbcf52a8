/*
 * Runs the four state topics against a broker started for each test, checking the payloads a
 * subscriber receives. Each topic reads templates written under the fixture's directory.
 * Subscriptions are started and ended by hand to mimic a link going down and coming back. Exact
 * payload lists make sure that nothing extra, missing or out of order was published.
 */
#include "right/outputs/mqttService/topics/pubTopics/state_topics.h"

#include <gtest/gtest.h>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "right/outputs/mqttService/topics/subTopics/test_helpers.h"

namespace right::outputs::mqttService::topics::pubTopics {
namespace {

using namespace subtopics_test;

class StateTopicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test publishes through this client, so a failed connect ends the test in SetUp.
    client_ = Connect(broker_, "gw");
    ASSERT_TRUE(client_);
  }
  PublishStruct Row(const std::string& topic, const std::string& cls, const std::string& tm) {
    // Retain keeps its default; only the fields the topics read are set.
    PublishStruct row;
    row.Topic = topic;
    row.Class = cls;
    row.Qos = 1;
    row.TemplateOrMessage = tm;
    return row;
  }
  static std::vector<std::string> Payloads(const testsupport::MosquittoSub& sub, const std::string& topic) {
    // Keeps the subscriber's arrival order, which the tests compare exactly.
    std::vector<std::string> out;
    for (const auto& m : sub.Messages())
      if (m.topic == topic) out.push_back(m.payload);
    return out;
  }

  // Templates written below `dir_.path()` are the ones the topics load by bare file name.
  InDir dir_;
  testsupport::Mosquitto broker_;
  std::shared_ptr<utils::mqtt::Client> client_;
};

TEST_F(StateTopicsTest, ConnectedTextTemplateMissingAndEmpty) {
  // The script counts its own runs in a global, so "up-1" then "up-2" proves the interpreter is
  // kept between Runs.
  WriteFile(dir_.path() / "mqtt/connect/hello.js", "var n = (typeof n === 'number') ? n + 1 : 1; 'up-' + n;");
  WriteFile(dir_.path() / "mqtt/connect/empty.js", "");
  // `first` and `second` stay empty when nothing may be published; `log` is a fragment that stdout
  // must contain.
  const struct {
    const char* name;
    const char* tm;
    std::optional<std::string> first, second;  // payloads of two connects
    const char* log;
  } cases[] = {
      {"text", "gateway online", "gateway online", "gateway online", "send connected topic success"},
      {"template", "hello.js", "up-1", "up-2", "send connected topic success"},
      {"empty file", "empty.js", "undefined", "undefined", "send connected topic success"},
      {"missing file", "nope.js", std::nullopt, std::nullopt, "连接通知主题的js引擎为空"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh topic per case keeps each subscriber's messages to its own case.
    const std::string t = "conn/" + std::to_string(n++);
    testsupport::MosquittoSub sub(broker_, {t});
    ConnectedTopic topic(LinkStruct{}, Row(t, kClassConnected, c.tm));
    EXPECT_EQ(topic.ClassName(), "Connected");
    testing::internal::CaptureStdout();
    Error e1 = topic.Run(client_);
    // Stop does nothing for ConnectedTopic, so the second Run is a plain reconnect.
    topic.Stop();
    Error e2 = topic.Run(client_);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.log), std::string::npos) << out;
    // A Run fails exactly when no payload is expected, and both Runs agree.
    EXPECT_EQ(!e1, c.first.has_value());
    EXPECT_EQ(!e2, c.first.has_value());
    if (c.first) {
      ASSERT_TRUE(WaitUntil([&] { return Payloads(sub, t).size() >= 2; }));
      EXPECT_EQ(Payloads(sub, t), (std::vector<std::string>{*c.first, *c.second}));
    } else {
      EXPECT_TRUE(Payloads(sub, t).empty());
    }
  }
}

// A burst of alarms while each publish takes a while (a slow template, a
// broker that acknowledges late): every alarm is still forwarded, in order.
TEST_F(StateTopicsTest, ABurstOfSlowEventsLosesNone) {
  WriteFile(dir_.path() / "mqtt/event/slow.js",
            "var until = Date.now() + 15; while (Date.now() < until) {}\nevent.TagId;");
  testsupport::MosquittoSub sub(broker_, {"burst"});
  EventTopic topic(LinkStruct{}, Row("burst", kClassEvent, "slow.js"));
  ASSERT_FALSE(topic.Run(client_));
  // 150 events of at least 15 ms each: over two seconds of forwarding.
  constexpr int kBurst = 150;
  std::vector<std::string> want;
  // All alarms are published back to back, far faster than they can be forwarded, so the topic's
  // backlog must hold them.
  for (int i = 0; i < kBurst; ++i) {
    model::AlarmHistory a;
    a.TagId = "t" + std::to_string(i);
    want.push_back(a.TagId);
    eventbus::PublishAlarm(a);
  }
  // The generous limit covers the slow renders plus broker round trips.
  EXPECT_TRUE(WaitUntil([&] { return Payloads(sub, "burst").size() >= size_t{kBurst}; }, 60s));
  // Equality with `want` checks both that none were lost and that they kept their order.
  EXPECT_EQ(Payloads(sub, "burst"), want);
  topic.Stop();
}

TEST_F(StateTopicsTest, EventForwardsOnlyWhileConnected) {
  WriteFile(dir_.path() / "mqtt/event/ev.js",
            "if (event.TagId === 'bad') throw new Error('no'); event.TagId === 'quiet' ? '' : "
            "JSON.stringify({name: event.EventName, tag: event.TagId, level: event.Level});");
  testsupport::MosquittoSub sub(broker_, {"ev"});
  EventTopic topic(LinkStruct{}, Row("ev", kClassEvent, "ev.js"));
  EXPECT_EQ(topic.ClassName(), "Event");
  auto alarm = [](const std::string& tag) {
    model::AlarmHistory a;
    a.EventName = "high";
    a.TagId = tag;
    a.Level = 2;
    return a;
  };
  // No subscription exists yet, so this alarm is never delivered.
  eventbus::PublishAlarm(alarm("before"));  // not connected yet
  ASSERT_FALSE(topic.Run(client_));
  EXPECT_TRUE(topic.Forwarding());
  eventbus::PublishAlarm(alarm("bad"));    // the template throws: skipped
  eventbus::PublishAlarm(alarm("quiet"));  // an empty result is published too
  eventbus::PublishAlarm(alarm("t1"));
  // Two payloads are expected here: the empty one for "quiet" and the JSON for "t1".
  ASSERT_TRUE(WaitUntil([&] { return Payloads(sub, "ev").size() >= 2; }));
  topic.Stop();
  EXPECT_FALSE(topic.Forwarding());
  eventbus::PublishAlarm(alarm("offline"));  // lost, also after the reconnect
  ASSERT_FALSE(topic.Run(client_));
  eventbus::PublishAlarm(alarm("t2"));
  ASSERT_TRUE(WaitUntil([&] { return Payloads(sub, "ev").size() >= 3; }));
  // The pause gives any unexpected late message time to arrive before the exact comparison.
  std::this_thread::sleep_for(200ms);
  // mosquitto_sub prints an empty payload as "(null)".
  EXPECT_EQ(Payloads(sub, "ev"), (std::vector<std::string>{"(null)", R"({"name":"high","tag":"t1","level":2})",
                                                           R"({"name":"high","tag":"t2","level":2})"}));
  topic.Stop();
  // Only EventName, TagId and Level are set, so the blanks between the empty fields run together.
  EXPECT_EQ(AlarmText(alarm("t9")), "{high  t9     2}");
}

TEST_F(StateTopicsTest, DeviceStateForwardsOnlyWhileConnected) {
  WriteFile(dir_.path() / "mqtt/deviceStatus/ds.js",
            "device.DeviceCode === 'quiet' ? '' : device.DeviceCode + '=' + device.Status;");
  testsupport::MosquittoSub sub(broker_, {"ds"});
  DeviceStateTopic topic(LinkStruct{}, Row("ds", kClassDeviceState, "ds.js"));
  // Sent before Run, so it is missed like the "offline" change below.
  eventbus::PublishDeviceStatus({"before", true});
  ASSERT_FALSE(topic.Run(client_));
  eventbus::PublishDeviceStatus({"quiet", true});  // an empty result publishes nothing
  eventbus::PublishDeviceStatus({"d1", true});
  // Only "d1" arrives; "quiet" renders empty and is not published.
  ASSERT_TRUE(WaitUntil([&] { return Payloads(sub, "ds").size() >= 1; }));
  topic.Stop();
  eventbus::PublishDeviceStatus({"offline", false});
  ASSERT_FALSE(topic.Run(client_));
  eventbus::PublishDeviceStatus({"d2", false});
  ASSERT_TRUE(WaitUntil([&] { return Payloads(sub, "ds").size() >= 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Payloads(sub, "ds"), (std::vector<std::string>{"d1=true", "d2=false"}));
  topic.Stop();
}

TEST_F(StateTopicsTest, MissingTemplatesStayInert) {
  // A missing file and an empty file both leave the template empty, so each class must return the
  // same error and publish nothing.
  for (const char* cls : {kClassEvent, kClassDeviceState, kClassAllDeviceState}) {
    SCOPED_TRACE(cls);
    WriteFile(dir_.path() / "mqtt/event/empty.js", "");
    WriteFile(dir_.path() / "mqtt/deviceStatus/empty.js", "");
    for (const char* file : {"missing.js", "empty.js"}) {
      // The topics are built through the registry, which also checks that each class name maps to
      // its own type.
      RegisterStateTopics();
      auto topic = FindPubTopic(cls)(LinkStruct{}, Row("x", cls, file));
      ASSERT_TRUE(topic);
      EXPECT_EQ(topic->ClassName(), cls);
      Error e = topic->Run(client_);
      ASSERT_TRUE(e);
      EXPECT_NE(e->find("内容为空, 请检查模板文件路径是否正确"), std::string::npos) << *e;
      topic->Stop();
    }
  }
}

TEST_F(StateTopicsTest, AllDeviceStatePublishesEachDeviceWithAState) {
  WriteFile(dir_.path() / "mqtt/deviceStatus/all.js",
            "if (device.DeviceCode === 'adsBad') throw new Error('no');"
            "device.DeviceCode === 'adsEmpty' ? '' : device.DeviceCode + '=' + device.Status;");
  // "adsOn", "adsBad" and "adsEmpty" are stored as "1" and "adsOff" as "0"; "adsNoTag" has no
  // entry at all.
  leftcache::cache::InsertCache({{DeviceStatusTag("adsOn"), 0, "1", 1},
                                 {DeviceStatusTag("adsOff"), 0, "0", 1},
                                 {DeviceStatusTag("adsBad"), 0, "1", 1},
                                 {DeviceStatusTag("adsEmpty"), 0, "1", 1}});
  LinkStruct link;
  for (const char* d : {"adsOn", "adsOff", "adsBad", "adsEmpty", "adsNoTag"})
    link.DeviceId2Ext[d] = nlohmann::json::object();
  testsupport::MosquittoSub sub(broker_, {"all"});
  AllDeviceStateTopic topic(link, Row("all", kClassAllDeviceState, "all.js"));
  EXPECT_EQ(topic.ClassName(), "AllDeviceState");
  // The wait lets the cache take in the entries before Run reads them.
  ASSERT_TRUE(WaitUntil([] {
    model::GoRecord r;
    return leftcache::cache::GetCacheTag(DeviceStatusTag("adsEmpty"), r);
  }));
  ASSERT_FALSE(topic.Run(client_));
  // Three of the five devices publish: "adsBad" throws and "adsNoTag" has no state tag.
  ASSERT_TRUE(WaitUntil([&] { return Payloads(sub, "all").size() >= 3; }));
  std::this_thread::sleep_for(200ms);
  auto p = Payloads(sub, "all");
  // Sorted because publishing follows the link map's order, not the order of insertion.
  std::sort(p.begin(), p.end());
  EXPECT_EQ(p, (std::vector<std::string>{"(null)", "adsOff=false", "adsOn=true"}));  // "(null)": empty
}

}  // namespace
}  // namespace right::outputs::mqttService::topics::pubTopics
