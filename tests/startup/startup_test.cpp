// The built gateway as a process: copied into a folder of its own, started
// from another folder, ended by signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "tests/support/appfolder.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(Startup, UsesTheDatabaseBesideItselfSurvivesSigpipeEndsOnSigint) {
  testsupport::AppFolder app;
  fs::path elsewhere = app.root() / "elsewhere";
  fs::create_directories(elsewhere);
  // The configuration beside the program carries a marker that only its
  // reader prints; the start folder holds a decoy of the same name.
  ASSERT_TRUE(app.WriteConfig({"INSERT INTO Gw (id, config) VALUES (1, 'beside-the-program')"}));
  ASSERT_TRUE(testsupport::BuildConfigDb(
      (elsewhere / "tervan.db").string(), {testsupport::SchemaSQL(), "INSERT INTO Gw (id, config) VALUES (1, 'start-folder')"}));

  ASSERT_TRUE(app.Start({.cwd = elsewhere}));
  ASSERT_TRUE(app.WaitFor("查询Gw中的config解析出错:beside-the-program\n")) << app.Output();
  EXPECT_THAT(app.Output(), HasSubstr("call library :lib/platform.so success\n"));
  EXPECT_THAT(app.Output(), HasSubstr("GateWay version: [v2.4.0] , build time: ["));
  EXPECT_THAT(app.Output(), ::testing::Not(HasSubstr("start-folder")));

  ASSERT_TRUE(app.Signal(SIGPIPE));
  ASSERT_TRUE(app.WaitFor("RECEIVE SIGNAL: broken pipe\n")) << app.Output();
  EXPECT_TRUE(app.Running());

  ASSERT_TRUE(app.Signal(SIGINT));
  int status = app.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  const std::string output = app.Output();
  EXPECT_THAT(output, HasSubstr("RECEIVE SIGNAL: interrupt\nPROCESS EXIT\n"));
  EXPECT_THAT(output, ::testing::Not(HasSubstr("PROCESS EXIT\nRECEIVE")));

  // The fatal log is beside the program too.
  EXPECT_THAT(testsupport::ReadFile(app / "fatal.log"), HasSubstr("[Process Start] ======================="));
  EXPECT_FALSE(fs::exists(elsewhere / "fatal.log"));
}

// With nothing to read the gateway still comes up, and each shutdown signal
// gives its own line and status 2.
TEST(Startup, NothingConfiguredAndEveryShutdownSignal) {
  testsupport::AppFolder app;
  struct Case {
    int sig;
    const char* line;
  } cases[] = {{SIGHUP, "hangup"}, {SIGQUIT, "quit"}, {SIGABRT, "aborted"}, {SIGSEGV, "segmentation fault"},
               {SIGTERM, "terminated"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(app.Start({.args = {"missing.db", "type"}}));
    ASSERT_TRUE(app.WaitFor("查询Gw表的config字段失败")) << app.Output();
    ASSERT_TRUE(app.Signal(c.sig));
    int status = app.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_THAT(app.Output(), HasSubstr(std::string("RECEIVE SIGNAL: ") + c.line + "\nPROCESS EXIT\n"));
    EXPECT_FALSE(fs::exists(app / "2.4.db"));  // read-only: nothing created
  }
}

}  // namespace
