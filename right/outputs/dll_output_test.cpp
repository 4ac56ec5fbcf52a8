/*
 * Tests the library bridge against the fixout_full, fixout_startonly and fixout_nostart test
 * libraries through fixout::Client. Its Calls() gives the calls a library received, and its
 * Write() invokes the write callback. The cases cover names that fail to load or are refused, a
 * full start, update and stop round, bad configuration and unencodable values, missing exports,
 * the start text of a channel tree, and writes published through the callback.
 */
#include "right/outputs/dll_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "eventbus/eventbus.h"
#include "right/outputs/testlib/fixout_client.h"
#include "tests/support/bustap.h"
#include "utils/platform.h"

namespace right::outputs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DllOutputTest : public ::testing::Test {
 protected:
  // With the platform name "linux", SetDllName appends ".so", and every expected file name below
  // depends on that.
  void SetUp() override { utils::SetPlatformName("linux"); }
};

sets::RowList TwoRows() {
  return {sets::Row{{"id", "D1.a"}, {"deviceCode", "D1"}, {"n", 1}},
          sets::Row{{"id", "D2.b"}, {"deviceCode", "D2"}, {"n", 2.5}}};
}

// An empty name still gets the suffix and becomes ".so". Names holding "/" or ".." are refused
// before dlopen; the rest reach the loader and fail there.
TEST_F(DllOutputTest, LibraryNamesThatDoNotLoad) {
  struct Case {
    std::string name;
    std::string file;
    bool refused;
  } cases[] = {
      {"nosuch", "nosuch.so", false},
      {"", ".so", false},
      {"../lib/fixout_full", "../lib/fixout_full.so", true},
      {"lib/fixout_full", "lib/fixout_full.so", true},
      {"..", "...so", true},
  };
  for (const auto& c : cases) {
    DllBaseOutput d;
    d.SetDllName(c.name);
    EXPECT_EQ(d.DllName(), c.file);
    // Both the console line and the ERROR log line go to stdout, so stdout is captured around the
    // load.
    testing::internal::CaptureStdout();
    Error e = d.LoadDllDriver();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(*e, "library [" + c.file + "] load failure");
    EXPECT_THAT(out, HasSubstr("call library: [" + c.file + "] failure\n"));
    EXPECT_THAT(out, HasSubstr("ERROR outputs"));
    if (c.refused) {
      EXPECT_THAT(out, HasSubstr("refused")) << c.name;
    }
    EXPECT_FALSE(d.Loaded());
  }
}

TEST_F(DllOutputTest, SimpleOutputStartsUpdatesAndStops) {
  fixout::Client lib("fixout_full.so");
  ASSERT_TRUE(lib.ok());
  SimpleOutput s;
  s.SetDllName("fixout_full");
  s.SetConfigure(R"({"port":4840,"endpoint":"opc.tcp://<any>"})", TwoRows());
  testing::internal::CaptureStdout();
  ASSERT_FALSE(s.LoadDllDriver());
  // A successful load prints only the console line to stdout.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "call library: [fixout_full.so] success\n");
  ASSERT_FALSE(s.Start({}));
  // Start clears Set after marshalling, so the rows and configuration are both gone.
  EXPECT_TRUE(s.Set.Task.empty());
  EXPECT_FALSE(s.Set.Config.has_value());
  s.UpdateCOV(R"([{"id":"D1.a","status":"Good","val":"1","timestamp":1}])");
  s.Stop();
  EXPECT_FALSE(s.Dll().Loaded());
  EXPECT_EQ(lib.Calls(),
            "start {\"task\":[{\"deviceCode\":\"D1\",\"id\":\"D1.a\",\"n\":1},{\"deviceCode\":\"D2\",\"id\":\"D2.b\","
            "\"n\":2.5}],\"config\":{\"endpoint\":\"opc.tcp://\\u003cany\\u003e\",\"port\":4840}}\n"
            "update [{\"id\":\"D1.a\",\"status\":\"Good\",\"val\":\"1\",\"timestamp\":1}]\n"
            "stop\n");
  // A closed library is never called again.
  testing::internal::CaptureStdout();
  // Stop cleared the handle, so UpdateCOV only logs that the instance is nil and never reaches the
  // library.
  s.UpdateCOV("[]");
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("driver [fixout_full.so] instance is nil"));
  EXPECT_THAT(lib.Calls(), Not(HasSubstr("update []")));
}

TEST_F(DllOutputTest, BadConfigAndUnencodableRows) {
  fixout::Client lib("fixout_full.so");
  SimpleOutput s;
  s.SetDllName("fixout_full");
  testing::internal::CaptureStdout();
  s.SetConfigure("", TwoRows());
  // An empty config text fails to decode; the error is logged but the rows are kept.
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr(" Json To Map err: unexpected end of JSON input"));
  ASSERT_FALSE(s.LoadDllDriver());
  ASSERT_FALSE(s.Start({}));
  EXPECT_THAT(lib.Calls(), HasSubstr("\"config\":null}\n"));

  SimpleOutput inf;
  inf.SetDllName("fixout_full");
  // An infinite double cannot be encoded as JSON, so marshalling fails and start still runs with
  // an empty text.
  inf.SetConfigure("{}", {sets::Row{{"v", std::numeric_limits<double>::infinity()}}});
  ASSERT_FALSE(inf.LoadDllDriver());
  testing::internal::CaptureStdout();
  ASSERT_FALSE(inf.Start({}));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("marshal json is wrong json: unsupported value: +Inf"));
  EXPECT_THAT(lib.Calls(), HasSubstr("start \n"));  // the empty text
}

TEST_F(DllOutputTest, MissingFunctions) {
  fixout::Client only("fixout_startonly.so");
  DllBaseOutput d;
  d.SetDllName("fixout_startonly");
  ASSERT_FALSE(d.LoadDllDriver());
  ASSERT_FALSE(d.DriverStart("{}"));
  testing::internal::CaptureStdout();
  d.DriverUpdate("[1]");
  d.DriverUpdate("[2]");
  d.DriverEvent("{}");
  d.DriverStop();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(only.Calls(), "start {}\n");
  size_t first = out.find("WARNING outputs");
  ASSERT_NE(first, std::string::npos);
  // The first and last positions of the warning differ, so it was logged once per update batch: a
  // missing export is looked up again on each call.
  EXPECT_NE(out.find("driver fixout_startonly.so update function is nil"),
            out.rfind("driver fixout_startonly.so update function is nil"));  // every batch
  EXPECT_THAT(out, HasSubstr("driver fixout_startonly.so eventNotify function is nil"));
  EXPECT_TRUE(d.Loaded());  // no stop: the library stays open

  DllBaseOutput nostart;
  nostart.SetDllName("fixout_nostart");
  ASSERT_FALSE(nostart.LoadDllDriver());
  testing::internal::CaptureStdout();
  // fixout_nostart loads but has no start export, so DriverStart returns an error.
  Error e = nostart.DriverStart("{}");
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("ERROR outputs"));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "driver fixout_nostart.so start function is nil");

  DllBaseOutput unloaded;
  unloaded.SetDllName("fixout_full");
  // Without LoadDllDriver the handle is null, and DriverStart fails before any lookup.
  e = unloaded.DriverStart("{}");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "driver [fixout_full.so] instance is nil");
}

TEST_F(DllOutputTest, MultiOutputStartsWithTheChannelTree) {
  fixout::Client lib("fixout_full.so");
  MultiOutput m;
  m.SetDllName("fixout_full");
  // Channel 3 holds one device, 7, linked to it; the device's name is never set and marshals as
  // null in the start text.
  rightdb::StructChannel ch{3, {"c", true}, {"P", true}, true, "", {}};
  rightdb::StructDevice dev;
  dev.Id = 7;
  dev.Linkid = 3;
  dev.Tags.push_back(sets::Row{{"tagid", "a.b"}});
  ch.Devices.push_back(dev);
  m.SetConfigure({ch});
  ASSERT_FALSE(m.LoadDllDriver());
  ASSERT_FALSE(m.Start({}));
  EXPECT_EQ(lib.Calls(),
            "start [{\"id\":3,\"name\":\"c\",\"protocol\":\"P\",\"used\":true,\"devices\":[{\"id\":7,\"linkid\":3,"
            "\"name\":null,\"tags\":[{\"tagid\":\"a.b\"}]}]}]\n");
}

TEST_F(DllOutputTest, WriteCallbackPublishesOnTheWriteBus) {
  // The tap subscribes to the write bus before the library starts, so it sees every published
  // write.
  testsupport::BusTap<model::WriteItemsPtr> writes(eventbus::SubscribeWrite);
  fixout::Client lib("fixout_full.so");
  DllBaseOutput d;
  d.SetDllName("fixout_full");
  ASSERT_FALSE(d.LoadDllDriver());
  ASSERT_FALSE(d.DriverStart("{}"));
  struct Case {
    const char* tag;
    const char* value;
    model::GoWriteItem want;
  } cases[] = {
      {"dev.t1", "12.5", {"dev.t1", "12.5"}},
      {"dev.t2", nullptr, {"dev.t2", ""}},
      {nullptr, "1", {"", "1"}},
  };
  // Each callback call publishes a list of exactly one item, and a null tag or value arrives as an
  // empty string.
  for (const auto& c : cases) {
    ASSERT_EQ(lib.Write(c.tag, c.value), 0);
    auto got = writes.Next(std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ((*got)->size(), 1u);
    EXPECT_EQ((**got)[0], c.want);
  }
}

}  // namespace
}  // namespace right::outputs
