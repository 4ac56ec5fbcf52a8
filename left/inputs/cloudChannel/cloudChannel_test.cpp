/*
 * Tests two cloudChannel helpers. The first is Uint64's mapping of JSON values to unsigned
 * integers: numbers are cut toward zero, and negatives, strings, booleans, null, arrays and
 * objects give "invalid value type". The second is the log prefix that ParseChannels and ParseTask
 * write, which names the calling file.
 */
#include "left/inputs/cloudChannel/cloudChannel.h"

#include <gtest/gtest.h>

#include <sstream>

namespace cc = left::inputs::cloudChannel;
using nlohmann::json;

namespace {

TEST(CloudChannel, Uint64) {
  struct {
    json in;
    bool ok;
    uint64_t want;
  } nums[] = {{json(5), true, 5},     {json(7.9), true, 7},      {json(3.7), true, 3},      {json(0), true, 0},
              {json(-3), false, 0},   {json(-1), false, 0},      {json("5"), false, 0},     {json("1"), false, 0},
              {json(true), false, 0}, {json(nullptr), false, 0}, {json::array(), false, 0}, {json::object(), false, 0}};
  for (const auto& n : nums) {
    uint64_t v = 0;
    auto err = cc::Uint64(n.in, v);
    // A missing error means success, so !err must match the table's ok flag.
    EXPECT_EQ(!err, n.ok) << n.in;
    if (n.ok) {
      EXPECT_EQ(v, n.want) << n.in;
    } else if (err) {
      // A case that should fail but returned no error is already caught above, so the error is
      // only read when there is one.
      EXPECT_EQ(*err, "invalid value type");
    }
  }
}

struct Instance {
  uint64_t CommInterval = 0;
  uint64_t Timeout = 0;
  cc::DeviceMap deviceAddr2tags;
};

// The skip lines and the task errors name the caller's file, as if the
// caller had logged them itself.
TEST(CloudChannel, LinesNameTheCallersPlace) {
  std::ostringstream out;
  logger::Logger log("mod", &out, logger::DEBUG);
  std::vector<std::shared_ptr<Instance>> got;
  // The number 5 is not a map and the object's config is not a map, so both are skipped with a log
  // line and nothing is kept. The call still reports no error.
  ASSERT_FALSE(cc::ParseChannels<Instance>(json::array({5, {{"devices", json::array()}}}), log, got,
                                           [](const cc::Channel&, Instance&) -> left::inputs::Error { return {}; }));
  EXPECT_TRUE(got.empty());
  json channels;
  // "{}" is an object, not a list, so parsing fails and the message is both returned and logged.
  EXPECT_EQ(cc::ParseTask("{}", channels, log), "json: cannot unmarshal object into a list of channels");
  const std::string s = out.str();
  EXPECT_NE(s.find("ERROR mod cloudChannel_test.cpp:"), std::string::npos) << s;
  // The prefix must never name the helper's own source file.
  EXPECT_EQ(s.find("cloudChannel.cpp"), std::string::npos) << s;
  EXPECT_NE(s.find("] task json channel is not map\n"), std::string::npos) << s;
  EXPECT_NE(s.find("] task json config field is not map\n"), std::string::npos) << s;
  EXPECT_NE(s.find("] task json format error: json: cannot unmarshal object into a list of channels\n"),
            std::string::npos)
      << s;
}

}  // namespace
