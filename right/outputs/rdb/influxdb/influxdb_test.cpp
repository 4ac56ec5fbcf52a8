/*
 * Checks how the InfluxDB helpers decode a connection JSON and a tag/field mapping, and how
 * AppendPoints turns records into line-protocol text. The tests reuse one ConnectInfo or
 * DataStruct across decodes, so each expectation also shows which keys a later decode overwrites.
 * The point tests cover three outcomes: every record written, the whole call refused with the
 * output left untouched, or single records skipped with their reason handed to a callback.
 */
#include "right/outputs/rdb/influxdb/influxdb.h"

#include <gtest/gtest.h>

namespace right::outputs::rdb::influxdb {
namespace {

TEST(InfluxSettings, Decoding) {
  ConnectInfo c;
  // With the second argument false, "token" is not taken even though the text has one. The unknown
  // key "x" is ignored without an error.
  EXPECT_FALSE(DecodeConnectInfo(
      R"({"ip":"h","port":8086,"username":"u","password":"p","token":"t","dbname":"d","measurement":"m","x":1})", false,
      c));
  EXPECT_EQ(c.IP, "h");
  EXPECT_EQ(c.Port, 8086);
  EXPECT_EQ(c.Username, "u");
  EXPECT_EQ(c.Password, "p");
  EXPECT_EQ(c.Token, "");  // not a key of 1.x
  // The same `c` is decoded again: "port":null turns the 8086 from the first decode into 0, and
  // with true the token and org are now read.
  EXPECT_FALSE(DecodeConnectInfo(R"({"token":"t","org":"o","port":null})", true, c));
  EXPECT_EQ(c.Token, "t");
  EXPECT_EQ(c.Org, "o");
  EXPECT_EQ(c.Port, 0);
  struct Bad {
    std::string text, err;
  } bad[] = {
      {R"({"port":"8086"})", "json: cannot unmarshal string into field port of type int"},
      {R"({"port":80.5})", "json: cannot unmarshal number 80.5 into field port of type int"},
      {R"({"ip":1})", "json: cannot unmarshal number 1 into field ip of type string"},
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
  };
  for (const auto& b : bad) {
    Error e = DecodeConnectInfo(b.text, false, c);
    ASSERT_TRUE(e) << b.text;
    EXPECT_EQ(*e, b.err);
  }
  // A truncated object fails too, but its message is not pinned down.
  EXPECT_TRUE(DecodeConnectInfo("{", false, c));

  DataStruct d;
  EXPECT_FALSE(DecodeDataStruct(R"({"tag":{"id":"tagId"},"field":{"val":"value"}})", d));
  EXPECT_TRUE(d.HasIdTag());
  EXPECT_EQ(d.Field.size(), 1u);
  // A tag id that is not a string fails, and so does a field mapping that is an array instead of
  // an object.
  EXPECT_TRUE(DecodeDataStruct(R"({"tag":{"id":1}})", d));
  EXPECT_TRUE(DecodeDataStruct(R"({"field":["val"]})", d));
}

TEST(LineProtocol, Points) {
  DataStruct d;
  ASSERT_FALSE(DecodeDataStruct(
      R"({"tag":{"id":"t k"},"field":{"val":"v=al","status":"q","timestamp":"ts","id":"name","other":"x"}})", d));
  std::string body;
  model::Records recs = {{"dev,a b=c", model::QUALITY_GOOD, "say \"hi\" \\ now\nand", 17},
                         {"d.t2", 0, "", 18}};
  ASSERT_FALSE(AppendPoints(recs, "m e,as", d, 99, body));
  EXPECT_EQ(body,
            "m\\ e\\,as,t\\ k=dev\\,a\\ b\\=c name=\"dev,a b=c\",q=\"Good\",ts=17i,v\\=al=\"say \\\"hi\\\" \\\\ "
            "now\nand\" 99\n"
            "m\\ e\\,as,t\\ k=d.t2 name=\"d.t2\",q=\"Error\",ts=18i,v\\=al=\"\" 99\n");

  // refused: nothing appended
  struct Case {
    std::string meas, mapping;
    model::GoRecord rec;
    std::string err;
  } cases[] = {
      {"m", R"({"tag":{"id":"t"}})", {"a", 192, "1", 1}, "Point without fields is unsupported"},
      {"m", R"({"field":{"val":"v\nw"}})", {"a", 192, "1", 1}, "key or tag value holds a line break"},
      {"m", R"({"tag":{"id":"t\\"},"field":{"val":"v"}})", {"a", 192, "1", 1}, "key or tag value holds a backslash"},
      {"m\r", R"({"field":{"val":"v"}})", {"a", 192, "1", 1}, "measurement holds a line break"},
      {"", R"({"field":{"val":"v"}})", {"a", 192, "1", 1}, "Point without measurement is unsupported"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(DecodeDataStruct(c.mapping, d));
    std::string out = "keep";
    // The first record "ok" is valid, yet `out` keeps "keep": any refusal rejects the whole call.
    // Only the prefix of the message is compared (rfind at 0).
    Error e = AppendPoints({{"ok", 192, "1", 1}, c.rec}, c.meas, d, 1, out);
    ASSERT_TRUE(e) << c.mapping;
    EXPECT_EQ(e->rfind(c.err, 0), 0u) << *e;
    EXPECT_EQ(out, "keep");
  }
}

// A tag id that cannot be a tag value leaves out its own record: the others
// are written, and the skipped one is handed over with the reason.
TEST(LineProtocol, UnwritableTagIdLeavesOutItsRecordOnly) {
  DataStruct d;
  ASSERT_FALSE(DecodeDataStruct(R"({"tag":{"id":"t"},"field":{"val":"v"}})", d));
  const struct {
    std::string id, why;
  } bad[] = {{"a\nb", "a tag value that holds a line break"},
             {"a\rb", "a tag value that holds a line break"},
             {"a\\", "a tag value that holds a backslash before a separator or at its end"},
             {"a\\ b", "a tag value that holds a backslash before a separator or at its end"},
             {"a\\,b", "a tag value that holds a backslash before a separator or at its end"},
             {"a\\=b", "a tag value that holds a backslash before a separator or at its end"}};
  for (const auto& b : bad) {
    std::string body;
    std::vector<std::pair<std::string, std::string>> skipped;
    // "x\\y" has a backslash that is neither before a separator nor at the end, so it is written
    // as it is. Only the bad id reaches the callback.
    ASSERT_FALSE(AppendPoints({{"x1", 192, "1", 1}, {b.id, 192, "2", 1}, {"x\\y", 192, "3", 1}}, "m", d, 7, body,
                              [&](const model::GoRecord& r, const std::string& why) { skipped.emplace_back(r.Id, why); }));
    EXPECT_EQ(body, "m,t=x1 v=\"1\" 7\nm,t=x\\y v=\"3\" 7\n");
    EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{{b.id, b.why}}));
  }
  // every record left out: nothing to write, no failure
  std::string body;
  // No callback is given here; a batch whose records are all skipped is no error and appends
  // nothing.
  EXPECT_FALSE(AppendPoints({{"a\n", 192, "1", 1}}, "m", d, 7, body));
  EXPECT_EQ(body, "");
}

}  // namespace
}  // namespace right::outputs::rdb::influxdb
