/*
 * Checks GetMQTTConfig against golden values taken from a fixture database. One fixture exercises
 * both model sources, the skipped rows of each table and the number of each log line. Further
 * tests show that a device read error empties the whole device model and that missing tables still
 * leave the link readable. Helpers turn tag tables into comparable (key, JSON text) lists and sort
 * tag lists, so the comparisons do not depend on the order in which tags were gathered.
 */
#include "right/outputs/mqttService/configs/configs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tests/support/opendb.h"

namespace right::outputs::mqttService::configs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Two used links (own model "own", collection model "coll"), an unused one,
// one whose port is a JSON text, one that cannot be read.
const char* kFixture = R"sql(
INSERT INTO left_Device VALUES ('D1','dev one','ch1','1','{"a":1}',0), ('D2',NULL,'ch2','2',NULL,1);
INSERT INTO left_inputTag VALUES ('D1.t1','D1','t1','temp','AI'), ('D1.t2','D1','t2',NULL,'AI'),
  ('D1.t9','D1','t9','not named','AI');
INSERT INTO left_SystemTag VALUES ('system','cpu','cpu use');
INSERT INTO right_mqtt_links VALUES
  (1,'own','MQTT','{"ip":"127.0.0.1","Port":1883,"ssl":null,"password":"pw","lastwill":{"topic":"w","qos":1}}',1,1),
  (2,'coll','zorvex','{"IP":"h","port":2,"ssl":{}}',0,1),
  (3,'unused','MQTT','{}',0,0),
  (4,'strport','MQTT','{"port":"1883","password":"topsecret"}',0,1),
  (5,NULL,'MQTT','{}',0,1);
INSERT INTO right_mqtt_pubtopics VALUES
  (10,1,'RealData','rt/own',1,0,'{"publishType":"timer"}','rt.js'),
  (11,1,'Event','ev/own',0,1,NULL,NULL),
  (12,2,'RealData','rt/coll',0,0,NULL,NULL),
  (13,2,'RealData','rt/empty',2,0,NULL,NULL),
  (14,2,'History','h',300,0,NULL,NULL),
  (15,2,'History',NULL,0,0,NULL,NULL);
INSERT INTO right_mqtt_subtopics VALUES
  (20,1,'Write','w/own',1,'{"c":1}','w.js','w/resp',1,1,'wr.js'),
  (21,1,'Inquire','q',0,NULL,NULL,'q/resp',NULL,1,'qr.js'),
  (22,1,NULL,'r',0,NULL,NULL,NULL,NULL,NULL,NULL);
INSERT INTO right_mqtt_points (topicId, tagId, advance) VALUES
  (10,'D1.t1',NULL), (10,'D1.t2',NULL),
  (11,'D1.t1',NULL),
  (12,'D1.t1','{"deviceCode":"D9","unit":"C"}'), (12,'system.cpu',''), (12,'D1.t2','{"deviceCode":5}'),
  (15,'D1.t1','{"deviceCode":"D9","unit":"C"}');
INSERT INTO right_mqtt_model_devices VALUES (30,1,'M1','model dev','{"k":"v"}'), (31,1,'M2',NULL,NULL),
  (32,2,'X','other link',NULL);
INSERT INTO right_mqtt_model_points (deviceId, leftTagId, name, description, advance) VALUES
  (30,'D1.t1','temp','desc','{"unit":"C","tagCode":"T1"}'),
  (30,'D1.t2','t2',NULL,''),
  (31,'system.cpu','cpu',NULL,NULL),
  (31,NULL,'bad',NULL,NULL),
  (30,'D1.t3','t3',NULL,'[1]'),
  (32,'D1.t1','x',NULL,NULL);
)sql";

// The search resumes one character past each match, so overlapping occurrences are counted too.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A link's tag table, or the table of `m`, as (key, JSON text) pairs.
std::vector<std::pair<std::string, std::string>> Entries(const MQTTConfig& c) {
  // A link without a table compares as an empty list.
  return c.TagExtTable ? c.TagExtTable->entries() : std::vector<std::pair<std::string, std::string>>{};
}
std::vector<std::pair<std::string, std::string>> Entries(const ExtMap& m) {
  // Expected maps go through the same JsonTable, so both sides share one text form and one order.
  return utils::jsengine::JsonTable(m).entries();
}

// Takes its argument by value and returns a sorted copy.
Device2TagsMap Sorted(Device2TagsMap m) {
  for (auto& [k, v] : m) std::sort(v.begin(), v.end());
  return m;
}

class ConfigsTest : public ::testing::Test {
 protected:
  std::shared_ptr<utils::sqldb::DB> Build(const std::vector<std::string>& sql) {
    // Builds the schema, runs the given statements and opens the result.
    return testsupport::OpenConfigDb(tmp_ / "c.db", sql);
  }
  testsupport::TempDir tmp_;
};

TEST_F(ConfigsTest, GoldenLinksWithOwnAndCollectionModel) {
  auto db = Build({kFixture});
  testing::internal::CaptureStdout();
  // Of the five link rows, "unused" has used 0, "strport" fails config decoding because its port
  // is a JSON text, and row 5 has a NULL name. Two links remain, in id order.
  auto links = GetMQTTConfig(db);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(links.size(), 2u);

  const MQTTConfig& own = links[0];
  EXPECT_EQ(own.LinkName, "own");
  EXPECT_EQ(own.ClassName, "MQTT");
  EXPECT_TRUE(own.CustomArchitect);
  EXPECT_EQ(own.Base.IP, "127.0.0.1");
  // The config key here is "Port", and the other link uses "IP": the keys are matched without
  // regard to case.
  EXPECT_EQ(own.Base.Port, 1883);
  EXPECT_EQ(own.Base.Password, "pw");
  EXPECT_TRUE(own.Base.SSL.is_null());
  // Filled from the nested "lastwill" object; the fields it does not set keep their defaults.
  EXPECT_EQ(own.Base.Lastwill, (LastwillStruct{1, false, "w", ""}));
  EXPECT_EQ(own.PubTopics, (std::vector<PublishStruct>{
                               {10, "rt/own", "RealData", 1, false, "rt.js", R"({"publishType":"timer"})"},
                               {11, "ev/own", "Event", 0, true, "", ""},
                           }));
  // Row 22 has a NULL class and is skipped. Row 21 has a NULL responseQos, so its reply topic
  // stays empty while "qr.js" is still kept.
  EXPECT_EQ(own.SubTopics, (std::vector<SubscribeStruct>{
                               {20, "w/own", "Write", 1, "w.js", R"({"c":1})", {"w/resp", 1, true, "wr.js"}},
                               {21, "q", "Inquire", 0, "", "", {"", 0, false, "qr.js"}},
                           }));
  // the Event topic's points give no entry
  EXPECT_EQ(own.RealDataRelationTags, (RelationTagsMap{{10, {"D1.t1", "D1.t2"}}}));
  // Link 2's model device "X" is not included, and NULL fields become "".
  EXPECT_EQ(own.DeviceId2Ext, (ExtMap{{"M1", json{{"description", "model dev"}, {"advance", R"({"k":"v"})"}}},
                                      {"M2", json{{"description", ""}, {"advance", ""}}}}));
  // D1.t1's advance sets tagCode "T1" and adds "unit". D1.t2 (empty advance) and D1.t3 (an array)
  // fail to merge but keep their entries. D1.t3 has no input tag because the own model does not
  // join the tag tables. The row with a NULL leftTagId is skipped.
  EXPECT_EQ(Entries(own),
            Entries(ExtMap{{"D1.t1", json{{"deviceCode", "M1"}, {"tagCode", "T1"}, {"description", "desc"}, {"unit", "C"}}},
                    {"D1.t2", json{{"deviceCode", "M1"}, {"tagCode", "t2"}, {"description", ""}}},
                    {"D1.t3", json{{"deviceCode", "M1"}, {"tagCode", "t3"}, {"description", ""}}},
                    {"system.cpu", json{{"deviceCode", "M2"}, {"tagCode", "cpu"}, {"description", ""}}}}));
  EXPECT_EQ(Sorted(own.Device2Tags), (Device2TagsMap{{"M1", {"D1.t1", "D1.t2", "D1.t3"}}, {"M2", {"system.cpu"}}}));

  const MQTTConfig& coll = links[1];
  EXPECT_EQ(coll.LinkName, "coll");
  EXPECT_EQ(coll.ClassName, "zorvex");
  EXPECT_FALSE(coll.CustomArchitect);
  EXPECT_EQ(coll.Base.IP, "h");
  EXPECT_TRUE(coll.Base.SSL.is_object());
  EXPECT_EQ(coll.PubTopics.size(), 2u);  // 14 (QoS 300) and 15 (NULL topic) skipped
  EXPECT_TRUE(coll.SubTopics.empty());
  // Topic 12 keeps its tags in stored order, and topic 13 has no points but still gets an entry.
  EXPECT_EQ(coll.RealDataRelationTags, (RelationTagsMap{{12, {"D1.t1", "system.cpu", "D1.t2"}}, {13, {}}}));
  // every device, disabled ones included
  EXPECT_EQ(
      coll.DeviceId2Ext,
      (ExtMap{
          {"D1", json{{"description", "dev one"},
                      {"channelName", "ch1"},
                      {"slaveID", "1"},
                      {"advance", R"({"a":1})"},
                      {"disable", false}}},
          {"D2",
           json{{"description", ""}, {"channelName", "ch2"}, {"slaveID", "2"}, {"advance", ""}, {"disable", true}}}}));
  // D1.t1 is named by two topics and present once; its advance moves it to D9;
  // a numeric deviceCode leaves D1.t2 out of Device2Tags; D1.t9 is not named
  EXPECT_EQ(Entries(coll),
            Entries(ExtMap{{"D1.t1", json{{"deviceCode", "D9"}, {"tagCode", "t1"}, {"description", "temp"}, {"unit", "C"}}},
                    {"D1.t2", json{{"deviceCode", 5}, {"tagCode", "t2"}, {"description", ""}}},
                    {"system.cpu", json{{"deviceCode", "system"}, {"tagCode", "cpu"}, {"description", "cpu use"}}}}));
  // D1.t1 is listed under D9, the device its advance names.
  EXPECT_EQ(Sorted(coll.Device2Tags), (Device2TagsMap{{"D9", {"D1.t1"}}, {"system", {"system.cpu"}}}));

  // The "strport" link's config failure is logged with the password masked.
  EXPECT_THAT(out, HasSubstr("read right_mqtt_links config filed is not validate"));
  EXPECT_THAT(out, Not(HasSubstr("topsecret")));
  // Only row 5 fails to read; "strport" is logged under the config message instead.
  EXPECT_EQ(Count(out, "read right_mqtt_links occur error"), 1);
  // Rows 14 and 15.
  EXPECT_EQ(Count(out, "read right_mqtt_pubtopics occur error"), 2);
  // Row 22, with its NULL class.
  EXPECT_EQ(Count(out, "read right_mqtt_subtopics occur error"), 1);
  // The model point with a NULL leftTagId.
  EXPECT_EQ(Count(out, "read right_mqtt_model_points occur error"), 1);
  // own model: the empty advance and the array fail; the collection model's
  // empty advance is not decoded
  EXPECT_EQ(Count(out, "advance convert map[string]string failure advanced: "), 2);
  // The advance text itself is logged, here "[1]".
  EXPECT_THAT(out, HasSubstr("advance convert map[string]string failure advanced: [1], err: "));
}

TEST_F(ConfigsTest, ModelReadErrorsEmptyTheWholeDeviceModel) {
  // Each case has one good device row and one bad one.
  struct Case {
    const char* name;
    std::string sql;
    const char* log;
  } cases[] = {
      {"collection device with NULL channelName",
       R"sql(INSERT INTO right_mqtt_links VALUES (1,'l','MQTT','{}',0,1);
             INSERT INTO left_Device VALUES ('D1','d','ch','1',NULL,0), ('D2','d',NULL,'2',NULL,0);)sql",
       "查询left_Device表成功，但是提取字段失败"},
      {"own device with NULL name",
       R"sql(INSERT INTO right_mqtt_links VALUES (1,'l','MQTT','{}',1,1);
             INSERT INTO right_mqtt_model_devices VALUES (1,1,'M1',NULL,NULL), (2,1,NULL,NULL,NULL);)sql",
       "查询right_mqtt_model_devices表成功，但是提取字段失败"},
  };
  for (const auto& c : cases) {
    auto db = Build({c.sql});
    testing::internal::CaptureStdout();
    auto links = GetMQTTConfig(db);
    std::string out = testing::internal::GetCapturedStdout();
    // The link is still returned although its device model failed.
    ASSERT_EQ(links.size(), 1u) << c.name;
    // The bad second row also discards the device read before it.
    EXPECT_TRUE(links[0].DeviceId2Ext.empty()) << c.name;
    EXPECT_THAT(out, HasSubstr(c.log)) << c.name;
  }
}

TEST_F(ConfigsTest, MissingTablesGiveNoLinks) {
  // Without the links table the first query fails and nothing else is read.
  auto db = Build({"DROP TABLE right_mqtt_links;"});
  testing::internal::CaptureStdout();
  auto links = GetMQTTConfig(db);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(links.empty());
  EXPECT_THAT(out, HasSubstr("query right_mqtt_links occur error"));

  // without the topic and model tables the link is still read, empty
  auto db2 = Build({"INSERT INTO right_mqtt_links VALUES (1,'l','MQTT','{\"port\":1}',1,1);",
                    "DROP TABLE right_mqtt_pubtopics; DROP TABLE right_mqtt_subtopics;",
                    "DROP TABLE right_mqtt_model_devices; DROP TABLE right_mqtt_model_points;"});
  testing::internal::CaptureStdout();
  links = GetMQTTConfig(db2);
  out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(links.size(), 1u);
  // The tag table is still built, empty.
  EXPECT_TRUE(links[0].PubTopics.empty() && links[0].SubTopics.empty() && Entries(links[0]).empty());
  EXPECT_THAT(out, HasSubstr("query right_mqtt_pubtopics occur error"));
  EXPECT_THAT(out, HasSubstr("query right_mqtt_subtopics occur error"));
  // The device model logs its own query failure message.
  EXPECT_THAT(out, HasSubstr("查询right_mqtt_model_devices表失败,"));
  EXPECT_THAT(out, HasSubstr("query right_mqtt_model_points occur error"));
}

}  // namespace
}  // namespace right::outputs::mqttService::configs
