/*
 * Tests ParseConfig against tasks built with nlohmann::json: the filled channel, device and tag
 * tables, each refusal with its log text and freed tables, soft errors with defaults, int-range
 * edges, byte-order texts, and GetChanCountNum agreeing with a whole cJSON parse. Each parse
 * captures standard output so the log can be checked. Port names resolve to the device paths set
 * in GW_PORT_ variables, and the fixture releases the tables after each test. The interface tests
 * cover record forwarding through both callback forms and the order of start and stop.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "VelkarineDriver/src/driver.h"

extern "C" {
// These are the tables ParseConfig allocates; tests read them to check that a refusal frees all
// three and nulls the pointers.
extern ChanBaseInfo* pChanBaseInfo;
extern DevBaseInfo* pDevBaseInfo;
extern TagBaseInfo* pTagBaseInfo;
}

namespace {

using json = nlohmann::json;

// Builds a complete tag object. objectType is a member parse_tag never reads, so every task also
// carries an unknown member.
json TagJ(const std::string& id, const std::string& type, const std::string& addr, const std::string& fn = "4X",
          const std::string& sort = "Big-endian", double rate = 1) {
  return {{"id", id}, {"dataType", type}, {"address", addr}, {"function", fn}, {"sort", sort}, {"rate", rate},
          {"objectType", "AI"}};
}

// line1 holds a tagless device and a five-tag device, plus an unread protocol member, a null
// comInterval, stopBit 1.5 and a bit index of 18. Each case mutates a fresh copy of this task.
json ValidTask() {
  json ch1 = {{"channel", "line1"},
              {"protocol", "Velkarine"},
              {"advance", {{"tagErrorTimeOut", 5000}}},
              {"retryCount", 3},
              {"pollInterval", 1000},
              {"comInterval", nullptr},
              {"config",
               {{"com", "com1"}, {"baudRate", 9600}, {"dataBit", 8}, {"parity", "Even"}, {"stopBit", 1.5},
                {"timeout", 100}}},
              {"devices",
               json::array({
                   {{"device", "empty"}, {"slaveID", "3"}, {"advance", {{"baseAddr", 0}}}, {"tags", json::array()}},
                   {{"device", "meter"},
                    {"slaveID", "17"},
                    {"advance", {{"baseAddr", 40001}}},
                    {"tags", json::array({TagJ("meter.v", "uint16", "40001"), TagJ("meter.b", "bit", "40001.18"),
                                          TagJ("meter.s", "string10", "40003"), TagJ("meter.l", "string200", "40010"),
                                          TagJ("meter.c", "bool", "1", "0X")})}},
               })}};
  // line2 has no advance and neither has its device, so the defaults for tagErrorTimeOut and
  // baseAddr apply. Its slaveID is a number, where line1 gives text.
  json ch2 = {{"channel", "line2"},
              {"retryCount", 0},
              {"pollInterval", 0},
              {"comInterval", 0},
              {"config",
               {{"com", "com2"}, {"baudRate", 19200}, {"dataBit", 7}, {"parity", "None"}, {"stopBit", 2},
                {"timeout", 50}}},
              {"devices", json::array({{{"device", "pump"},
                                        {"slaveID", 17},
                                        {"tags", json::array({TagJ("pump.f", "float", "5", "3X", "Little-endian")})}}})}};
  return json::array({ch1, ch2});
}

struct ParseResult {
  int rc;
  std::string log;
  std::vector<ChanAllInfo> chans;
};

// The vector is sized to at least one entry so data() is not null when n is 0, because ParseConfig
// refuses a null chans.
ParseResult Parse(const std::string& task, int n) {
  ParseResult r;
  r.chans.resize(n > 0 ? n : 1);
  testing::internal::CaptureStdout();
  r.rc = ParseConfig(task.c_str(), r.chans.data(), n);
  r.log = testing::internal::GetCapturedStdout();
  return r;
}

class ParseConfigTest : public testing::Test {
 protected:
  // The com1 and com2 variables give the two ports device paths, which getCommName must return for
  // either channel to parse.
  void SetUp() override {
    setenv("LOG_DISCOLOR", "1", 1);
    setenv("GW_PORT_com1", "/dev/pts/91", 1);
    setenv("GW_PORT_com2", "/dev/pts/92", 1);
  }
  // Freeing after each test keeps one test's tables from reaching the next.
  void TearDown() override { ReleaseMallocMem(); }
};

TEST_F(ParseConfigTest, FillsTablesFromTheTask) {
  auto r = Parse(ValidTask().dump(), 2);
  ASSERT_EQ(r.rc, 0) << r.log;
  const ChanAllInfo& c1 = r.chans[0];
  EXPECT_EQ(c1.chanIndex, 0);
  EXPECT_EQ(c1.devCount, 2);
  // The empty device adds no tags, so all five come from meter.
  EXPECT_EQ(c1.tagCount, 5);
  EXPECT_STREQ(c1.chanBase->channel, "line1");
  EXPECT_EQ(c1.chanBase->retryCount, 3);
  EXPECT_EQ(c1.chanBase->pollInterval, 1000);
  EXPECT_EQ(c1.chanBase->comInterval, 0);  // null reads as 0
  EXPECT_STREQ(c1.chanBase->com, "com1");
  EXPECT_STREQ(c1.chanBase->devPath, "/dev/pts/91");
  EXPECT_EQ(c1.chanBase->baudRate, 9600);
  EXPECT_EQ(c1.chanBase->dataBit, 8);
  EXPECT_STREQ(c1.chanBase->parity, "Even");
  EXPECT_EQ(c1.chanBase->stopBit, 1);  // 1.5 reads as 1
  EXPECT_EQ(c1.chanBase->timeout, 100);
  EXPECT_EQ(c1.chanBase->tagErrorTimeOut, 5000);

  EXPECT_STREQ(c1.firstDev[0].device, "empty");
  EXPECT_EQ(c1.firstDev[0].slaveID, 3);
  // A numeric baseAddr of 0 is taken as given and not replaced by the default.
  EXPECT_EQ(c1.firstDev[0].baseAddr, 0);
  EXPECT_EQ(c1.firstDev[0].tagCount, 0);
  EXPECT_EQ(c1.firstDev[1].slaveID, 17);  // "17" as text
  EXPECT_EQ(c1.firstDev[1].baseAddr, 40001);
  // The channel's tags start at the first device that has tags.
  const TagBaseInfo* t = c1.firstTag;
  EXPECT_STREQ(t[0].id, "meter.v");
  EXPECT_EQ(t[0].address, 40001);
  // Function 4X maps to 3; below, 0X gives 1 and 3X gives 4.
  EXPECT_EQ(t[0].function, 3);
  EXPECT_EQ(t[0].byteLen, 2);
  EXPECT_EQ(t[0].regCount, 1);
  EXPECT_DOUBLE_EQ(t[0].rate, 1);
  EXPECT_STREQ(t[1].id, "meter.b");
  EXPECT_EQ(t[1].isBit, 1);
  EXPECT_EQ(t[1].address, 40001);
  EXPECT_EQ(t[1].bitIndex, 15);  // bit 18 becomes 15
  EXPECT_EQ(t[2].byteLen, 10);
  EXPECT_EQ(t[2].regCount, 5);
  // string200 is capped at MAX_STRING_LEN, giving byteLen 100 and regCount 100 / 2 = 50.
  EXPECT_EQ(t[3].byteLen, 100);
  EXPECT_EQ(t[3].regCount, 50);
  EXPECT_EQ(t[4].function, 1);
  // A bool occupies one byte.
  EXPECT_EQ(t[4].byteLen, 1);

  const ChanAllInfo& c2 = r.chans[1];
  EXPECT_EQ(c2.chanIndex, 1);
  EXPECT_EQ(c2.chanBase->stopBit, 2);
  EXPECT_EQ(c2.chanBase->tagErrorTimeOut, 10000);  // no advance
  EXPECT_EQ(c2.firstDev[0].slaveID, 17);           // 17 as a number
  EXPECT_EQ(c2.firstDev[0].baseAddr, 1);           // no advance
  // All tags share one table, so line2's tags start right after line1's five.
  EXPECT_EQ(c2.firstTag, c1.firstTag + 5);
  EXPECT_EQ(c2.firstTag[0].function, 4);
  EXPECT_STREQ(c2.firstTag[0].sort, "Little-endian");
  EXPECT_NE(r.log.find("not find advance!"), std::string::npos);
  // getCommName prints the path it found, which shows that com1 resolved.
  EXPECT_NE(r.log.find("get port name is /dev/pts/91"), std::string::npos);
}

// Each case changes one member of a fresh valid task and must return -1 with its log text, the
// parser's source name in the log, and all three tables freed and nulled.
TEST_F(ParseConfigTest, EveryRefusalHasItsErrorText) {
  struct Case {
    const char* name;
    std::function<void(json&)> mutate;
    std::string want;
  };
  // Returns meter's first tag, which most cases change.
  auto tag0 = [](json& t) -> json& { return t[0]["devices"][1]["tags"][0]; };
  // A channel that is not an object fails in the counting pass as having no devices array, before
  // its object check runs. Each huge number lies outside the int range that fits_int allows.
  const std::vector<Case> cases = {
      {"lower-case x", [&](json& t) { tag0(t)["function"] = "0x"; }, "get tag function error!"},
      {"function 2X", [&](json& t) { tag0(t)["function"] = "2X"; }, "get tag function error!"},
      {"function number", [&](json& t) { tag0(t)["function"] = 3; }, "get tag function error!"},
      {"address number", [&](json& t) { tag0(t)["address"] = 40001; }, "get tag address error!"},
      {"rate text", [&](json& t) { tag0(t)["rate"] = "1"; }, "get tag rate error!"},
      {"no dataType", [&](json& t) { tag0(t).erase("dataType"); }, "get tag dataType error!"},
      {"unknown type", [&](json& t) { tag0(t)["dataType"] = "decimal"; }, "not support decimal datatype!"},
      {"string without size", [&](json& t) { tag0(t)["dataType"] = "string"; }, "not support string datatype!"},
      {"no sort", [&](json& t) { tag0(t).erase("sort"); }, "get tag sort error!"},
      {"no id", [&](json& t) { tag0(t).erase("id"); }, "get tag id error!"},
      {"long id", [&](json& t) { tag0(t)["id"] = std::string(50, 'i'); }, "is too long!"},
      {"long channel", [&](json& t) { t[0]["channel"] = std::string(50, 'c'); }, "is too long!"},
      {"long port", [&](json& t) { t[0]["config"]["com"] = std::string(24, 'p'); }, "is too long!"},
      {"long device", [&](json& t) { t[0]["devices"][1]["device"] = std::string(50, 'd'); }, "is too long!"},
      {"unknown port", [&](json& t) { t[0]["config"]["com"] = "com9"; }, "can't get com name by com9"},
      {"long device path", [&](json& t) { t[0]["config"]["com"] = "comLong"; }, "can't get com name by comLong"},
      {"no devices", [&](json& t) { t[1].erase("devices"); }, "get channel devices error!"},
      {"no channel name", [&](json& t) { t[1]["channel"] = nullptr; }, "get channel name error!"},
      {"no config", [&](json& t) { t[1].erase("config"); }, "get channel config error!"},
      {"channel not an object", [&](json& t) { t[1] = 5; }, "get channel devices error!"},
      // Numbers that do not fit the tables' ints refuse their channel or device.
      {"huge baud rate", [&](json& t) { t[0]["config"]["baudRate"] = 1e63; }, "get channel config error!"},
      {"negative huge timeout", [&](json& t) { t[1]["config"]["timeout"] = -1e20; }, "get channel config error!"},
      {"data bits past int", [&](json& t) { t[1]["config"]["dataBit"] = 2147483648.0; }, "get channel config error!"},
      {"huge stop bits", [&](json& t) { t[1]["config"]["stopBit"] = 1e300; }, "get channel config error!"},
      {"huge retry count", [&](json& t) { t[0]["retryCount"] = 1e10; }, "get channel error!"},
      {"huge poll interval", [&](json& t) { t[1]["pollInterval"] = -3e9; }, "get channel error!"},
      {"huge com interval", [&](json& t) { t[1]["comInterval"] = 9e18; }, "get channel error!"},
      {"huge error time-out", [&](json& t) { t[0]["advance"]["tagErrorTimeOut"] = 1e12; }, "get channel error!"},
      {"huge base address", [&](json& t) { t[0]["devices"][1]["advance"]["baseAddr"] = 4e9; }, "get device error!"},
      {"huge slave number", [&](json& t) { t[1]["devices"][0]["slaveID"] = 1e40; }, "get device error!"},
      {"huge slave text", [&](json& t) { t[1]["devices"][0]["slaveID"] = "99999999999999999999"; },
       "get device error!"},
      {"huge address", [&](json& t) { tag0(t)["address"] = "4294967297"; }, "get tag address error!"},
  };
  // comLong resolves to a 33-character path, more than COMM_NAME_LEN, so getCommName refuses it.
  setenv("GW_PORT_comLong", "/dev/a-very-long-device-path-name", 1);
  for (const auto& c : cases) {
    json task = ValidTask();
    c.mutate(task);
    auto r = Parse(task.dump(), 2);
    EXPECT_EQ(r.rc, -1) << c.name;
    EXPECT_NE(r.log.find(c.want), std::string::npos) << c.name << ": " << r.log;
    // Every refusal's log line carries the parser's source name.
    EXPECT_NE(r.log.find(":configparse:"), std::string::npos) << c.name;
    EXPECT_EQ(pChanBaseInfo, nullptr) << c.name;
    EXPECT_EQ(pDevBaseInfo, nullptr) << c.name;
    EXPECT_EQ(pTagBaseInfo, nullptr) << c.name;
  }
}

// Soft errors are a missing com, an advance without tagErrorTimeOut, a boolean slaveID, a device
// advance without baseAddr, and a missing slaveID. Each one logs and takes a default while the
// parse still succeeds.
TEST_F(ParseConfigTest, SoftErrorsAreLoggedAndDefaultsUsed) {
  json task = ValidTask();
  task[0]["config"].erase("com");
  task[0]["advance"] = {{"other", 1}};
  task[0]["devices"][1]["slaveID"] = true;
  task[0]["devices"][1]["advance"] = {{"x", 1}};
  task[1]["devices"][0].erase("slaveID");
  auto r = Parse(task.dump(), 2);
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_NE(r.log.find("can't get com name!"), std::string::npos);
  EXPECT_NE(r.log.find("slaveID type error!"), std::string::npos);
  EXPECT_NE(r.log.find("baseAddr get Item error!"), std::string::npos);
  // Without com, getCommName is never called, and devPath stays as calloc zeroed it.
  EXPECT_STREQ(r.chans[0].chanBase->devPath, "");
  EXPECT_EQ(r.chans[0].chanBase->tagErrorTimeOut, 10000);
  EXPECT_EQ(r.chans[0].firstDev[1].slaveID, 0);
  // baseAddr falls back to DEFAULT_BASE_ADDR, which is 1 here.
  EXPECT_EQ(r.chans[0].firstDev[1].baseAddr, 1);
  EXPECT_EQ(r.chans[1].firstDev[0].slaveID, 0);
}

// The extremes that still fit are taken as they are.
TEST_F(ParseConfigTest, NumbersAtTheEdgesOfTheIntRange) {
  json task = ValidTask();
  // -2147483648.0 is exactly INT_MIN, which lies above INT_MIN - 1, so fits_int accepts it.
  task[0]["devices"][1]["advance"]["baseAddr"] = -2147483648.0;
  task[0]["devices"][1]["tags"][0]["address"] = "0";
  // 2147483647.5 lies below INT_MAX + 1, and cutting it toward zero gives INT_MAX.
  task[0]["config"]["baudRate"] = 2147483647.5;
  // As text, strtol reads this into a long, and it lies inside the int range.
  task[1]["devices"][0]["slaveID"] = "-2147483648";
  auto r = Parse(task.dump(), 2);
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_EQ(r.chans[0].firstDev[1].baseAddr, INT_MIN);
  EXPECT_EQ(r.chans[0].firstTag[0].address, 0);
  EXPECT_EQ(r.chans[0].chanBase->baudRate, INT_MAX);
  EXPECT_EQ(r.chans[1].firstDev[0].slaveID, INT_MIN);
}

TEST_F(ParseConfigTest, NonArrayAndCountMismatchAreRefused) {
  EXPECT_EQ(GetChanCountNum("[]"), 0);
  EXPECT_EQ(GetChanCountNum("[{},{}]"), 2);
  EXPECT_EQ(GetChanCountNum("{}"), -1);
  EXPECT_EQ(GetChanCountNum("not json"), -1);
  EXPECT_EQ(GetChanCountNum(nullptr), -1);
  EXPECT_EQ(Parse("{\"a\":1}", 1).rc, -1);
  // Two channels with n = 3 are refused, because the walk's channel count must equal n.
  EXPECT_EQ(Parse(ValidTask().dump(), 3).rc, -1);
  // An empty array with n = 0 succeeds, since calloc is still asked for one entry.
  auto empty = Parse("[]", 0);
  EXPECT_EQ(empty.rc, 0);
}

// Byte-order names are kept as given; a text longer than every name selects
// the default order (it is kept as none), never a name it starts with.
TEST_F(ParseConfigTest, ByteOrderTexts) {
  const struct {
    std::string sort, kept, value;  // value: uint32 of the bytes 00 01 02 03
  } cases[] = {{"Little-endian", "Little-endian", "50462976"},
               {"Little-endian byte swap", "Little-endian byte swap", "33751041"},
               {"Little-endian byte swap and more", "", "66051"},
               {"Big-endian", "Big-endian", "66051"},
               {"", "", "66051"}};
  // Big-endian reads 00 01 02 03 as 0x00010203 = 66051 and Little-endian as 0x03020100 = 50462976.
  // Little-endian byte swap gives 02 03 00 01 = 0x02030001 = 33751041. A text too long for the
  // sort field is kept empty and decodes in the default order, 66051.
  for (const auto& c : cases) {
    json task = ValidTask();
    // The pump tag is replaced by a uint32 at address 5, so only the sort text varies between
    // cases.
    task[1]["devices"][0]["tags"][0] = TagJ("pump.u", "uint32", "5", "3X", c.sort);
    auto r = Parse(task.dump(), 2);
    ASSERT_EQ(r.rc, 0) << r.log;
    const TagBaseInfo& t = r.chans[1].firstTag[0];
    EXPECT_STREQ(t.sort, c.kept.c_str()) << c.sort;
    const uint8_t raw[4] = {0, 1, 2, 3};
    char out[VALUE_TEXT_LEN];
    // getTagValue decodes the four raw bytes in the order the tag's sort selects.
    ASSERT_EQ(getTagValue(out, raw, &t), 0) << c.sort;
    EXPECT_STREQ(out, c.value.c_str()) << c.sort;
  }
}

// The task is read a member at a time, never as one tree: what it accepts
// must still be exactly what a parse of the whole text accepts.
TEST_F(ParseConfigTest, ChannelCountAgreesWithAWholeParse) {
  // A byte-order mark is skipped only at the very start; one inside the array is an error, as it
  // is for cJSON_Parse.
  const std::string bom = "\xEF\xBB\xBF";
  // The texts include brackets inside strings, escaped quotes, a repeated devices member, trailing
  // commas, missing closers, trailing words, empty input and a capitalised Devices.
  const std::vector<std::string> texts = {
      "[]", " \n[ ]\t", "[1,\"a\",null,[],{}]", "[{}]  trailing words", bom + "[{}]", "[" + bom + "{}]",
      "[{\"devices\":[]}, {\"a\":{\"b\":[1,{\"c\":\"]}\"}]}}]", "[{\"x\":\"}],[{\\\"\"}]",
      "[{\"devices\":[{\"tags\":[{\"id\":\"a\\u005d\"}]}],\"devices\":5}]", "[{\"devices\":[{},]}]", "[1,]", "[,1]",
      "[{\"a\" 1}]", "[{\"a\":1,}]", "[{1:2}]", "[{\"a\":1}", "[{\"devices\":[{}]", "[{\"devices\":[{}]}",
      "[\"unterminated]", "[1 2]", "[{\"a\":1}{\"b\":2}]", "", "   ", "{\"devices\":[]}", "[{\"Devices\":[1,2,3]}]"};
  for (const auto& t : texts) {
    cJSON* whole = cJSON_Parse(t.c_str());
    const int want = cJSON_IsArray(whole) ? cJSON_GetArraySize(whole) : -1;
    cJSON_Delete(whole);
    EXPECT_EQ(GetChanCountNum(t.c_str()), want) << t;
  }
}

// A channel's devices are its first "devices" member in any letter case,
// wherever it stands among the others; later ones are ignored.
TEST_F(ParseConfigTest, FirstDevicesMemberCountsWhereverItStands) {
  json task = ValidTask();
  json ch1 = task[0];
  json devices = ch1["devices"];
  ch1.erase("devices");
  std::string text = ch1.dump();  // {"advance":...,...}: devices go first, then a second list
  // DEVICES in capitals comes first and a later lower-case devices list holds a ghost device. Only
  // the first member counts, so ghost never appears.
  text = "[{\"DEVICES\":" + devices.dump() + "," + text.substr(1, text.size() - 2) +
         ",\"devices\":[{\"device\":\"ghost\",\"tags\":[]}]}," + task[1].dump() + "]";
  auto r = Parse(text, 2);
  ASSERT_EQ(r.rc, 0) << r.log;
  ASSERT_EQ(r.chans[0].devCount, 2);
  EXPECT_STREQ(r.chans[0].firstDev[1].device, "meter");
  ASSERT_EQ(r.chans[0].tagCount, 5);
  EXPECT_STREQ(r.chans[0].firstTag[4].id, "meter.c");
  EXPECT_STREQ(r.chans[0].chanBase->channel, "line1");
  EXPECT_EQ(r.chans[0].chanBase->baudRate, 9600);
  ASSERT_EQ(r.chans[1].devCount, 1);
  EXPECT_STREQ(r.chans[1].firstTag[0].id, "pump.f");
  // The second channel's tags still follow directly after the first channel's five.
  EXPECT_EQ(r.chans[1].firstTag, r.chans[0].firstTag + 5);

  // a first "devices" that is no array is refused, whatever follows it
  auto bad = Parse("[{\"devices\":{},\"Devices\":[]}]", 1);
  EXPECT_EQ(bad.rc, -1);
  EXPECT_NE(bad.log.find("get channel devices error!"), std::string::npos) << bad.log;
}

// ---- entry points ----

std::vector<std::string> v1Texts;
void V1(const char* text) { v1Texts.emplace_back(text); }
std::vector<RecordFiled> v2Recs;
// Each record is copied because the forwarded pointer is valid only during the call.
void V2(int32_t n, RecordFiled* recs) { v2Recs.insert(v2Recs.end(), recs, recs + n); }

TEST(InterfaceTest, VersionAndRecordForwarding) {
  EXPECT_STREQ(version(), "1.0.9");
  RecordFiled rec;
  memset(&rec, 0, sizeof rec);
  strcpy(rec.id, "dev.<t>");
  char val[] = "12.5";
  rec.val = val;
  // 0xC0 is forwarded as Good, and the later status 0 as Error.
  rec.status = 0xC0;
  rec.timestamp = 1700000000;
  DriverEnableRCallbackV1(V1);
  DriverEnableRCallbackV2(V2);
  recodCallBack(rec);
  rec.status = 0;
  // A null val must reach V1 as an empty string.
  rec.val = nullptr;
  recodCallBack(rec);
  // With both callbacks cleared, the third call forwards nothing, so each list ends with two
  // entries.
  DriverEnableRCallbackV1(nullptr);
  DriverEnableRCallbackV2(nullptr);
  recodCallBack(rec);
  ASSERT_EQ(v1Texts.size(), 2u);
  EXPECT_EQ(v1Texts[0], R"([{"timestamp":1700000000,"id":"dev.<t>","val":"12.5","status":"Good"}])");
  EXPECT_EQ(v1Texts[1], R"([{"timestamp":1700000000,"id":"dev.<t>","val":"","status":"Error"}])");
  ASSERT_EQ(v2Recs.size(), 2u);
  EXPECT_STREQ(v2Recs[0].id, "dev.<t>");
  EXPECT_EQ(v2Recs[0].status, 0xC0);
  EXPECT_EQ(v2Recs[1].timestamp, 1700000000u);
}

TEST(InterfaceTest, EmptyTaskStartsNothingAndSecondStartIsRefused) {
  setenv("LOG_DISCOLOR", "1", 1);
  testing::internal::CaptureStdout();
  // The second start before a stop is refused as already running; stop with nothing running does
  // nothing, and a non-array task is refused.
  start("[]", V2);
  start("[]", V2);
  stop();
  start("[]", V2);
  stop();
  stop();  // a stop with nothing running is harmless
  start("{\"not\":\"array\"}", V2);
  stop();
  std::string log = testing::internal::GetCapturedStdout();
  // start logs a version banner.
  EXPECT_NE(log.find("VelkarineDriver version 1.0.9 Dec 10 2024"), std::string::npos) << log;
  EXPECT_NE(log.find("get chan count number is 0"), std::string::npos) << log;
  EXPECT_NE(log.find("a task is already running"), std::string::npos) << log;
  EXPECT_NE(log.find("task is not a json array!"), std::string::npos) << log;
  size_t starts = 0;
  // The count line appears only for the first start and the one after stop, so exactly two are
  // found.
  for (size_t p = 0; (p = log.find("get chan count number is 0", p)) != std::string::npos; ++p) ++starts;
  EXPECT_EQ(starts, 2u);
}

TEST(InterfaceTest, FailedParseLeavesNothingRunning) {
  setenv("LOG_DISCOLOR", "1", 1);
  json task = ValidTask();
  // A rate given as text fails parse_tag, so this start fails.
  task[0]["devices"][1]["tags"][0]["rate"] = "x";
  setenv("GW_PORT_com1", "/dev/pts/91", 1);
  setenv("GW_PORT_com2", "/dev/pts/92", 1);
  testing::internal::CaptureStdout();
  start(task.dump().c_str(), V2);
  start("[]", V2);  // accepted: the failed start left nothing running
  stop();
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("get tag rate error!"), std::string::npos) << log;
  EXPECT_EQ(log.find("already running"), std::string::npos) << log;
  // The failed start's ParseConfig released its tables.
  EXPECT_EQ(pChanBaseInfo, nullptr);
}

}  // namespace
