#include "left/alarmhandlers/lifecycle.h"

#include <gtest/gtest.h>

#include "eventbus/eventbus.h"
#include "left/alarmhandlers/recorder_testing.h"
#include "tests/support/loopback.h"
#include "utils/runtime.h"

namespace left::alarmhandlers {
namespace {

using namespace std::chrono_literals;
using testing::Handled;
using testing::Journal;
using testing::Recorder;

AlarmHandlerSet Group(std::string name, std::vector<std::string> relations, std::string conf) {
  AlarmHandlerSet s;
  s.Name = std::move(name);
  s.HandlerType = "recorder";
  s.RelationAlarmTags = std::move(relations);
  s.CommunicateConfig = std::move(conf);
  return s;
}

model::AlarmHistory Alarm(const std::string& event, const std::string& value) {
  return {event, "AlarmTrigger", "t", "Good", value, "", "2023-11-15 06:13:20", 1};
}

TEST(AlarmHandlerLifecycleTest, StartFailures) {
  const std::string secret = "S3cr3t-pw";
  const struct {
    const char* name;
    AlarmHandlerSet set;
    std::string err;
    std::string logged;  // "" : nothing logged
  } cases[] = {
      {"no relations", Group("g", {}, R"({"to":"a"})"), kNoRelations, ""},
      {"not JSON", Group("g", {"e"}, R"({"to":"a","password":")" + secret + "\""), kNotJSON, ""},
      {"empty text", Group("g", {"e"}, ""), kNotJSON, ""},
      {"a member of the wrong type",
       Group("g", {"e"},
             R"({"to":5,"password":")" + secret + R"(","appSecret":")" + secret + R"(","hook":"https://user:)" +
                 secret + R"(@hook.example/send?key=)" + secret + R"("})"),
       kBadConfig, "报警处理的config字段:["},
      {"not an object", Group("g", {"e"}, "[1]"), kBadConfig, "报警处理的config字段:[[1]]解析json出错:"},
      {"the handler's own check", Group("g", {"e"}, R"({"password":")" + secret + "\"}"), "recipient is empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    std::stop_source ctx;
    ::testing::internal::CaptureStdout();
    auto err = r.Start(ctx.get_token(), c.set);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, c.err);
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    if (c.logged.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find("ERROR Recorder"), std::string::npos) << out;
      EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    }
  }
}

TEST(AlarmHandlerLifecycleTest, MaskedConfiguration) {
  auto doc = nlohmann::json::parse(
      R"({"to":"ops","password":"p","Password":"p","appSecret":"s","accessKeySecret":{"k":"v"},"secretary":"kept",)"
      R"("hooks":["https://h/x?key=k&a=b","plain?text"],"inner":{"url":"http://u:p@h:1/p"}})");
  EXPECT_EQ(MaskConfig(doc),
            R"({"Password":"***","accessKeySecret":"***","appSecret":"***","hooks":["https://h/x?***","plain?text"],)"
            R"("inner":{"url":"http://***@h:1/p"},"password":"***","secretary":"kept","to":"ops"})");
}

// Related alarms are handled once each, in order, with the relation entry's
// record; unrelated ones are ignored; a name listed twice is one entry.
TEST(AlarmHandlerLifecycleTest, RelatedAlarmsOnly) {
  Journal::Get().Reset();
  std::stop_source ctx;
  Recorder r;
  ASSERT_FALSE(r.Start(ctx.get_token(), Group("g1", {"a", "b", "a"}, R"({"to":"ops","extra":[1,2]})")));
  for (auto [e, v] : {std::pair{"a", "1"}, {"x", "2"}, {"b", "3"}, {"a", "4"}}) eventbus::PublishAlarm(Alarm(e, v));
  ASSERT_TRUE(Journal::Get().WaitCount(3, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Journal::Get().All(),
            (std::vector<Handled>{{"g1", "a", "1", "ops"}, {"g1", "b", "3", "ops"}, {"g1", "a", "4", "ops"}}));
  ctx.request_stop();
}

// A notifier that takes 2 s per alarm: a burst of 5 related alarms mixed
// with unrelated ones is handled whole, in order, though the bus offers each
// alarm for 1 s only.
TEST(AlarmHandlerLifecycleTest, SlowNotifierMissesNothing) {
  Journal::Get().Reset();
  std::stop_source ctx;
  Recorder slow;
  ASSERT_FALSE(slow.Start(ctx.get_token(), Group("slow", {"hot"}, R"({"to":"ops","delayMs":2000})")));
  for (int i = 0; i < 5; ++i) {
    eventbus::PublishAlarm(Alarm("hot", std::to_string(i)));
    eventbus::PublishAlarm(Alarm("cold", std::to_string(i)));
  }
  ASSERT_TRUE(Journal::Get().WaitCount(5, 20s));
  std::vector<Handled> want;
  for (int i = 0; i < 5; ++i) want.push_back({"slow", "hot", std::to_string(i), "ops"});
  EXPECT_EQ(Journal::Get().All(), want);
  ctx.request_stop();
}

// A full queue drops the alarm with a WARNING naming the group and event.
TEST(AlarmHandlerLifecycleTest, FullQueueDropsWithAWarning) {
  Journal::Get().Reset();
  std::stop_source ctx;
  auto r = std::make_unique<Recorder>();
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(r->Start(ctx.get_token(), Group("busy", {"e"}, R"({"to":"ops","delayMs":1000})")));
  for (size_t i = 0; i < AlarmPump::kQueueSize + 10; ++i) eventbus::PublishAlarm(Alarm("e", std::to_string(i)));
  std::this_thread::sleep_for(500ms);
  r->Stop();  // the waiting alarms go
  ctx.request_stop();
  r.reset();  // waits for the alarm being handled
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARNING Recorder"), std::string::npos) << out;
  EXPECT_NE(out.find("[busy]"), std::string::npos) << out;
  EXPECT_NE(out.find("[e]"), std::string::npos) << out;
  EXPECT_EQ(Journal::Get().All(), (std::vector<Handled>{{"busy", "e", "0", "ops"}}));
}

// Stop while alarms arrive, then the start context ends: nothing races
// (run under TSan), nothing is handled after Stop.
TEST(AlarmHandlerLifecycleTest, StopWhileAlarmsArrive) {
  Journal::Get().Reset();
  std::stop_source ctx;
  auto r = std::make_shared<Recorder>();
  ASSERT_FALSE(r->Start(ctx.get_token(), Group("g", {"e"}, R"({"to":"ops"})")));
  std::atomic<bool> go{true};
  std::jthread pub([&] {
    for (int i = 0; go; ++i) {
      eventbus::PublishAlarm(Alarm("e", std::to_string(i)));
      std::this_thread::sleep_for(200us);
    }
  });
  ASSERT_TRUE(Journal::Get().WaitCount(5, 5s));
  r->Stop();
  std::this_thread::sleep_for(50ms);
  const size_t after = Journal::Get().All().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Journal::Get().All().size(), after);
  ctx.request_stop();
  go = false;
  pub.join();
  r.reset();
}

// Notifier groups cost no thread of their own: five groups, one of them busy
// with a slow alarm, run with the threads the process had before them.
TEST(AlarmHandlerLifecycleTest, GroupsAddNoThread) {
  Journal::Get().Reset();
  utils::Loop();  // the runtime's own threads are counted once
  ASSERT_TRUE(testsupport::WaitFor([] { return utils::WorkerThreads() == utils::RunningRuntime()->workers; }, 15s));
  const size_t before = testsupport::ThreadCount();
  std::stop_source ctx;
  std::vector<std::unique_ptr<Recorder>> groups;
  for (int i = 0; i < 5; ++i) {
    groups.push_back(std::make_unique<Recorder>());
    ASSERT_FALSE(groups.back()->Start(ctx.get_token(), Group("g" + std::to_string(i), {"e" + std::to_string(i)},
                                                             R"({"to":"ops"})")));
  }
  EXPECT_EQ(testsupport::ThreadCount(), before);
  for (int i = 0; i < 5; ++i) eventbus::PublishAlarm(Alarm("e" + std::to_string(i), "1"));
  ASSERT_TRUE(Journal::Get().WaitCount(5, 5s));
  ctx.request_stop();
  groups.clear();
  EXPECT_LE(testsupport::ThreadCount(), before + 1);  // a worker started for the burst may still be ending
}

}  // namespace
}  // namespace left::alarmhandlers
