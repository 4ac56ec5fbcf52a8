// Task documents from a small fixture configuration, byte for byte, and the
// registrations made while reading it.
#include "left/leftdb/inputsSets/inputsSets.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/configdb.h"
#include "tests/support/fakeleftcache.h"

namespace left::leftdb::inputsSets {
namespace {

// Six protocols, yet the tests expect only three documents: none from System or NoCat, which have
// no category, nor from Off, whose only channel ch4 holds only dev5, flagged 1 in its last column
// like dev2 and dev6, which never reach the registry. Advance texts cover an object to re-encode,
// an array, empty text and NULL; o'q puts a quote in a device code and ' int16 ' exercises
// trimming.
const char* kFixture = R"sql(
INSERT INTO left_protocol VALUES
  ('ModbusRTU','modbus_tags','rtu','SerialPort','libVelkarineDriver'),
  ('ModbusTCP','modbus_tags','tcp','tcp',''),
  ('User','user_tags','user',NULL,NULL),
  ('System',NULL,'sys',NULL,NULL),
  ('Off','modbus_tags','off','tcp',NULL),
  ('NoCat',NULL,'nocat',NULL,'libx');
INSERT INTO left_Channel VALUES
  ('ch1','ModbusRTU','{"b":1.50,"a":"<x>","n":{"z":1e3,"y":[1,2.0]}}',3,1000,NULL),
  ('ch2','ModbusTCP','[1,2]',NULL,NULL,50),
  ('ch3','ModbusTCP','',1,2,3),
  ('ch4','Off',NULL,1,2,3);
INSERT INTO left_serialport VALUES ('ch1','com1',9600,8,'N',1.5,1000);
INSERT INTO left_network VALUES ('ch2','127.0.0.1',502,3000), ('ch3','127.0.0.2',503,1);
INSERT INTO left_Device VALUES
  ('dev1','first','ch1','1','{"k":true}',0),
  ('dev2','disabled','ch1','2',NULL,1),
  ('dev3','tcp dev','ch2',NULL,'',0),
  ('dev4','no tags','ch2','4','[1]',0),
  ('o''q','quote','ch2','6',NULL,0),
  ('dev6','off','ch3','7',NULL,1),
  ('dev5','off','ch4','5',NULL,1);
INSERT INTO left_inputTag VALUES
  ('dev1.t1','dev1','t1','desc <1>','AI'),
  ('dev1.t2','dev1','t2',NULL,'bo'),
  ('dev2.t1','dev2','t1','','AI'),
  ('dev3.t1','dev3','t1','','AO'),
  ('o''q.t1','o''q','t1','','BV'),
  ('dev5.t1','dev5','t1','','AI'),
  ('dev6.t1','dev6','t1','','AI'),
  ('user.u1','user','u1','u','AV');
CREATE TABLE modbus_tags (id TEXT, cid INTEGER, address INTEGER, dataType TEXT, scale REAL, description TEXT);
INSERT INTO modbus_tags VALUES
  ('dev1.t1',1,40001,' int16 ',0.1,'category desc'),
  ('dev1.t2',2,1,'bool',NULL,NULL),
  ('dev2.t1',9,1,'x',NULL,NULL),
  ('dev3.t1',3,7,'float',2.0,'x'),
  ('o''q.t1',4,8,'a&b',NULL,NULL),
  ('dev5.t1',5,1,'x',NULL,NULL),
  ('dev6.t1',6,1,'x',NULL,NULL);
CREATE TABLE user_tags (id TEXT, initVal TEXT, objectType TEXT);
INSERT INTO user_tags VALUES ('user.u1','0','BO');
)sql";

class InputsSetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    // Each test builds a fresh database file in its own temporary directory; a build failure stops
    // the test with the builder's message.
    ASSERT_TRUE(testsupport::BuildConfigDb(path_, {testsupport::SchemaSQL(), kFixture}, &err)) << err;
    db_ = utils::sqldb::DB::OpenReadOnly(path_);
  }
  testsupport::TempDir tmp_;
  // Declared after tmp_, so the directory exists before the path is formed from it.
  std::string path_ = tmp_ / "config.db";
  std::shared_ptr<utils::sqldb::DB> db_;
  testsupport::FakeStructure reg_;  // records what the reader registers
};

TEST_F(InputsSetsTest, BuildsTaskDocuments) {
  auto ps = GetProtocols(*db_, reg_);
  ASSERT_EQ(ps.size(), 3u);

  EXPECT_EQ(ps[0].Name, "ModbusRTU");
  EXPECT_EQ(ps[0].DllName, "libVelkarineDriver");
  EXPECT_EQ(ps[0].CommType.value_or(""), "SerialPort");
  EXPECT_EQ(ps[0].Task,
            R"([{"channel":"ch1","protocol":"ModbusRTU","advance":{"a":"\u003cx\u003e","b":1.5,"n":{"y":[1,2],"z":1000}},)"
            R"("retryCount":3,"pollInterval":1000,"comInterval":null,)"
            R"("config":{"com":"com1","baudRate":9600,"dataBit":8,"parity":"N","stopBit":1.5,"timeout":1000},)"
            R"("devices":[{"device":"dev1","slaveID":"1","advance":{"k":true},"tags":[)"
            R"({"address":40001,"dataType":"int16","id":"dev1.t1","objectType":"AI","scale":0.1},)"
            R"({"address":1,"dataType":"bool","id":"dev1.t2","objectType":"bo","scale":null}]}]}])");

  // A quote in a device code is bound, not pasted: its tags are found.
  EXPECT_EQ(ps[1].Name, "ModbusTCP");
  EXPECT_EQ(ps[1].DllName, "");
  EXPECT_EQ(ps[1].Task,
            R"([{"channel":"ch2","protocol":"ModbusTCP","advance":null,"retryCount":null,"pollInterval":null,)"
            R"("comInterval":50,"config":{"ip":"127.0.0.1","port":502,"timeout":3000},"devices":[)"
            R"({"device":"dev3","slaveID":null,"tags":[{"address":7,"dataType":"float","id":"dev3.t1","objectType":"AO","scale":2}]},)"
            R"({"device":"dev4","slaveID":"4","advance":null,"tags":[]},)"
            R"({"device":"o'q","slaveID":"6","tags":[{"address":8,"dataType":"a\u0026b","id":"o'q.t1","objectType":"BV","scale":null}]}]}])");

  // An input without channels reads the device named like it in lower case;
  // the category's own objectType column wins.
  EXPECT_EQ(ps[2].Name, "User");
  EXPECT_FALSE(ps[2].CommType.has_value());
  // A bare tag array built from user_tags, whose objectType BO overrides AV from left_inputTag.
  EXPECT_EQ(ps[2].Task, R"([{"id":"user.u1","initVal":"0","objectType":"BO"}])");
}

TEST_F(InputsSetsTest, RegistersDevicesAndTags) {
  GetProtocols(*db_, reg_);
  ASSERT_EQ(reg_.channels.count("ch1"), 1u);
  // Only dev1 is registered for ch1; flagged dev2 is left out.
  EXPECT_EQ(reg_.channels["ch1"], (std::vector<model::DeviceModel>{{"dev1", "first", "ch1", "1", R"({"k":true})"}}));
  ASSERT_EQ(reg_.channels["ch2"].size(), 3u);
  // dev3's NULL slaveID and empty advance both register as empty strings.
  EXPECT_EQ(reg_.channels["ch2"][0], (model::DeviceModel{"dev3", "tcp dev", "ch2", "", ""}));
  EXPECT_TRUE(reg_.channels["ch3"].empty());
  // Tags register in reading order with the protocol's name and the device code; 'bo' converts to
  // BO, and user.u1 takes BO from user_tags.
  std::vector<model::TagModel> want = {
      {"dev1.t1", "ModbusRTU", "dev1", model::AI}, {"dev1.t2", "ModbusRTU", "dev1", model::BO},
      {"dev3.t1", "ModbusTCP", "dev3", model::AO}, {"o'q.t1", "ModbusTCP", "o'q", model::BV},
      {"user.u1", "User", "user", model::BO},
  };
  EXPECT_EQ(reg_.tags, want);
}

TEST_F(InputsSetsTest, MissingCategoryTableFindsNoTags) {
  testing::internal::CaptureStdout();
  // An unknown table and a missing category both give no tags.
  EXPECT_TRUE(GetTags(*db_, reg_, std::string("no_such"), "dev1", "X").empty());
  EXPECT_TRUE(GetTags(*db_, reg_, std::nullopt, "dev1", "X").empty());
  // A name that tries to reach outside its quotes is just a missing table.
  EXPECT_TRUE(GetTags(*db_, reg_, std::string("modbus_tags\" --"), "dev1", "X").empty());
  std::string out = testing::internal::GetCapturedStdout();
  // The database error is printed on standard output, where the test looks for it.
  EXPECT_NE(out.find("no such table: no_such"), std::string::npos) << out;
  EXPECT_TRUE(reg_.tags.empty());
}

TEST_F(InputsSetsTest, CommunicationConfig) {
  std::string err;
  // Builds a database at the same path from the schema and these rows only.
  ASSERT_TRUE(testsupport::BuildConfigDb(path_, {testsupport::SchemaSQL(), R"sql(
    INSERT INTO left_serialport VALUES ('s1','com2',115200,7,'E',1,10), ('s2','com3',9600,8,'N',2,5),
      ('neg','com4',-1,8,'N',1,5), ('big','com5',9600,300,'N',1,5);
    INSERT INTO left_network VALUES ('n1','::1',70000,0);
  )sql"}, &err)) << err;
  auto db = utils::sqldb::DB::OpenReadOnly(path_);
  // SERIALPORT shows the type is matched regardless of case, and udp reads left_network like tcp.
  // A missing channel yields every field zero or empty; neg stops at its baudRate of -1 and big at
  // its dataBit of 300, while port 70000 is kept.
  struct Case {
    std::string type, channel, want;
  } cases[] = {
      {"serialport", "s1", R"({"com":"com2","baudRate":115200,"dataBit":7,"parity":"E","stopBit":1,"timeout":10})"},
      {"SERIALPORT", "s2", R"({"com":"com3","baudRate":9600,"dataBit":8,"parity":"N","stopBit":2,"timeout":5})"},
      // A value that does not fit ends the reading; the rest stay zero.
      {"serialport", "neg", R"({"com":"com4","baudRate":0,"dataBit":0,"parity":"","stopBit":0,"timeout":0})"},
      {"serialport", "big", R"({"com":"com5","baudRate":9600,"dataBit":0,"parity":"","stopBit":0,"timeout":0})"},
      {"serialport", "none", R"({"com":"","baudRate":0,"dataBit":0,"parity":"","stopBit":0,"timeout":0})"},
      {"udp", "n1", R"({"ip":"::1","port":70000,"timeout":0})"},
      {"tcp", "none", R"({"ip":"","port":0,"timeout":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(GetCommunicateConfig(*db, c.type, c.channel), c.want);
  }
}

// Bit sub-tags of a device are registered after its tags, under the input's
// name, for inputs with and without channels; they never enter a document.
TEST_F(InputsSetsTest, RegistersBitSubTagsOnly) {
  std::string err;
  // Adds one valid sub-tag for dev1, one with bit 300, and one for the channel-less User input
  // with lower-case bv.
  const std::vector<std::string> sql = {testsupport::SchemaSQL(), kFixture, R"sql(
    INSERT INTO left_inputTag VALUES
      ('dev1.b3','dev1','b3','bit 3','BI'), ('dev1.bad','dev1','bad','','BI'),
      ('user.b0','user','b0','','bv');
    INSERT INTO left_middleware_bits VALUES
      ('dev1.b3','dev1.t1','[3]'), ('dev1.bad','dev1.t1','[300]'), ('user.b0','user.u1','[0]');
  )sql"};
  ASSERT_TRUE(testsupport::BuildConfigDb(path_, sql, &err)) << err;
  db_ = utils::sqldb::DB::OpenReadOnly(path_);
  testing::internal::CaptureStdout();
  auto ps = GetProtocols(*db_, reg_);
  std::string out = testing::internal::GetCapturedStdout();
  // The bit number out of range is logged and that sub-tag skipped.
  EXPECT_NE(out.find("bit number 300 is not an integer from 0 to 255"), std::string::npos) << out;
  // dev1.b3 sits right after dev1's own tags and before dev3's; dev1.bad is missing, and user.b0
  // registers under User as BV.
  std::vector<model::TagModel> want = {
      {"dev1.t1", "ModbusRTU", "dev1", model::AI}, {"dev1.t2", "ModbusRTU", "dev1", model::BO},
      {"dev1.b3", "ModbusRTU", "dev1", model::BI}, {"dev3.t1", "ModbusTCP", "dev3", model::AO},
      {"o'q.t1", "ModbusTCP", "o'q", model::BV},   {"user.u1", "User", "user", model::BO},
      {"user.b0", "User", "user", model::BV},
  };
  EXPECT_EQ(reg_.tags, want);
  ASSERT_EQ(ps.size(), 3u);
  for (const auto& p : ps) {
    EXPECT_EQ(p.Task.find("dev1.b3"), std::string::npos) << p.Task;
    EXPECT_EQ(p.Task.find("user.b0"), std::string::npos) << p.Task;
  }
}

TEST(NormalizeJSONObject, SortsAndShortens) {
  // Keys sort by byte, so B precedes a and the multi-byte é follows z; 12345678901234567890 comes
  // back as 12345678901234567000, read as a double, and 1e21 gains a plus sign.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"z":1,"a":{"c":2.50,"b":"&"},"é":null,"B":[true,false]})",
       R"({"B":[true,false],"a":{"b":"\u0026","c":2.5},"z":1,"é":null})"},
      {R"({"n":12345678901234567890,"e":1e-7,"big":1e21})", R"({"big":1e+21,"e":1e-7,"n":12345678901234567000})"},
      {"[1,2]", std::nullopt},
      {"\"text\"", std::nullopt},
      {"{broken", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string err;
    EXPECT_EQ(NormalizeJSONObject(c.in, &err), c.want);
  }
}

}  // namespace
}  // namespace left::leftdb::inputsSets
