// A link with the event, state and command topics against a real broker,
// across a broker restart.
#include <gtest/gtest.h>

#include <algorithm>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "right/outputs/mqttService/link_base.h"
#include "right/outputs/mqttService/proxys/proxys.h"
#include "right/outputs/mqttService/topics/pubTopics/state_topics.h"
#include "right/outputs/mqttService/topics/subTopics/subTopics.h"
#include "right/outputs/mqttService/topics/subTopics/test_helpers.h"
#include "tests/support/bustap.h"

namespace {

using namespace subtopics_test;
namespace mqtt = right::outputs::mqttService;

// Returns a snapshot of the payloads seen on one exact topic, in arrival order, so the waits below
// call it again on each poll.
std::vector<std::string> Payloads(const testsupport::MosquittoSub& sub, const std::string& topic) {
  std::vector<std::string> out;
  for (const auto& m : sub.Messages())
    if (m.topic == topic) out.push_back(m.payload);
  return out;
}

// Reads the link's status tag from the latest-value cache; nullopt means the tag is not cached
// yet, and the test waits for "0" after the broker stops and "1" after it returns.
std::optional<std::string> LinkStatus(const std::string& link) {
  model::GoRecord r;
  if (!leftcache::cache::GetCacheTag(mqtt::StatusTagId(link), r)) return std::nullopt;
  return r.Val;
}

TEST(MqttTopics, EventStateAndCommandTopicsOnALink) {
  // A one-second retry period lets the link come back soon after the broker restarts, well within
  // the 60 s waits.
  mqtt::SetConnectRetryPeriod(1s);
  InDir dir;
  WriteFile(dir.path() / "mqtt/event/ev.js", "JSON.stringify({tag: event.TagId, client: base.clientid})");
  WriteFile(dir.path() / "mqtt/deviceStatus/all.js", "device.DeviceCode + '=' + device.Status");
  WriteFile(dir.path() / "mqtt/inquire/q.js",
            "JSON.stringify({status: true, message: data + ':' + device2Tag.e2eDev.join(',')})");
  WriteFile(dir.path() / "mqtt/write/w.js",
            "JSON.stringify({topic: 'e2e/ack', value: 'ok', writeTags: JSON.parse(data)})");
  WriteFile(dir.path() / "mqtt/writeResponse/r.js",
            "JSON.stringify({topic: 'e2e/written', value: data.id + ':' + seq + ':' + data.status})");
  mqtt::topics::pubTopics::RegisterStateTopics();
  mqtt::topics::subTopics::RegisterSubTopics();
  // all.js renders DeviceCode '=' Status, so this "1" for e2eDev is expected on e2e/all as
  // "e2eDev=true"; the wait makes sure the cache holds it before the proxy starts.
  leftcache::cache::InsertCache({{"system.e2eDev_status", 0, "1", 1}});
  ASSERT_TRUE(WaitUntil([] {
    model::GoRecord r;
    return leftcache::cache::GetCacheTag("system.e2eDev_status", r);
  }));

  testsupport::Mosquitto broker;
  mqtt::MQTTConfig c;
  c.LinkName = "e2e";
  c.ClassName = "MQTT";
  c.Base.IP = "127.0.0.1";
  c.Base.Port = broker.PlainPort();
  c.Base.Clientid = "gw-e2e";
  c.Base.Username = broker.User();
  c.Base.Password = broker.Password();
  c.Base.CleanSession = true;
  c.Base.KeepAlive = 30;
  c.Base.Timeout = 10;
  c.DeviceId2Ext = {{"e2eDev", nlohmann::json::object()}};
  c.Device2Tags = {{"e2eDev", {"e2e.t1", "e2e.t2"}}};
  c.PubTopics = {{1, "e2e/online", "Connected", 1, false, "gateway up", ""},
                 {2, "e2e/event", "Event", 1, false, "ev.js", ""},
                 {3, "e2e/all", "AllDeviceState", 1, false, "all.js", ""}};
  c.SubTopics = {{1, "e2e/inquire", "Inquire", 1, "q.js", "", {"e2e/inquire/reply", 1, false, ""}},
                 {2, "e2e/write", "Write", 1, "w.js", "", {"e2e/write/reply", 1, false, "r.js"}}};

  auto sub = std::make_unique<testsupport::MosquittoSub>(broker, std::vector<std::string>{"e2e/#"});
  std::stop_source ctx;
  auto proxy = std::make_shared<mqtt::proxys::DefaultProxy>();
  // Start returns a falsy value on success.
  ASSERT_FALSE(proxy->Start(ctx.get_token(), c));
  EXPECT_EQ(sub->WaitFor("e2e/online"), "gateway up");
  EXPECT_EQ(sub->WaitFor("e2e/all"), "e2eDev=true");

  // Subscriptions are in place once the connect handling is done.
  auto platform = Connect(broker, "platform");
  ASSERT_TRUE(platform);
  // The inquiry is published again on each poll because the link's subscriptions may not exist
  // yet; only the first reply is checked, so repeats do no harm.
  ASSERT_TRUE(WaitUntil([&] {
    (void)platform->Publish("e2e/inquire", "q", 1, false, 20s);
    return !Payloads(*sub, "e2e/inquire/reply").empty();
  }));
  // q.js joins the request "q" with the tags of e2eDev from Device2Tags: "q" + ':' +
  // "e2e.t1,e2e.t2".
  EXPECT_EQ(Payloads(*sub, "e2e/inquire/reply")[0], "q:e2e.t1,e2e.t2");

  // ev.js reads event.TagId, which this call fills from its third field, so "first" appears as
  // "tag".
  eventbus::PublishAlarm({"ev", "", "first", "", "", "", "", 1});
  EXPECT_EQ(sub->WaitFor("e2e/event"), R"({"tag":"first","client":"gw-e2e"})");

  // A write reaches the bus only for a tag the registry knows.
  leftcache::structure::Instance().InsertTag({"e2e.t1", "Fake", "e2eDev", model::AV});
  // The tap is made before the write is published so the bus item cannot pass unseen.
  testsupport::BusTap<model::WriteItemsPtr> writes(eventbus::SubscribeWrite);
  ASSERT_TRUE(
      platform->Publish("e2e/write", R"([{"writeTagID":"e2e.t1","writeValue":"5","seq":"q1"}])", 1, false, 20s).ok());
  EXPECT_EQ(sub->WaitFor("e2e/ack"), "ok");
  // No input takes the write here: the result is the test's, with the
  // write's token.
  auto written = writes.Next(20s);
  ASSERT_TRUE(written && (*written)->size() == 1u);
  const model::GoWriteItem item = (*written)->at(0);
  EXPECT_EQ(item.TagId, "e2e.t1");
  EXPECT_NE(item.Token, 0u);
  // The result is sent again on each poll until it shows up; r.js renders id:seq:status, with seq
  // "q1" coming from the write request, giving "e2e.t1:q1:true".
  ASSERT_TRUE(WaitUntil([&] {
    eventbus::PublishWriteResult(model::ResultOf(item, true));
    return !Payloads(*sub, "e2e/written").empty();
  }));
  EXPECT_EQ(Payloads(*sub, "e2e/written"), std::vector<std::string>{"e2e.t1:q1:true"});

  // The broker goes away: what happens meanwhile is not sent later.
  sub.reset();
  platform.reset();
  broker.Stop();
  ASSERT_TRUE(WaitUntil([] { return LinkStatus("e2e") == "0"; }, 60s));
  // This alarm is raised while the link is offline; the loop at the end checks that it never gets
  // published.
  eventbus::PublishAlarm({"ev", "", "offline", "", "", "", "", 1});
  broker.Start();
  sub = std::make_unique<testsupport::MosquittoSub>(broker, std::vector<std::string>{"e2e/#"});
  ASSERT_TRUE(WaitUntil([] { return LinkStatus("e2e") == "1"; }, 60s));
  EXPECT_EQ(sub->WaitFor("e2e/online", 60s), "gateway up");
  // Forwarding again, each event once.
  ASSERT_TRUE(WaitUntil([&] {
    // Events raised just after reconnecting may not be forwarded yet, so "after" is raised again
    // until one arrives; only then is "once" raised, exactly once.
    if (Payloads(*sub, "e2e/event").empty()) eventbus::PublishAlarm({"ev", "", "after", "", "", "", "", 1});
    return !Payloads(*sub, "e2e/event").empty();
  }));
  eventbus::PublishAlarm({"ev", "", "once", "", "", "", "", 1});
  const std::string once = R"({"tag":"once","client":"gw-e2e"})";
  ASSERT_TRUE(WaitUntil([&] {
    auto p = Payloads(*sub, "e2e/event");
    return std::count(p.begin(), p.end(), once) >= 1;
  }));
  // The pause gives any duplicate of "once" time to arrive before the count is taken.
  std::this_thread::sleep_for(300ms);
  auto events = Payloads(*sub, "e2e/event");
  EXPECT_EQ(std::count(events.begin(), events.end(), once), 1);
  for (const auto& p : events) EXPECT_EQ(p.find("offline"), std::string::npos) << p;

  // The stop is requested before the proxy is released.
  ctx.request_stop();
  proxy.reset();
}

}  // namespace
