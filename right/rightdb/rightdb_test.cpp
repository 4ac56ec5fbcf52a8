/*
 * Runs the readers against a configuration database that OpenConfigDb builds in a temporary
 * directory for each test. Each test captures stdout to check what was logged alongside what was
 * returned. The cases cover the protocol filter, multistate decoding, quoting of sub table names,
 * the channel tree's join and pruning, and the exact JSON from MarshalChannels.
 */
#include "right/rightdb/rightdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/opendb.h"

namespace right::rightdb {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RightDbTest : public ::testing::Test {
 protected:
  DBPtr Open(const std::vector<std::string>& sql) { return testsupport::OpenConfigDb(dir_ / "tervan.db", sql); }
  testsupport::TempDir dir_;
};

// Off1 is excluded because it is disabled and has simple 1. Bad has a NULL simple, so it is
// skipped with a logged error. MQTT and Multi are kept although disabled, because their simple is
// 0 or 2.
TEST_F(RightDbTest, ProtocolsFollowEnableRuleAndNullRules) {
  auto db = Open({R"(INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES
      ('MQTT',0,NULL,NULL,NULL,0),
      ('Off1',1,'t1','{}','lib1',0),
      ('Multi',2,'pts',NULL,NULL,0),
      ('Bad',NULL,'x','{}','y',1),
      ('OPCUA',1,'right_opcua_points','{"a":1}','opc',1),
      ('Other',7,'','','',1))"});
  testing::internal::CaptureStdout();
  auto ps = GetServerProtocols(db);
  std::string out = testing::internal::GetCapturedStdout();
  // NULL and empty text columns alike come back as empty strings, as Other and MQTT show.
  std::vector<sets::StructProtocol> want{
      {"MQTT", 0, "", "", ""},
      {"Multi", 2, "pts", "", ""},
      {"OPCUA", 1, "right_opcua_points", R"({"a":1})", "opc"},
      {"Other", 7, "", "", ""},
  };
  EXPECT_EQ(ps, want);
  EXPECT_THAT(out, HasSubstr("ERROR rightdb"));
  EXPECT_THAT(out, HasSubstr("read right_protocol occur error"));
}

TEST_F(RightDbTest, MissingDatabaseGivesNothing) {
  // Opening a file that does not exist must make every reader log an error and return nothing.
  auto db = utils::sqldb::DB::OpenReadOnly(dir_ / "absent.db");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(GetServerProtocols(db).empty());
  EXPECT_TRUE(GetTags(db, "P", "t").empty());
  EXPECT_TRUE(GetChannels(db, "P", "t").empty());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("ERROR rightdb"));
}

// Every column is kept, six per row. A NULL description becomes null. A NULL multistate becomes
// null without a log line, while '' becomes null with one.
TEST_F(RightDbTest, TaskRowsKeepEveryColumnAndDecodeMultistate) {
  auto db = Open({R"(INSERT INTO right_opcua_points VALUES
      ('D1.a','D1','a','first',NULL,'["off","on"]'),
      ('D1.b','D1','b',NULL,'AI',NULL),
      ('D2.c','D2','c','third','AO',''))"});
  testing::internal::CaptureStdout();
  auto rows = GetTags(db, "OPCUA", "right_opcua_points");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("multistate"), nlohmann::json::array({"off", "on"}));
  EXPECT_EQ(rows[0].at("description"), "first");
  EXPECT_TRUE(rows[1].at("multistate").is_null());
  EXPECT_TRUE(rows[1].at("description").is_null());
  EXPECT_EQ(rows[1].at("objectType"), "AI");
  EXPECT_TRUE(rows[2].at("multistate").is_null());
  EXPECT_EQ(rows[2].size(), 6u);
  // One line, for the empty text only.
  EXPECT_THAT(out, HasSubstr("BACNET multistate Json To Map err: unexpected end of JSON input"));
  // Equal first and last positions mean "BACNET" occurs only once, for the '' row.
  EXPECT_EQ(out.find("BACNET"), out.rfind("BACNET"));
}

// An empty name queries nothing and logs nothing. The quoted odd name is read as a table. An
// unknown name, or a name holding SQL text, fails the existence check with "no such table".
TEST_F(RightDbTest, SubTableNameIsNeverPastedIntoSQL) {
  auto db = Open({"CREATE TABLE \"odd\"\"name\" (v INTEGER, r REAL)", "INSERT INTO \"odd\"\"name\" VALUES (5, 2.5)"});
  struct Case {
    std::string table;
    size_t rows;
    std::string log;
  } cases[] = {
      {"", 0, ""},
      {"odd\"name", 1, ""},
      {"nope", 0, "query P sub table nope occur error no such table: nope"},
      {"right_protocol' UNION SELECT 1 --", 0, "occur error no such table"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto rows = GetTags(db, "P", c.table);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rows.size(), c.rows) << c.table;
    if (c.log.empty()) {
      EXPECT_EQ(out, "") << c.table;
    } else {
      EXPECT_THAT(out, HasSubstr(c.log)) << c.table;
    }
  }
  // Reading the table again checks the cell types: INTEGER stays the integer 5 and REAL stays 2.5.
  auto rows = GetTags(db, "P", "odd\"name");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("v"), 5);
  EXPECT_EQ(rows[0].at("r"), 2.5);
}

TEST_F(RightDbTest, ChannelTreeJoinsTagTablesAndPrunes) {
  auto db = Open({
      R"(INSERT INTO left_inputTag VALUES ('dev.t1','dev','t1','input one','AI'))",
      R"(INSERT INTO left_SystemTag VALUES ('system','cpu','cpu load'))",
      R"(INSERT INTO right_channel VALUES
          (1,'ch1','HJ',1,'{"port":1}'),
          (2,NULL,'HJ',1,''),
          (3,'unused','HJ',0,NULL),
          (4,'other','X',1,NULL),
          (5,'empty','HJ',1,NULL))",
      R"(INSERT INTO right_device VALUES
          (10,1,'d10','{"st":"22"}'),
          (11,1,NULL,NULL),
          (20,2,'d20',''),
          (50,5,'d50',NULL))",
      R"(INSERT INTO right_channel_points VALUES
          (1,10,'dev.t1','a<b'),
          (2,10,'system.cpu',NULL),
          (3,10,'ghost.tag',NULL),
          (4,20,'dev.t1',NULL))",
  });
  testing::internal::CaptureStdout();
  auto chans = GetChannels(db, "HJ", "right_channel_points");
  std::string log = testing::internal::GetCapturedStdout();
  // Nothing is logged, because pruning and unmatched points are not errors.
  EXPECT_EQ(log, "");
  std::string json, err;
  ASSERT_TRUE(MarshalChannels(chans, json, &err)) << err;
  EXPECT_EQ(
      json,
      R"([{"id":1,"name":"ch1","protocol":"HJ","used":true,"advance":"{\"port\":1}","devices":[)"
      R"({"id":10,"linkid":1,"name":"d10","advance":"{\"st\":\"22\"}","tags":[)"
      R"({"advance":"a\u003cb","description":"input one","deviceCode":"dev","deviceid":10,"id":1,"tagCode":"t1","tagid":"dev.t1"},)"
      R"({"advance":null,"description":"cpu load","deviceCode":"system","deviceid":10,"id":2,"tagCode":"cpu","tagid":"system.cpu"}]},)"
      R"({"id":11,"linkid":1,"name":null,"tags":null}]},)"
      R"({"id":2,"name":null,"protocol":"HJ","used":true,"devices":[)"
      R"({"id":20,"linkid":2,"name":"d20","tags":[)"
      R"({"advance":null,"description":"input one","deviceCode":"dev","deviceid":20,"id":4,"tagCode":"t1","tagid":"dev.t1"}]}]}])");
}

// An empty point table returns nothing silently. A missing one makes each device's point query log
// an error, and the resulting channels without points are pruned.
TEST_F(RightDbTest, ChannelTreeFailures) {
  auto db = Open({R"(INSERT INTO right_channel VALUES (1,'c','HJ',1,NULL),(2,'c2','HJ',1,NULL))",
                  R"(INSERT INTO right_device VALUES (10,1,'d',NULL))"});
  struct Case {
    std::string table;
    std::string log;
  } cases[] = {
      {"", ""},
      {"missing_points", "query sub table missing_points occur error no such table: missing_points"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(GetChannels(db, "HJ", c.table).empty()) << c.table;
    std::string out = testing::internal::GetCapturedStdout();
    if (c.log.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_THAT(out, HasSubstr(c.log));
    }
  }
  // A device table of the wrong shape: every device row is reported and skipped.
  auto bad =
      Open({"DROP TABLE right_device", "CREATE TABLE right_device (id INTEGER, linkid INTEGER, name TEXT)",
            "INSERT INTO right_device VALUES (10,1,'d')", R"(INSERT INTO right_channel VALUES (1,'c','HJ',1,NULL))"});
  testing::internal::CaptureStdout();
  auto devs = GetDevices(bad, 1, "right_channel_points");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(devs.empty());
  EXPECT_THAT(out, HasSubstr("read right_device occur error"));
  // The device query itself succeeded; only reading its rows failed, so no query error appears.
  EXPECT_THAT(out, Not(HasSubstr("query right_device")));
}

}  // namespace
}  // namespace right::rightdb
