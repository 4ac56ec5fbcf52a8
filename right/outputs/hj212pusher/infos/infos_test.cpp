/*
 * Checks the JSON decoders against the rules in infos.h: keys match without regard to letter case,
 * framing keys sit beside the link keys, and a wrongly typed value leaves only its own field at
 * its default while the call still reports an error. A text that is not a JSON object fills
 * nothing.
 */
#include "right/outputs/hj212pusher/infos/infos.h"

#include <gtest/gtest.h>

namespace right::outputs::hj212pusher::infos {
namespace {

// The mixed-case keys "Name", "PROTOCOL" and "Port" still fill their fields, and the unknown key
// "other" is ignored without an error.
TEST(LinkInfo, KeysWithoutCaseAndFramingAtTheSameLevel) {
  Hj212LinkInfo l;
  auto err =
      DecodeLinkInfo(R"({"Name":"L1","PROTOCOL":"x","ip":"127.0.0.1","Port":4000,"com":"com2","baud":9600,"databit":8,)"
                     R"("stopbit":15,"parity":2,"writeTimeout":12,"Header":"##","tail":"\r\n","sequence":["a","b"],)"
                     R"("other":1})",
                     l);
  EXPECT_FALSE(err) << *err;
  EXPECT_EQ(l.Name, "L1");
  EXPECT_EQ(l.Protocol, "x");
  EXPECT_EQ(l.IP, "127.0.0.1");
  EXPECT_EQ(l.Port, 4000u);
  EXPECT_EQ(l.Com, "com2");
  EXPECT_EQ(l.Baud, 9600);
  EXPECT_EQ(l.Databit, 8);
  EXPECT_EQ(l.Stopbit, 15);
  EXPECT_EQ(l.Parity, 2);
  EXPECT_EQ(l.WriteTimeout, 12);
  EXPECT_EQ(l.Header, "##");
  EXPECT_EQ(l.Tail, "\r\n");
  EXPECT_EQ(l.Sequence, (std::vector<std::string>{"a", "b"}));
}

TEST(LinkInfo, WrongTypeEmptiesOnlyItsField) {
  struct Case {
    const char* json;
    bool error;
    Hj212LinkInfo want;
  };
  Hj212LinkInfo named;
  named.Name = "n";
  Hj212LinkInfo named_port = named;
  named_port.Port = 7;
  // A port given as a string, as a negative number or as a fraction leaves Port at 0. In the
  // fourth case port 7 is kept even though baud fails. A null ip gives no error, and the bare text
  // "null" fills nothing without an error, while an array is an error.
  const Case cases[] = {
      {R"({"name":"n","port":"4000"})", true, named},
      {R"({"name":"n","port":-1})", true, named},
      {R"({"name":"n","port":1.5})", true, named},
      {R"({"port":7,"name":"n","baud":"9600"})", true, named_port},
      {R"({"name":"n","ip":null})", false, named},
      {"", true, {}},
      {"{not json", true, {}},
      {R"({"name":"n",)", true, {}},
      {"null", false, {}},
      {"[1]", true, {}},
  };
  for (const auto& c : cases) {
    Hj212LinkInfo got;
    auto err = DecodeLinkInfo(c.json, got);
    EXPECT_EQ(err.has_value(), c.error) << c.json;
    EXPECT_EQ(got, c.want) << c.json;
  }
}

TEST(DeviceInfo, FieldsAndRanges) {
  Hj212DeviceInfo d;
  auto err = DecodeDeviceInfo(
      R"({"qn":"1","st":"22","cn":2011,"pw":"123456","mn":"MN0001","flag":5,"withstatus":true,"timerparam":"30"})", d);
  EXPECT_FALSE(err);
  EXPECT_EQ(d.ST, "22");
  EXPECT_EQ(d.CN, 2011);
  EXPECT_EQ(d.PW, "123456");
  EXPECT_EQ(d.MN, "MN0001");
  EXPECT_EQ(d.Flag, 5);
  EXPECT_TRUE(d.WithStatus);
  EXPECT_EQ(d.TimerParam, "30");

  Hj212DeviceInfo r;
  // 256 does not fit Flag's uint8_t and 70000 does not fit CN's uint16_t, so both stay 0. A number
  // for the text TimerParam leaves it empty, and a string for the bool WithStatus leaves it false.
  EXPECT_TRUE(DecodeDeviceInfo(R"({"MN":"m","Flag":256,"CN":70000,"TimerParam":30,"WithStatus":"true"})", r));
  EXPECT_EQ(r.MN, "m");
  EXPECT_EQ(r.Flag, 0);
  EXPECT_EQ(r.CN, 0);
  EXPECT_EQ(r.TimerParam, "");
  EXPECT_FALSE(r.WithStatus);
}

TEST(DeviceInfo, ExactKeyBeforeFoldedKey) {
  Hj212DeviceInfo d;
  EXPECT_FALSE(DecodeDeviceInfo(R"({"mn":"a","MN":"b"})", d));
  EXPECT_EQ(d.MN, "b");  // the later key wins, as members are read in order
}

}  // namespace
}  // namespace right::outputs::hj212pusher::infos
