/*
 * Drives agent against a real temporary configuration database, with a fake plugin registered
 * under each protocol name. The tests check which protocols reach the output unit, what is logged
 * for skipped ones and how many outputs start.
 */
#include "right/agent/output_dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "right/outputs/outputs.h"
#include "tests/support/opendb.h"

namespace right::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Shared by every Fake the factories create, and reset in SetUp so each test counts from zero.
std::atomic<int> starts{0};

class Fake : public outputs::IOutputPlugin, public outputs::ISimplePlugin, public outputs::IMultiPlugin {
 public:
  outputs::Error Start(std::stop_token) override {
    ++starts;
    return std::nullopt;
  }
  // Both configure overloads record the row count, so one Fake can stand for a simple or a multi
  // output.
  void SetConfigure(const std::string&, sets::RowList tags) override { rows = tags.size(); }
  void SetConfigure(std::vector<rightdb::StructChannel> ch) override { rows = ch.size(); }
  size_t rows = 0;
};

class OutputDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    starts = 0;
    // Every protocol name in the test tables gets a factory; TearDown removes them so
    // registrations do not carry into other tests.
    for (const char* k : {"K0", "K1", "K1E", "K2", "K2E", "K7"})
      outputs::Add(k, [] { return std::make_shared<Fake>(); });
  }
  void TearDown() override {
    for (const char* k : {"K0", "K1", "K1E", "K2", "K2E", "K7"}) outputs::Remove(k);
  }
  std::shared_ptr<utils::sqldb::DB> Open(const std::vector<std::string>& sql) {
    return testsupport::OpenConfigDb(dir_ / "tervan.db", sql);
  }
  testsupport::TempDir dir_;
};

TEST_F(OutputDispatchTest, EachKindReachesTheUnitOrIsSkipped) {
  auto db = Open({
      R"(INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES
          ('K0',0,NULL,NULL,NULL,0),
          ('K1',1,'right_opcua_points','{}','',1),
          ('K1E',1,'',NULL,NULL,1),
          ('K2',2,'right_channel_points',NULL,NULL,1),
          ('K2E',2,'',NULL,NULL,1),
          ('K7',7,'',NULL,NULL,1))",
      R"(INSERT INTO right_opcua_points(id,deviceCode) VALUES ('D.a','D'))",
      R"(INSERT INTO left_inputTag VALUES ('D.a','D','a','',''))",
      R"(INSERT INTO right_channel VALUES (1,'c','K2',1,NULL))",
      R"(INSERT INTO right_device VALUES (10,1,'d',NULL))",
      R"(INSERT INTO right_channel_points VALUES (1,10,'D.a',NULL))",
  });
  agent a;
  testing::internal::CaptureStdout();
  a.taskDispatch(db);
  std::string out = testing::internal::GetCapturedStdout();
  // K1E has no task rows, K2E has no channels and K7 is an unknown kind, so only these three are
  // configured; K0 reaches the unit although its enable column is 0.
  EXPECT_EQ(a.outputs.RunningNames(), (std::vector<std::string>{"K0", "K1", "K2"}));
  EXPECT_THAT(out, HasSubstr("ERROR outputs"));
  EXPECT_THAT(out, HasSubstr("output [K1E] tags is nil"));
  // A kind-2 protocol without channels is skipped silently, unlike kind 1, which logs.
  EXPECT_THAT(out, Not(HasSubstr("K2E")));
  EXPECT_THAT(out, Not(HasSubstr("K7")));
  std::stop_source ctx;
  a.outputs.DriverLaunch();
  a.outputs.Start(ctx.get_token());
  // One start for each configured protocol.
  EXPECT_EQ(starts.load(), 3);
  ctx.request_stop();
}

TEST_F(OutputDispatchTest, NoProtocolsStartNothing) {
  auto db = Open({});
  agent a;
  std::stop_source ctx;
  a.Run(ctx.get_token(), db);
  EXPECT_EQ(a.outputs.RunningProcessors(), 0);
  EXPECT_EQ(a.outputs.ActiveFanOuts(), 0);
  EXPECT_EQ(starts.load(), 0);
}

}  // namespace
}  // namespace right::agent
