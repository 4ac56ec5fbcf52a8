/*
 * Checks the OPC UA output: grouping of point rows by device, the alarm event text, and a full
 * start, event, update and stop sequence as recorded by a fixture library, plus starting without
 * configuration and with a value that JSON cannot encode.
 */
#include "right/outputs/opcua/opcua.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "right/outputs/testlib/fixout_client.h"
#include "utils/platform.h"

namespace right::outputs::opcua {
namespace {

using ::testing::HasSubstr;

// Builds a point row whose id joins device and tag with a dot, e.g. D1 and a give D1.a.
sets::Row Point(const std::string& dev, const std::string& tag) {
  return sets::Row{{"deviceCode", dev}, {"tagCode", tag}, {"id", dev + "." + tag}};
}

TEST(OpcUa, GroupsRowsByDeviceInFirstSeenOrder) {
  sets::RowList rows{Point("D1", "a"), Point("D2", "b"), Point("D1", "c")};
  // A numeric deviceCode and a row lacking one are both skipped; the warning goes to the captured
  // standard output.
  rows.push_back(sets::Row{{"deviceCode", 5}, {"id", "x"}});
  rows.push_back(sets::Row{{"id", "y"}});
  testing::internal::CaptureStdout();
  auto devs = Task2OPCUATask(rows);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0].DeviceId, "D1");
  EXPECT_EQ(devs[0].DeviceName, "D1");
  EXPECT_EQ(devs[0].DeviceDescribe, "");
  ASSERT_EQ(devs[0].Tags.size(), 2u);
  EXPECT_EQ(devs[0].Tags[0].at("tagCode"), "a");
  EXPECT_EQ(devs[0].Tags[1].at("tagCode"), "c");
  EXPECT_EQ(devs[1].DeviceId, "D2");
  EXPECT_EQ(devs[1].Tags.size(), 1u);
  EXPECT_THAT(out, HasSubstr("WARNING outputs"));
}

TEST(OpcUa, EventTextKeysInOrderWithoutLevel) {
  model::AlarmHistory a;
  a.EventName = "hi";
  a.AlarmType = "HIGH";
  a.TagId = "D1.a";
  a.CurrentStatus = "alarm";
  a.CurrentValue = "99";
  a.Content = "too <hot>";
  a.OcuurTime = "2024-01-02 03:04:05";
  a.Level = 5;
  EXPECT_EQ(MarshalEvent(a),
            R"({"alarmType":"HIGH","content":"too \u003chot\u003e","currentStatus":"alarm","currentValue":"99",)"
            R"("eventName":"hi","ocuurTime":"2024-01-02 03:04:05","tagId":"D1.a"})");
}

TEST(OpcUa, StartTextEventsAndStopThroughTheLibrary) {
  utils::SetPlatformName("linux");
  fixout::Client lib("fixout_full.so");
  ASSERT_TRUE(lib.ok());
  Register();
  auto creator = Find("OPCUA");
  ASSERT_TRUE(creator);
  auto p = std::dynamic_pointer_cast<OpcUa>(creator());
  ASSERT_TRUE(p);
  EXPECT_NE(p, creator());  // a new output each time
  p->SetDllName("fixout_opc");
  // With the platform set to linux the library name gains the .so suffix.
  EXPECT_EQ(p->Dll().DllName(), "fixout_opc.so");
  p->SetDllName("fixout_full");
  p->SetConfigure(R"({"port":4840})", {Point("D1", "a"), Point("D2", "b"), Point("D1", "c")});
  ASSERT_FALSE(p->LoadDllDriver());
  // Start returns an empty Error on success; the library must be loaded first.
  ASSERT_FALSE(p->Start({}));
  // Start clears the stored configuration once the library has it.
  EXPECT_TRUE(p->Set().Task.empty());
  model::AlarmHistory a;
  a.TagId = "D1.a";
  p->NotifyAlarm(a);
  p->UpdateCOV("[]");
  p->Stop();
  // The library records one line per call; D1 comes first because it was seen first, its tags keep
  // row order a then c, and each row shows its keys sorted.
  EXPECT_EQ(
      lib.Calls(),
      "start {\"config\":{\"port\":4840},\"task\":["
      "{\"id\":\"D1\",\"name\":\"D1\",\"description\":\"\",\"tags\":["
      "{\"deviceCode\":\"D1\",\"id\":\"D1.a\",\"tagCode\":\"a\"},{\"deviceCode\":\"D1\",\"id\":\"D1.c\",\"tagCode\":"
      "\"c\"}]},"
      "{\"id\":\"D2\",\"name\":\"D2\",\"description\":\"\",\"tags\":["
      "{\"deviceCode\":\"D2\",\"id\":\"D2.b\",\"tagCode\":\"b\"}]}]}\n"
      "event {\"alarmType\":\"\",\"content\":\"\",\"currentStatus\":\"\",\"currentValue\":\"\",\"eventName\":\"\","
      "\"ocuurTime\":\"\",\"tagId\":\"D1.a\"}\n"
      "update []\n"
      "stop\n");
}

TEST(OpcUa, UnconfiguredAndUnencodable) {
  utils::SetPlatformName("linux");
  fixout::Client lib("fixout_full.so");
  OpcUa bare;  // configured through a kind-0 row: no configuration at all
  bare.SetDllName("fixout_full");
  ASSERT_FALSE(bare.LoadDllDriver());
  // With no SetConfigure both configuration and task encode as null.
  ASSERT_FALSE(bare.Start({}));
  EXPECT_EQ(lib.Calls(), "start {\"config\":null,\"task\":null}\n");

  OpcUa bad;
  bad.SetDllName("fixout_full");
  // A negative infinity cannot be encoded as JSON, so Start must fail before it reaches the
  // library.
  bad.SetConfigure("{}", {sets::Row{{"deviceCode", "D"}, {"v", -std::numeric_limits<double>::infinity()}}});
  ASSERT_FALSE(bad.LoadDllDriver());
  testing::internal::CaptureStdout();
  Error e = bad.Start({});
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("opc ua json is wrong"));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "json: unsupported value: -Inf");
  // Only the earlier start of bare was recorded: the failed start never called the library.
  EXPECT_EQ(lib.Calls(), "start {\"config\":null,\"task\":null}\n");
}

}  // namespace
}  // namespace right::outputs::opcua
