#include "right/outputs/hj212pusher/hj212.h"

#include <gtest/gtest.h>

#include "right/outputs/hj212pusher/testing/fake_platform.h"
#include "tests/support/process.h"

namespace right::outputs::hj212pusher {
namespace {

using namespace testing;

model::Records Values(const std::vector<std::string>& ids) {
  model::Records out;
  for (const auto& id : ids) out.push_back({id, 0xC0, "1.5", 0});
  return out;
}

rightdb::StructChannel Channel(const std::string& name, int port, bool with_points) {
  rightdb::StructChannel c;
  c.Name = {name, true};
  c.Protocol = {"HJ212Net", true};
  c.Used = true;
  // The "protocol" key has no effect: the column decides.
  c.Advance = R"({"name":")" + name + R"(","protocol":"HJ212Serial","ip":"127.0.0.1","port":)" + std::to_string(port) +
              R"(,"header":"##","tail":"\r\n"})";
  rightdb::StructDevice d;
  d.Advance = R"({"ST":"22","CN":2011,"MN":"MN-)" + name + R"(","Flag":4,"TimerParam":"1"})";
  if (with_points) d.Tags = {{{"code", "a01"}, {"suffix", "-Rtd"}, {"tagid", "dev.t1"}, {"datatype", "N3.2"}}};
  c.Devices = {d};
  return c;
}

TEST(HJ212, StartErrors) {
  Loop loop;
  HJ212 empty(loop.io, Values);
  std::stop_source stop;
  EXPECT_EQ(empty.Start(stop.get_token()), "hj212 no link is validate");
  Output out;
  HJ212 none(loop.io, Values);
  none.SetConfigure({Channel("A", 1, false)});
  EXPECT_EQ(none.Start(stop.get_token()), "hj212 no instance is started");
  std::string log = out.Take();
  EXPECT_NE(log.find("build device is no cp points in right_HJ212_Service_Points"), std::string::npos) << log;
  EXPECT_NE(log.find("no device in this link:A"), std::string::npos) << log;
}

TEST(HJ212, OnlyChannelsWithDevicesConnectAndUpload) {
  Output out;
  int port = testsupport::FreeLoopbackPort();
  FakePlatform p(port);
  Loop loop;
  std::stop_source stop;
  HJ212 h(loop.io, Values);
  h.SetConfigure({Channel("bad", port, false), Channel("good", port, true)});
  ASSERT_EQ(h.Start(stop.get_token()), std::nullopt);
  ASSERT_EQ(h.Clients().size(), 1u);
  ASSERT_TRUE(p.WaitFrames(2, 5s));
  auto frames = p.Frames();
  EXPECT_EQ(frames[0].Field("MN"), "MN-good");
  EXPECT_TRUE(frames[0].crc_ok);
  EXPECT_NE(frames[0].data.find("a01-Rtd=1.5"), std::string::npos) << frames[0].data;
  EXPECT_EQ(p.Connections(), 1);
  // Ending the start context closes the links.
  stop.request_stop();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(h.Clients()[0]->IsConnected());
  std::string log = out.Take();
  EXPECT_NE(log.find("no device in this link:bad"), std::string::npos) << log;
}

TEST(HJ212, PlatformDownAtStartIsRetriedEveryThreeSeconds) {
  Output out;
  ::testing::internal::CaptureStderr();
  int port = testsupport::FreeLoopbackPort();
  Loop loop;
  std::stop_source stop;
  HJ212 h(loop.io, Values);
  h.SetConfigure({Channel("L", port, true)});
  ASSERT_EQ(h.Start(stop.get_token()), std::nullopt);
  std::this_thread::sleep_for(7s);
  FakePlatform p(port);
  bool got = p.WaitFrames(1, 6s);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string log = out.Take();
  EXPECT_TRUE(got) << log;
  // attempts at 0, 3, 6 and 9 s: the line follows each attempt after the first
  EXPECT_EQ(Count(err, " reconnecting......\n"), 3u) << err;
  EXPECT_GE(Count(log, "failed connect to server 127.0.0.1 error:"), 3u) << log;
  stop.request_stop();
}

}  // namespace
}  // namespace right::outputs::hj212pusher
