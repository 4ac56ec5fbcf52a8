/*
 * Checks that "HTTP" is registered as a multi-channel output, and that a started plug-in uploads a
 * cached tag through the body template to a recording server once per period, leaves a channel
 * with interval 0 idle, and stops its uploaders with the token.
 */
#include "right/outputs/HTTP/http.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "leftcache/leftcache.h"
#include "right/outputs/HTTP/manager/testserver.h"
#include "right/outputs/builtin/builtin.h"

namespace right::outputs::HTTP {
namespace {

TEST(HTTPOutput, RegisteredAsMultiOutput) {
  builtin::RegisterBuiltinOutputs();
  auto create = Find("HTTP");
  ASSERT_TRUE(create);
  auto plugin = create();
  EXPECT_NE(dynamic_cast<IMultiPlugin*>(plugin.get()), nullptr);
  EXPECT_NE(dynamic_cast<HTTP*>(plugin.get()), nullptr);
}

TEST(HTTPOutput, UploadsEveryPeriodUntilStopped) {
  testing::RecordingServer server;
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "Format/http");
  std::ofstream(dir / "Format/http/default.js") << "JSON.stringify(data)";
  leftcache::cache::InsertCache({{"hp.a", model::QUALITY_GOOD, "7", 1700000000}});

  rightdb::StructChannel ch;
  ch.Advance = R"({"base":{"url":")" + server.HostPort("/up") + R"(","method":"POST","timeout":5,"interval":1}})";
  rightdb::StructDevice dev;
  dev.Tags = {{{"tagid", "hp.a"}}};
  ch.Devices.push_back(dev);
  rightdb::StructChannel off = ch;
  off.Advance = R"({"base":{"url":")" + server.HostPort("/off") + R"(","method":"POST","timeout":5,"interval":0}})";

  testing::LogCapture sink;
  logger::Logger log("HTTP", &sink, logger::DEBUG);
  // The root ends with "/" because the uploader joins root, folder and name without a separator.
  HTTP plugin(manager::Env{dir.path() + "/", &log});
  plugin.SetConfigure({ch, off});
  std::stop_source ctx;
  EXPECT_FALSE(plugin.Start(ctx.get_token()));
  ASSERT_EQ(plugin.Managers().size(), 2u);
  // Interval 0 makes Start log the message below and leave the channel idle.
  EXPECT_FALSE(plugin.Managers()[1]->Running());
  EXPECT_TRUE(sink.Contains("HTTP timeout more than the freq"));

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.WaitRequests(2)) << sink.Text();
  // the first upload comes one period after the start
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  for (const auto& r : server.Requests()) EXPECT_EQ(r["path"], "/up");
  // The body is what JSON.stringify makes of the one cached record.
  EXPECT_EQ(server.Requests()[0]["body"], R"([{"id":"hp.a","status":192,"val":"7","timestamp":1700000000}])");

  ctx.request_stop();
  // request_stop runs the plug-in's stop callback in this thread before returning, so the uploader
  // is already stopped here.
  EXPECT_FALSE(plugin.Managers()[0]->Running());
}

}  // namespace
}  // namespace right::outputs::HTTP
