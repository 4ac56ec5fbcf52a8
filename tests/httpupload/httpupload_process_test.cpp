// The gateway as a process with an "HTTP" output: the values a driver library
// reads (tags "fx.task" and "fx.bad") reach a local HTTP server through the
// channel's body template.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "right/outputs/HTTP/manager/testserver.h"
#include "tests/support/appfolder.h"

namespace {

namespace fs = std::filesystem;
using right::outputs::HTTP::testing::RecordingServer;

// The recording server takes the uploads. The app folder gets the driver library, the body
// template and the configuration before the gateway starts, and the test waits up to 60 s for the
// first POST.
TEST(HTTPUploadProcess, CachedValuesReachTheServer) {
  RecordingServer server;
  testsupport::AppFolder app;
  app.AddLibrary(fs::path(FX_DIR) / "libfxrw.so", "libfxrw.so");
  // The template writes each cached record as [id, status, advance]. The third element is looked
  // up by tag id in tagExt, so "fx.task" carries "first" and "fx.bad" carries "second", the texts
  // of their channel points.
  app.WriteFile("Format/http/default.js",
                "JSON.stringify(data.map(function(r){ return [r.id, r.status, tagExt[r.id].advance]; }))");
  // The channel's advance JSON sends a POST to the recording server's "/gw" path, with a 5 s
  // timeout and a 1 s interval.
  const std::string advance =
      R"({"base":{"url":")" + server.HostPort("/gw") + R"(","method":"POST","timeout":5,"interval":1}})";
  ASSERT_TRUE(app.WriteConfig({R"sql(
        CREATE TABLE rw_tags (id TEXT, address INTEGER);
        INSERT INTO left_protocol VALUES ('RW','rw_tags','',NULL,'libfxrw');
        INSERT INTO left_inputTag VALUES ('rw.t1','rw','t1','d','AO');
        INSERT INTO rw_tags VALUES ('rw.t1',3);
        INSERT INTO left_SystemTag VALUES ('fx','task','read by the driver'), ('fx','bad','read by the driver');
        INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable)
          VALUES ('HTTP',2,'right_channel_points',NULL,'',1);
        INSERT INTO right_device VALUES (1,1,'d',NULL);
        INSERT INTO right_channel_points VALUES (1,1,'fx.task','first'), (2,1,'fx.bad','second');
      )sql",
                                          "INSERT INTO right_channel VALUES (1,'up','HTTP',1,'" + advance + "')"}));

  ASSERT_TRUE(app.Start());
  bool got = server.WaitRequests(1, std::chrono::seconds(60));
  // The process is killed and its output taken before any assertion, so a failed wait still has
  // the whole log to show.
  app.Kill();
  const std::string log = app.Output();
  ASSERT_TRUE(got) << log;
  auto req = server.Requests()[0];
  EXPECT_EQ(req["path"], "/gw");
  EXPECT_EQ(right::outputs::HTTP::testing::HeaderOf(req, "Content-Type"), "application/json");
  auto body = nlohmann::json::parse(req["body"].get<std::string>());
  // The two records are matched in any order, so the test does not depend on the order in which
  // the uploader lists them.
  EXPECT_THAT(body, ::testing::UnorderedElementsAre(nlohmann::json{"fx.task", 192, "first"},
                                                    nlohmann::json{"fx.bad", 0, "second"}))
      << req["body"];
}

}  // namespace
