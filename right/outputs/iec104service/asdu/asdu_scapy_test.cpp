// Cross-checks against an independent IEC 104 decoder: scapy's
// scapy.contrib.scada.iec104, run by tests/support/iec104_decode.py.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "right/outputs/iec104service/asdu/asdu.h"
#include "right/outputs/iec104service/asdu/capture_conn.h"
#include "right/outputs/iec104service/asdu/cproc.h"
#include "right/outputs/iec104service/asdu/mproc.h"
#include "right/outputs/iec104service/asdu/test_util.h"
#include "tests/support/process.h"

namespace right::outputs::iec104service::asdu {
namespace {

using nlohmann::json;
using testing::Bytes;
using testing::CaptureConn;
using testing::Hex;
using testing::T;

// One JSON object per unit, in order.
std::vector<json> ScapyDecode(const std::vector<Bytes>& units) {
  // The interpreter and the script path come first, then one argument per unit. The spaces Hex
  // puts between bytes are removed so each unit is a single hex word.
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/tests/support/iec104_decode.py"};
  for (const Bytes& u : units) {
    std::string hex = Hex(u);
    std::erase(hex, ' ');
    argv.push_back(hex);
  }
  std::string out;
  // The decoder gets up to 120 seconds. A nonzero status fails the test and prints the full
  // output.
  const int rc = testsupport::RunCommand(argv, &out, std::chrono::seconds(120));
  EXPECT_EQ(rc, 0) << out;
  std::vector<json> decoded;
  std::istringstream lines(out);
  // Only lines starting with '{' are parsed as JSON, and everything else is skipped. The count
  // must equal the number of units, so that d[i] belongs to unit i.
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '{') decoded.push_back(json::parse(line));
  }
  EXPECT_EQ(decoded.size(), units.size()) << out;
  return decoded;
}

// The helper takes cause, negative, test, while CauseOfTransmission is built test first, then
// negative, then cause.
CauseOfTransmission Cot(Cause c, bool neg = false, bool test = false) { return CauseOfTransmission{test, neg, c}; }

// The CP56Time2a fields as scapy names them.
void ExpectTime(const json& io, SysTime t, const std::string& what) {
  // The reference fields come from the UTC civil time, because the connection zone of
  // CaptureConn's default parameters is UTC. Example: 15 s 250 ms gives sec_milli 15250, and 2024
  // gives year 24.
  const CivilTime c = ToCivil(t, nullptr);
  EXPECT_EQ(io.at("sec_milli"), c.Second * 1000 + c.Millisecond) << what;
  EXPECT_EQ(io.at("minutes"), c.Minute) << what;
  EXPECT_EQ(io.at("hours"), c.Hour) << what;
  EXPECT_EQ(io.at("day_of_month"), c.Day) << what;
  EXPECT_EQ(io.at("weekday"), c.Weekday) << what;
  EXPECT_EQ(io.at("month"), c.Month) << what;
  EXPECT_EQ(io.at("year"), c.Year - 2000) << what;
  EXPECT_EQ(io.at("iv_time"), 0) << what;
}

TEST(AsduScapy, BuilderUnitsDecodeAlike) {
  // The two instants fall on different weekdays, so the weekday bits are checked with two values.
  const SysTime when = T(2024, 3, 10, 8, 30, 15, 250);
  const SysTime monday = T(2024, 3, 11, 23, 59, 59, 999);
  CaptureConn conn;
  // 0xABCDEF uses all three object-address bytes. The qualities 0x81 and 0x70 exercise IV and the
  // NT/SB/BL bits.
  std::vector<SinglePointInfo> points = {{1, true, 0x81, when}, {2, false, 0x70, monday}, {0xABCDEF, true, 0, when}};
  std::vector<MeasuredValueFloatInfo> floats = {{0x4001, 2.5f, 0x81, when}, {0x4002, -1e6f, 0x10, monday}};
  // The trailing numbers are each unit's index in conn.sent and in the decoded list.
  ASSERT_FALSE(Single(conn, false, Cot(InterrogatedByStation), 1, points));                                // 0
  ASSERT_FALSE(Single(conn, true, Cot(Spontaneous, false, true), 0x1234, points));                         // 1
  ASSERT_FALSE(SingleCP56Time2a(conn, Cot(Spontaneous), 65535, points));                                   // 2
  ASSERT_FALSE(MeasuredValueFloat(conn, false, Cot(Periodic), 7, floats));                                 // 3
  ASSERT_FALSE(MeasuredValueFloatCP56Time2a(conn, Cot(Request), 7, floats));                               // 4
  ASSERT_FALSE(SingleCmd(conn, C_SC_NA_1, Cot(UnknownIOA, true), 1, {0x6001, true, {1, true}, {}}));       // 5
  ASSERT_FALSE(SetpointCmdFloat(conn, C_SE_NC_1, Cot(ActivationCon), 1, {0x6002, 1.5f, {3, false}, {}}));  // 6
  ASSERT_FALSE(InterrogationCmd(conn, Cot(ActivationTerm), 1, QOIStation));                                // 7
  ASSERT_FALSE(ClockSynchronizationCmd(conn, Cot(ActivationCon), 1, monday));                              // 8
  ASSERT_FALSE(SingleCmd(conn, C_SC_TA_1, Cot(Activation), 1, {0x6001, false, {}, when}));                 // 9
  const auto d = ScapyDecode(conn.sent);
  ASSERT_EQ(d.size(), 10u);
  for (const json& j : d) {
    // For every unit, scapy leaves no byte unparsed and reports no missing field. The originator
    // is 0.
    EXPECT_EQ(j.at("rest"), "") << j;
    EXPECT_TRUE(j.at("missing").empty()) << j;
    EXPECT_EQ(j.at("origin_address"), 0);
  }

  // Single points, SQ = 0: IV kept, the other quality bits of SIQ as given.
  EXPECT_EQ(d[0]["type_id"], 1);
  EXPECT_EQ(d[0]["sq"], 0);
  EXPECT_EQ(d[0]["num_io"], 3);
  EXPECT_EQ(d[0]["cot"], 20);
  EXPECT_EQ(d[0]["common_asdu_address"], 1);
  ASSERT_EQ(d[0]["io"].size(), 3u);
  EXPECT_EQ(d[0]["io"][0]["information_object_address"], 1);
  EXPECT_EQ(d[0]["io"][0]["spi_value"], 1);
  EXPECT_EQ(d[0]["io"][0]["iv"], 1);
  EXPECT_EQ(d[0]["io"][1]["spi_value"], 0);
  // Quality 0x70 sets NT, SB and BL; the value false is kept in bit 0.
  EXPECT_EQ(d[0]["io"][1]["nt"], 1);
  EXPECT_EQ(d[0]["io"][1]["sb"], 1);
  EXPECT_EQ(d[0]["io"][1]["bl"], 1);
  EXPECT_EQ(d[0]["io"][2]["information_object_address"], 0xABCDEF);

  // SQ = 1: one address, three elements; test bit.
  EXPECT_EQ(d[1]["sq"], 1);
  EXPECT_EQ(d[1]["test"], 1);
  EXPECT_EQ(d[1]["ack"], 0);
  EXPECT_EQ(d[1]["common_asdu_address"], 0x1234);
  // With SQ 1, scapy reports the one object address at unit level.
  EXPECT_EQ(d[1]["information_object_address"], 1);
  EXPECT_EQ(d[1]["io"].size(), 3u);

  // M_SP_TB_1 with times, global address.
  EXPECT_EQ(d[2]["type_id"], 30);
  EXPECT_EQ(d[2]["common_asdu_address"], 65535);
  ExpectTime(d[2]["io"][0], when, "single 0");
  ExpectTime(d[2]["io"][1], monday, "single 1");

  // Short floats: value and QDS & 0xF1.
  EXPECT_EQ(d[3]["type_id"], 13);
  EXPECT_EQ(d[3]["cot"], 1);
  EXPECT_EQ(d[3]["io"][0]["information_object_address"], 0x4001);
  // scaled_value is scapy's name for the short float. Quality 0x81 gives IV and OV, and 0x10 gives
  // BL.
  EXPECT_EQ(d[3]["io"][0]["scaled_value"], 2.5);
  EXPECT_EQ(d[3]["io"][0]["iv"], 1);
  EXPECT_EQ(d[3]["io"][0]["ov"], 1);
  EXPECT_EQ(d[3]["io"][1]["scaled_value"], -1e6);
  EXPECT_EQ(d[3]["io"][1]["bl"], 1);
  EXPECT_EQ(d[4]["type_id"], 36);
  EXPECT_EQ(d[4]["cot"], 5);
  ExpectTime(d[4]["io"][0], when, "float 0");
  ExpectTime(d[4]["io"][1], monday, "float 1");

  // Commands.
  EXPECT_EQ(d[5]["type_id"], 45);
  // 47 with the negative bit, which scapy calls ack. The qualifier {1, true} gives QU 1 and the
  // select flag.
  EXPECT_EQ(d[5]["cot"], 47);
  EXPECT_EQ(d[5]["ack"], 1);
  EXPECT_EQ(d[5]["io"][0]["information_object_address"], 0x6001);
  EXPECT_EQ(d[5]["io"][0]["scs"], 1);
  EXPECT_EQ(d[5]["io"][0]["qu"], 1);
  EXPECT_EQ(d[5]["io"][0]["s_or_e"], 1);
  EXPECT_EQ(d[6]["type_id"], 50);
  EXPECT_EQ(d[6]["cot"], 7);
  EXPECT_EQ(d[6]["io"][0]["scaled_value"], 1.5);
  EXPECT_EQ(d[6]["io"][0]["ql"], 3);
  EXPECT_EQ(d[7]["type_id"], 100);
  EXPECT_EQ(d[7]["cot"], 10);
  EXPECT_EQ(d[7]["io"][0]["information_object_address"], 0);
  // The interrogation object address is 0, and QOIStation decodes as 20.
  EXPECT_EQ(d[7]["io"][0]["qoi"], 20);
  EXPECT_EQ(d[8]["type_id"], 103);
  EXPECT_EQ(d[8]["cot"], 7);
  ExpectTime(d[8]["io"][0], monday, "clock");
  EXPECT_EQ(d[9]["type_id"], 58);
  EXPECT_EQ(d[9]["io"][0]["scs"], 0);
  ExpectTime(d[9]["io"][0], when, "single command");
}

TEST(AsduScapy, ElementSizeTableMatches) {
  // For each accepted type: one object of the table's length is taken by
  // scapy whole, with no byte left over and none missing.
  std::vector<Bytes> units;
  std::vector<int> types;
  for (int t = 0; t < 256; ++t) {
    int size = 0;
    if (GetInfoObjSize(static_cast<TypeID>(t), size)) continue;
    // A hand-built unit with type t, one object, cause 3, originator 0 and common address 1.
    // Address bytes 01 02 03 read little-endian as 0x030201. The element is zero bytes of the
    // table's length.
    Bytes u = {static_cast<std::uint8_t>(t), 0x01, 0x03, 0x00, 0x01, 0x00, 0x01, 0x02, 0x03};
    u.resize(u.size() + size, 0x00);
    types.push_back(t);
    units.push_back(u);
  }
  // 57 types are accepted, matching the table in asdu_test.
  ASSERT_EQ(units.size(), 57u);
  const auto d = ScapyDecode(units);
  ASSERT_EQ(d.size(), units.size());
  for (std::size_t i = 0; i < d.size(); ++i) {
    // The length past the 6-byte identifier, i.e. the 3 address bytes plus the element, compared
    // with what scapy used.
    const int size = static_cast<int>(units[i].size()) - 6;
    EXPECT_EQ(d[i].at("type_id"), types[i]);
    EXPECT_EQ(d[i].at("io").size(), 1u) << types[i] << " " << d[i];
    EXPECT_EQ(d[i].at("rest"), "") << types[i] << " " << d[i];
    EXPECT_TRUE(d[i].at("missing").empty()) << types[i] << " " << d[i];
    EXPECT_EQ(d[i].at("used"), size) << types[i];
    EXPECT_EQ(d[i]["io"][0].at("information_object_address"), 0x030201) << types[i];
  }
}

}  // namespace
}  // namespace right::outputs::iec104service::asdu
