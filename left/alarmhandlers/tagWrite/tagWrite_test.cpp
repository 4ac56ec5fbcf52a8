// The tag-write notifier through the real buses: decoding, the lists chosen
// by alarm type, and the write requests published.
#include "left/alarmhandlers/tagWrite/tagWrite.h"

#include <gtest/gtest.h>

#include "eventbus/eventbus.h"
#include "tests/support/bustap.h"

namespace left::alarmhandlers::tagWrite {
namespace {

using namespace std::chrono_literals;

TEST(TagWriteDecodeTest, Records) {
  struct Case {
    const char* json;
    bool ok;
    size_t trigger, clear;
  };
  const Case cases[] = {
      {R"({"trigger":[{"id":"a","val":"1","x":5}],"clear":[{"id":"a","val":"0"}]})", true, 1, 1},
      {R"({"trigger":[{"id":"a"}]})", true, 1, 0},
      {R"({"trigger":[{"id":"a","val":1}]})", false, 0, 0},  // a number value
      {R"({"trigger":{"id":"a"}})", false, 0, 0},
      {R"({"trigger":["a"]})", false, 0, 0},
      {R"([])", false, 0, 0},
      {R"({})", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    tagWriteParam p;
    auto err = DecodeTagWriteParam(nlohmann::json::parse(c.json), p);
    EXPECT_EQ(!err, c.ok) << err.value_or("");
    if (c.ok) {
      EXPECT_EQ(p.Trigger.size(), c.trigger);
      EXPECT_EQ(p.Clear.size(), c.clear);
    }
  }
}

TEST(TagWriteAgentTest, PublishesTheListOfTheAlarmType) {
  testsupport::BusTap<model::WriteItemsPtr> writes(eventbus::SubscribeWrite);
  TagWriteAgent agent;
  AlarmHandlerSet set{"g1", "tagWrite", {"hot"}, R"({"trigger":[{"id":"u.b","val":"1"},{"id":"u.c"}]})", {}, {}};
  std::stop_source ctx;
  ASSERT_FALSE(agent.Start(ctx.get_token(), set));

  auto next = [&]() -> std::optional<model::WriteItemList> {
    auto w = writes.Next(3s);
    if (!w || !*w) return std::nullopt;
    return **w;
  };
  eventbus::PublishAlarm({"hot", "AlarmTrigger", "u.a", "Good", "95", "", "", 1});
  auto w = next();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (model::WriteItemList{{"u.b", "1"}, {"u.c", ""}}));
  // No "clear": the recovery publishes an empty request.
  eventbus::PublishAlarm({"hot", "AlarmRecover", "u.a", "Good", "50", "", "", 5});
  w = next();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->empty());
  // Another type, or an alarm that is not related: nothing.
  eventbus::PublishAlarm({"hot", "Other", "u.a", "Good", "50", "", "", 1});
  eventbus::PublishAlarm({"cold", "AlarmTrigger", "u.a", "Good", "50", "", "", 1});
  EXPECT_FALSE(writes.Next(500ms));
  ctx.request_stop();

  // A number as a value: the group does not start.
  TagWriteAgent bad;
  set.CommunicateConfig = R"({"trigger":[{"id":"u.b","val":1}]})";
  auto err = bad.Start(ctx.get_token(), set);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, kBadConfig);
}

}  // namespace
}  // namespace left::alarmhandlers::tagWrite
