#include "leftcache/structure/structure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace leftcache::structure {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

model::TagModel Tag(std::string id, std::string driver, std::string device, model::ObjectType t = model::AO) {
  return model::TagModel{std::move(id), std::move(driver), std::move(device), t};
}

TEST(Structure, TagsKeepInsertionOrderWithoutDeduplication) {
  StructureManager s;
  s.InsertTag(Tag("d1.a", "in1", "d1"));
  s.InsertTag(Tag("d1.b", "in1", "d1"));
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
  EXPECT_FALSE(s.GetTagInfoFromTag("x.y", info, &err));
  EXPECT_EQ(err, "can not found tag x.y");
  EXPECT_FALSE(s.GetTagsFromDevice("dv", tags, &err));
  EXPECT_EQ(err, "can not found tag from device dv");
  EXPECT_FALSE(s.GetDevicesFromChannel("c", devs, &err));
  EXPECT_EQ(err, "can not found device from channel c");
}

TEST(Structure, PackageFunctionsReachTheOneRegistry) {
  InsertTag(Tag("pkg.t", "in", "pkg"));
  model::TagModel info;
  ASSERT_TRUE(Instance().GetTagInfoFromTag("pkg.t", info));
  EXPECT_EQ(info.DriverName, "in");
  ASSERT_TRUE(GetTagInfoFromTag("pkg.t", info));
}

}  // namespace
}  // namespace leftcache::structure
