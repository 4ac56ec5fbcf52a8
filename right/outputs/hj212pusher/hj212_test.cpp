/*
 * Tests HJ212 start-up against a loop thread and a fake platform, with a reader that answers every
 * asked tag with the value 1.5. A table of configurations that cannot upload checks the returned
 * error, the level of each logged line and that nothing is dialled. Further tests check that only
 * channels with devices connect and send valid frames, and that a platform absent at start is
 * retried every three seconds.
 */
#include "right/outputs/hj212pusher/hj212.h"

#include <gtest/gtest.h>

#include "right/outputs/hj212pusher/testing/fake_platform.h"
#include "tests/support/process.h"

namespace right::outputs::hj212pusher {
namespace {

using namespace testing;

// Every asked id gets one record, so reading never comes back empty.
model::Records Values(const std::vector<std::string>& ids) {
  model::Records out;
  for (const auto& id : ids) out.push_back({id, 0xC0, "1.5", 0});
  return out;
}

// The device's TimerParam "1" makes it upload every second; without points the device has no rows
// and its channel is dropped.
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

// The whole line of the log that holds `text`; empty when none does.
std::string LineOf(const std::string& log, const std::string& text) {
  // For a log "a\nb X c\nd" and text "X", at is 4, the previous newline is at 1 so from is 2, and
  // the next newline is at 7, giving "b X c".
  size_t at = log.find(text);
  if (at == std::string::npos) return {};
  size_t from = log.rfind('\n', at);
  from = from == std::string::npos ? 0 : from + 1;
  // With no newline after the text, the length wraps past the end and substr takes the rest of the
  // log.
  return log.substr(from, log.find('\n', at) - from);
}

// Id 7 is fixed so that the port messages can be matched in full.
rightdb::StructChannel WithPort(const std::string& name, int port, const std::string& protocol = "HJ212Net") {
  rightdb::StructChannel c = Channel(name, port, true);
  c.Id = 7;
  c.Protocol = {protocol, true};
  return c;
}

TEST(HJ212, StartLeavesOutChannelsThatCannotUpload) {
  rightdb::StructChannel malformed = Channel("M", 1, true);
  // The first row has non-text code, the second has no tagid and the third has a null datatype, so
  // all three are skipped.
  malformed.Devices[0].Tags = {{{"code", 7}, {"tagid", "t1"}, {"datatype", "N3.2"}},
                               {{"code", "a01"}, {"datatype", "N3.2"}},
                               {{"code", "a02"}, {"tagid", "t2"}, {"datatype", nullptr}}};
  struct Case {
    const char* name;
    std::vector<rightdb::StructChannel> channels;
    std::optional<std::string> error;
    std::vector<std::string> errors;    // texts of ERROR lines
    std::vector<std::string> warnings;  // texts of WARNING lines
  } cases[] = {
      {"no channel", {}, "hj212 no link is validate", {}, {}},
      {"no point rows",
       {Channel("A", 1, false)},
       "hj212 no instance is started",
       {"no device in this link:A"},
       {"build device is no cp points in right_HJ212_Service_Points"}},
      {"every point row malformed",
       {malformed},
       "hj212 no instance is started",
       {"device MN-M has no usable point row in right_HJ212_Service_Points and is left out",
        "no device in this link:M"},
       {"point row of device MN-M without text code, tagid or datatype is skipped"}},
      {"port 0",
       {WithPort("P0", 0)},
       "hj212 no instance is started",
       {"HJ 212 channel 7 (P0): port (absent, 0 or negative) is not a TCP port 1..65535, the link is left out"},
       {}},
      {"negative port",
       {WithPort("PN", -1)},
       "hj212 no instance is started",
       {"into Go struct field Hj212LinkInfo.port of type uint",
        "HJ 212 channel 7 (PN): port (absent, 0 or negative) is not a TCP port 1..65535, the link is left out"},
       {}},
      {"port above 65535",
       {WithPort("PB", 70000)},
       "hj212 no instance is started",
       {"HJ 212 channel 7 (PB): port (70000) is not a TCP port 1..65535, the link is left out"},
       {}},
      // A serial line has no port: it is started and opens its line.
      {"serial without port",
       {WithPort("S", 0, "HJ212Serial")},
       std::nullopt,
       {" serial port error:"},
       {}},
  };
  // One loop serves every case; each case gets its own log capture, stop source and plugin.
  Loop loop;
  for (const auto& c : cases) {
    Output out;
    std::stop_source stop;
    HJ212 h(loop.io, Values);
    h.SetConfigure(c.channels);
    auto err = h.Start(stop.get_token());
    // The pause lets the serial case try its line and log its error before the context ends.
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
    std::string log = out.Take();
    EXPECT_EQ(err, c.error) << c.name;
    for (const auto& e : c.errors) {
      EXPECT_NE(LineOf(log, e).find(" ERROR "), std::string::npos) << c.name << "\n" << log;
    }
    for (const auto& w : c.warnings) {
      EXPECT_NE(LineOf(log, w).find(" WARNING "), std::string::npos) << c.name << "\n" << log;
    }
    // A refused port is told once, and nothing is dialled.
    EXPECT_LE(Count(log, "is not a TCP port"), 1u) << c.name;
    EXPECT_EQ(Count(log, "failed connect to server"), 0u) << c.name << "\n" << log;
  }
}

TEST(HJ212, OnlyChannelsWithDevicesConnectAndUpload) {
  Output out;
  // The same platform serves both channels, so its connection count shows which channels dialled.
  int port = testsupport::FreeLoopbackPort();
  FakePlatform p(port);
  Loop loop;
  std::stop_source stop;
  HJ212 h(loop.io, Values);
  h.SetConfigure({Channel("bad", port, false), Channel("good", port, true)});
  ASSERT_EQ(h.Start(stop.get_token()), std::nullopt);
  ASSERT_EQ(h.Clients().size(), 1u);
  // With a one-second period, two frames should arrive well within five seconds.
  ASSERT_TRUE(p.WaitFrames(2, 5s));
  auto frames = p.Frames();
  EXPECT_EQ(frames[0].Field("MN"), "MN-good");
  EXPECT_TRUE(frames[0].crc_ok);
  // The item name is the row's code plus suffix, and 1.5 is the fake reader's value.
  EXPECT_NE(frames[0].data.find("a01-Rtd=1.5"), std::string::npos) << frames[0].data;
  // Only the channel with points connects.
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
  // With nothing listening for seven seconds, the attempts at 0, 3 and 6 s fail; the platform then
  // comes up before the attempt at 9 s.
  std::this_thread::sleep_for(7s);
  FakePlatform p(port);
  bool got = p.WaitFrames(1, 6s);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string log = out.Take();
  EXPECT_TRUE(got) << log;
  // attempts at 0, 3, 6 and 9 s: the line follows each attempt after the first
  EXPECT_EQ(Count(err, " reconnecting......\n"), 3u) << err;
  // Each failed attempt logs a failure, so at least three appear.
  EXPECT_GE(Count(log, "failed connect to server 127.0.0.1 error:"), 3u) << log;
  stop.request_stop();
}

}  // namespace
}  // namespace right::outputs::hj212pusher
