/*
 * Tests the tag registry through its public calls: each device's list keeps every insert in order
 * without deduplication, the id lookup answers the latest insert, channels list their devices, and
 * missing keys give their error texts. Lookups are then checked after heavy growth, along with a
 * visit that stops early and the package-level functions. Each test builds its own
 * StructureManager except the last, which goes through Instance(), shared with the rest of the
 * process.
 */
#include "leftcache/structure/structure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace leftcache::structure {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Builds a TagModel in the field order id, driver, device, type; AO is the default type, so most
// cases need only the three names.
model::TagModel Tag(std::string id, std::string driver, std::string device, model::ObjectType t = model::AO) {
  return model::TagModel{std::move(id), std::move(driver), std::move(device), t};
}

TEST(Structure, TagsKeepInsertionOrderWithoutDeduplication) {
  StructureManager s;
  s.InsertTag(Tag("d1.a", "in1", "d1"));
  s.InsertTag(Tag("d1.b", "in1", "d1"));
  // A repeat of the first insert: the device list keeps both copies, as the third expected element
  // below shows.
  s.InsertTag(Tag("d1.a", "in1", "d1"));
  s.InsertTag(Tag("d1.a", "in2", "d2", model::AI));  // same id under a second device

  std::vector<model::TagModel> tags;
  ASSERT_TRUE(s.GetTagsFromDevice("d1", tags));
  EXPECT_THAT(tags, ElementsAre(Tag("d1.a", "in1", "d1"), Tag("d1.b", "in1", "d1"), Tag("d1.a", "in1", "d1")));
  ASSERT_TRUE(s.GetTagsFromDevice("d2", tags));
  EXPECT_EQ(tags.size(), 1u);

  model::TagModel info;
  ASSERT_TRUE(s.GetTagInfoFromTag("d1.a", info));
  EXPECT_EQ(info, Tag("d1.a", "in2", "d2", model::AI));  // the last insert wins
  EXPECT_THAT(s.GetDevices(), UnorderedElementsAre("d1", "d2"));
}

TEST(Structure, DevicesPerChannel) {
  StructureManager s;
  // The second call appends rather than replaces, so dev1 appears twice in the channel's list.
  s.InsertDevices("ch1", {model::DeviceModel{"dev1", "", "ch1", "1", ""}});
  s.InsertDevices("ch1", {model::DeviceModel{"dev2", "", "ch1", "2", ""}, model::DeviceModel{"dev1", "", "ch1", "1", ""}});
  std::vector<model::DeviceModel> devs;
  ASSERT_TRUE(s.GetDevicesFromChannel("ch1", devs));
  ASSERT_EQ(devs.size(), 3u);
  EXPECT_EQ(devs[0].Name, "dev1");
  EXPECT_EQ(devs[1].Name, "dev2");
  EXPECT_EQ(devs[2].Name, "dev1");
  EXPECT_THAT(s.GetChannels(), ElementsAre("ch1"));
  EXPECT_TRUE(s.GetDevices().empty());  // devices without tags are not listed
}

TEST(Structure, MissingEntriesGiveTheirErrors) {
  StructureManager s;
  std::string err;
  model::TagModel info;
  std::vector<model::TagModel> tags;
  std::vector<model::DeviceModel> devs;
  // Each miss returns false and puts a message naming the missing key into err.
  EXPECT_FALSE(s.GetTagInfoFromTag("x.y", info, &err));
  EXPECT_EQ(err, "can not found tag x.y");
  EXPECT_FALSE(s.GetTagsFromDevice("dv", tags, &err));
  EXPECT_EQ(err, "can not found tag from device dv");
  EXPECT_FALSE(s.GetDevicesFromChannel("c", devs, &err));
  EXPECT_EQ(err, "can not found device from channel c");
}

// Enough tags to grow every table many times over, with ids short enough to
// be kept inside the string object and long ones: each lookup still finds
// its own tag afterwards, and a repeated id answers its latest insert.
TEST(Structure, LookupsHoldAcrossManyInserts) {
  StructureManager s;
  // Odd t gives a short id such as "d3.t1", which fits inside the string object; even t gives a
  // long one, so both kinds of id storage are exercised.
  auto id = [](int d, int t) { return (t % 2 ? "d" : "a-rather-long-device-name-") + std::to_string(d) + ".t" + std::to_string(t); };
  for (int d = 0; d < 50; ++d) {
    for (int t = 0; t < 100; ++t) s.InsertTag(Tag(id(d, t), d % 2 ? "in1" : "in2", "dev" + std::to_string(d)));
  }
  // Re-inserts the id of device 7, tag 3 under dev49 with another driver and type. dev49 then
  // holds 101 tags, the id lookup must answer this entry, and dev7's list still holds the
  // original.
  s.InsertTag(Tag(id(7, 3), "in9", "dev49", model::BI));
  for (int d = 0; d < 50; ++d) {
    std::vector<model::TagModel> tags;
    ASSERT_TRUE(s.GetTagsFromDevice("dev" + std::to_string(d), tags));
    ASSERT_EQ(tags.size(), d == 49 ? 101u : 100u);
    for (int t = 0; t < 100; ++t) {
      EXPECT_EQ(tags[t], Tag(id(d, t), d % 2 ? "in1" : "in2", "dev" + std::to_string(d)));
      model::TagModel info;
      ASSERT_TRUE(s.GetTagInfoFromTag(id(d, t), info)) << id(d, t);
      if (d == 7 && t == 3) {
        EXPECT_EQ(info, Tag(id(7, 3), "in9", "dev49", model::BI));
      } else {
        EXPECT_EQ(info, tags[t]);
      }
    }
  }
  std::vector<std::string> seen;
  // The callback returns false once two tags are seen, so the visit stops after the second; the
  // call still returns true for a known device.
  EXPECT_TRUE(s.VisitTagsOfDevice("dev3", [&](const model::TagModel& t) {
    seen.push_back(t.TagId + "/" + t.DriverName + "/" + t.DeviceCode);
    return seen.size() < 2;
  }));
  EXPECT_THAT(seen, ElementsAre(id(3, 0) + "/in1/dev3", id(3, 1) + "/in1/dev3"));
  // An unknown device makes the visit return false.
  EXPECT_FALSE(s.VisitTagsOfDevice("nodev", [](const model::TagModel&) { return true; }));
}

TEST(Structure, PackageFunctionsReachTheOneRegistry) {
  // InsertTag and GetTagInfoFromTag here are the namespace's free functions; the test checks that
  // they act on the same registry that Instance() returns.
  InsertTag(Tag("pkg.t", "in", "pkg"));
  model::TagModel info;
  ASSERT_TRUE(Instance().GetTagInfoFromTag("pkg.t", info));
  EXPECT_EQ(info.DriverName, "in");
  ASSERT_TRUE(GetTagInfoFromTag("pkg.t", info));
}

}  // namespace
}  // namespace leftcache::structure
