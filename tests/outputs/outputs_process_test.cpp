// The built gateway as a process with an output library in "lib/" beside it:
// the library is found by its bare name, started with the configured points
// and fed the records of the gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/appfolder.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::WaitForFileText;

TEST(OutputsProcess, OutputLibraryBesideTheGatewayIsStartedWithItsPoints) {
  testsupport::AppFolder app;
  // The board model of the machine (first line of /etc/version) decides the
  // suffix the gateway appends: the library is there under every one.
  for (const char* suffix : {".so", ".dll", "-ashfen.so", "-brelmor.so", "-cadwin.so"}) {
    app.AddLibrary(FIXOUT_LIBRARY, std::string("fixout_full") + suffix);
  }
  ASSERT_TRUE(app.WriteConfig(
      {R"(INSERT INTO right_opcua_points(id,deviceCode,tagCode) VALUES ('D1.a','D1','a'),('D2.b','D2','b'))",
       R"(INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES
           ('OPCUA',1,'right_opcua_points','{"port":4840}','fixout_full',1),
           ('Escape',1,'right_opcua_points','{}','../lib/fixout_full',1))"}));
  fs::path calls = app.root() / "calls.txt";
  {
    ASSERT_TRUE(app.Start({.env = {{"FIXOUT_LOG", calls.string()}}}));
    ASSERT_TRUE(app.WaitFor("call library: [fixout_full")) << app.Output();
    ASSERT_TRUE(WaitForFileText(calls, "start ")) << app.Output();
    // The first call; the system handler's values follow as updates.
    const std::string first = ReadFile(calls).substr(0, ReadFile(calls).find('\n') + 1);
    EXPECT_EQ(
        first,
        "start {\"config\":{\"port\":4840},\"task\":["
        "{\"id\":\"D1\",\"name\":\"D1\",\"description\":\"\",\"tags\":[{\"description\":null,\"deviceCode\":\"D1\","
        "\"id\":\"D1.a\",\"multistate\":null,\"objectType\":null,\"tagCode\":\"a\"}]},"
        "{\"id\":\"D2\",\"name\":\"D2\",\"description\":\"\",\"tags\":[{\"description\":null,\"deviceCode\":\"D2\","
        "\"id\":\"D2.b\",\"multistate\":null,\"objectType\":null,\"tagCode\":\"b\"}]}]}\n");
    ASSERT_TRUE(app.WaitFor("library [../lib/fixout_full")) << app.Output();
    EXPECT_THAT(app.Output(), HasSubstr("] success\n"));
    EXPECT_THAT(app.Output(), HasSubstr("refused"));
  }
}

}  // namespace
