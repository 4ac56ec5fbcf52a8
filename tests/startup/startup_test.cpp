// The built gateway as a process: copied into a folder of its own, started
// from another folder, ended by signals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "VelkarineDriver/src/line_support.h"
#include "tests/support/appfolder.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The dynamic loader named in this program's headers, which runs the
// gateway too.
std::string Loader() {
  std::string out;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_INTERP)
            *static_cast<std::string*>(data) =
                reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        return 1;  // the program is the first object
      },
      &out);
  return out;
}

// The environment a process was started with, one entry an element, sorted.
std::vector<std::string> EnvironmentOf(pid_t pid) {
  std::vector<std::string> out;
  const std::string all = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// This process's environment with the variables `set`, sorted.
std::vector<std::string> EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (std::none_of(set.begin(), set.end(), [&](const auto& v) { return entry.starts_with(v.first + "="); }))
      out.emplace_back(entry);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  std::sort(out.begin(), out.end());
  return out;
}

// However it is started (directly, through a link of another name, through
// the dynamic loader), the gateway runs as it was started: the process keeps
// its name and the environment it was given, it finds its configuration and
// writes its fatal log beside the program, not in the start folder or the
// loader's, and it ends on SIGINT with status 2.
TEST(Startup, UsesTheDatabaseBesideItselfSurvivesSigpipeEndsOnSigint) {
  testsupport::AppFolder app;
  fs::path elsewhere = app.root() / "elsewhere";
  fs::create_directories(elsewhere);
  // The configuration beside the program carries a marker that only its
  // reader prints; the start folder holds a decoy of the same name.
  ASSERT_TRUE(app.WriteConfig({"INSERT INTO Gw (id, config) VALUES (1, 'beside-the-program')"}));
  ASSERT_TRUE(testsupport::BuildConfigDb(
      (elsewhere / "tervan.db").string(), {testsupport::SchemaSQL(), "INSERT INTO Gw (id, config) VALUES (1, 'start-folder')"}));
  fs::create_symlink("gateway", app / "edge-gw");
  const std::string loader = Loader();
  ASSERT_FALSE(loader.empty());

  const struct {
    const char* how;
    testsupport::AppFolder::Run run;
    std::string name;  // the process name: its file's name, cut to 15 bytes
  } cases[] = {
      {"directly", {.cwd = elsewhere}, "gateway"},
      {"through a link", {.cwd = elsewhere, .program = "edge-gw"}, "edge-gw"},
      {"through the loader",
       {.cwd = elsewhere, .wrapper = {loader}},
       fs::path(loader).filename().string().substr(0, 15)},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove(app / "fatal.log");
    c.run.env = {{"GW_STARTED_AS", c.how}};
    ASSERT_TRUE(app.Start(c.run));
    ASSERT_TRUE(app.WaitFor("查询Gw中的config解析出错:beside-the-program\n")) << app.Output();
    EXPECT_THAT(app.Output(), HasSubstr("call library :lib/platform.so success\n"));
    EXPECT_THAT(app.Output(), HasSubstr("GateWay version: [v2.4.0] , build time: ["));
    EXPECT_THAT(app.Output(), ::testing::Not(HasSubstr("start-folder")));

    EXPECT_EQ(testsupport::ReadFile("/proc/" + std::to_string(app.pid()) + "/comm"), c.name + "\n");
    EXPECT_EQ(EnvironmentOf(app.pid()), EnvironmentWith(app.Variables(c.run)));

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

// A configuration that is there but cannot be read ends the start with one
// line naming the file and the reason, and status 1, instead of a gateway
// that runs with nothing configured.
TEST(Startup, UnreadableConfigurationEndsTheStart) {
  testsupport::AppFolder app;
  const struct {
    const char* name;
    std::function<void()> make;
    const char* why;
  } cases[] = {
      {"text", [&] { app.WriteFile("tervan.db", "this is no database, only text long enough to fill a header\n"); },
       "file is not a database"},
      {"folder", [&] { fs::create_directory(app / "tervan.db"); }, "disk I/O error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app / "tervan.db");
    c.make();
    ASSERT_TRUE(app.Start());
    int status = app.Wait(std::chrono::seconds(30));
    ASSERT_NE(status, -1) << app.Output();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string output = app.Output();
    EXPECT_THAT(output,
                HasSubstr("cannot read the configuration tervan.db: " + std::string(c.why) + "; the gateway exits\n"));
    EXPECT_THAT(output, ::testing::Not(HasSubstr("查询Gw表的config字段失败")));
  }
}

// A configuration in WAL mode on read-only storage (a read-only bind mount
// in a mount namespace of the run's own), where SQLite cannot make the
// "-shm" file beside it: it is read all the same.
TEST(Startup, WalConfigurationOnReadOnlyStorageIsRead) {
  if (testsupport::RunCommand({"unshare", "-m", "--propagation", "private", "true"}) != 0) {
    GTEST_SKIP() << "no mount namespaces here";
  }
  testsupport::AppFolder app;
  const fs::path ro = app.root() / "ro";
  fs::create_directories(ro);
  const std::string conf = (ro / "conf.db").string();
  ASSERT_TRUE(testsupport::BuildConfigDb(conf, {"PRAGMA journal_mode=WAL", testsupport::SchemaSQL(),
                                                "INSERT INTO Gw (id, config) VALUES (1, 'wal-on-read-only')"}));
  ASSERT_FALSE(fs::exists(conf + "-wal"));
  const std::string mountRo = "mount --bind \"" + ro.string() + "\" \"" + ro.string() +
                              "\" && mount -o remount,bind,ro \"" + ro.string() + "\" && exec \"$0\" \"$@\"";
  ASSERT_TRUE(app.Start({.args = {conf, "type"},
                         .withStderr = true,
                         .wrapper = {"unshare", "-m", "--propagation", "private", "sh", "-c", mountRo}}));
  ASSERT_TRUE(app.WaitFor("查询Gw中的config解析出错:wal-on-read-only\n", std::chrono::seconds(30))) << app.Output();
  EXPECT_TRUE(app.Running()) << app.Output();
  EXPECT_THAT(app.Output(), ::testing::Not(HasSubstr("unable to open database file")));
  ASSERT_TRUE(app.Signal(SIGINT));
  int status = app.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

// The monitor library on a line, and a second driver library whose own
// thread dereferences a null pointer a few seconds after its start. Once the
// monitor has started, its crash report ends the whole process: status 1 and
// the report in the fatal log beside the program. Without the faulty
// library the gateway keeps running.
TEST(Startup, RealMemoryFaultEndsThroughTheMonitorCrashReport) {
  using namespace std::chrono_literals;
  testsupport::AppFolder app;
  app.AddLibrary(VELKARINE_LIBRARY, "libVelkarineDriver.so");
  app.AddLibrary(FX_CRASH_LIBRARY, "libfxcrash.so");
  const std::string monitor = R"sql(
    CREATE TABLE velkarine_tags (id TEXT, address TEXT, dataType TEXT, function TEXT, sort TEXT, rate REAL);
    INSERT INTO left_protocol VALUES ('ModbusMonitor','velkarine_tags','rtu','SerialPort','libVelkarineDriver');
    INSERT INTO left_Channel VALUES ('line1','ModbusMonitor','{}',0,0,0);
    INSERT INTO left_serialport VALUES ('line1','com1',9600,8,'N',1,60);
    INSERT INTO left_Device VALUES ('dev1','meter','line1','1','{"baseAddr":1}',0);
    INSERT INTO left_inputTag VALUES ('dev1.t1','dev1','t1','t','AI');
    INSERT INTO velkarine_tags VALUES ('dev1.t1','1','uint16','4X','Big-endian',1);
  )sql";
  const std::string faulty = R"sql(
    CREATE TABLE crash_tags (id TEXT);
    INSERT INTO left_protocol VALUES ('Crash','crash_tags','',NULL,'libfxcrash');
    INSERT INTO left_inputTag VALUES ('crash.t1','crash','t1','t','AO');
    INSERT INTO crash_tags VALUES ('crash.t1');
  )sql";
  velkarine::linetest::Pty pty;
  const testsupport::AppFolder::Run run{.env = {{"GW_PORT_com1", pty.SlavePath()}, {"FX_CRASH_MS", "2000"}}};

  ASSERT_TRUE(app.WriteConfig({monitor}));
  ASSERT_TRUE(app.Start(run));
  ASSERT_TRUE(app.WaitFor("serial port open success!")) << app.Output();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(app.Running()) << app.Output();
  ASSERT_TRUE(app.Signal(SIGINT));
  int status = app.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_THAT(testsupport::ReadFile(app / "fatal.log"), ::testing::Not(HasSubstr("Crash Occurred")));

  ASSERT_TRUE(app.WriteConfig({monitor, faulty}));
  ASSERT_TRUE(app.Start(run));
  status = app.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << app.Output();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(app.Output(), HasSubstr("serial port open success!"));
  const std::string report = testsupport::ReadFile(app / "fatal.log");
  EXPECT_THAT(report, HasSubstr("Crash Occurred ----------- "));
  EXPECT_THAT(report, ::testing::ContainsRegex("Obtained [0-9]+ stack frames.nm\n"));
}

}  // namespace
