// The built gateway as a process: copied into a folder of its own, started
// from another folder, ended by signals.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/configdb.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A gateway child process with its standard output on a pipe.
class Gateway {
 public:
  Gateway(const std::string& program, const std::string& cwd, const std::vector<std::string>& args) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      if (::chdir(cwd.c_str()) != 0) _exit(120);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      _exit(121);
    }
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Gateway() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads until `text` has appeared in the output (true) or EOF / time-out.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads to EOF and reaps the process; its wait status.
  int Wait() {
    WaitFor("\x01never\x01", std::chrono::seconds(60));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  bool Running() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string output_;
};

TEST(Startup, UsesTheDatabaseBesideItselfSurvivesSigpipeEndsOnSigint) {
  testsupport::TempDir tmp;
  fs::path app = fs::path(tmp.path()) / "app";
  fs::path elsewhere = fs::path(tmp.path()) / "elsewhere";
  fs::create_directories(app / "lib");
  fs::create_directories(elsewhere);
  fs::copy_file(fs::path(GW_APP_DIR) / "gateway", app / "gateway");
  fs::copy_file(fs::path(GW_APP_DIR) / "lib" / "platform.so", app / "lib" / "platform.so");
  // The configuration beside the program carries a marker that only its
  // reader prints; the start folder holds a decoy of the same name.
  ASSERT_TRUE(testsupport::BuildConfigDb(
      (app / "tervan.db").string(), {testsupport::SchemaSQL(), "INSERT INTO Gw (id, config) VALUES (1, 'beside-the-program')"}));
  ASSERT_TRUE(testsupport::BuildConfigDb(
      (elsewhere / "tervan.db").string(), {testsupport::SchemaSQL(), "INSERT INTO Gw (id, config) VALUES (1, 'start-folder')"}));

  Gateway gw((app / "gateway").string(), elsewhere.string(), {});
  ASSERT_TRUE(gw.WaitFor("查询Gw中的config解析出错:beside-the-program\n")) << gw.output();
  EXPECT_THAT(gw.output(), HasSubstr("call library :lib/platform.so success\n"));
  EXPECT_THAT(gw.output(), HasSubstr("GateWay version: [v2.4.0] , build time: ["));
  EXPECT_THAT(gw.output(), ::testing::Not(HasSubstr("start-folder")));

  ASSERT_EQ(::kill(gw.pid(), SIGPIPE), 0);
  ASSERT_TRUE(gw.WaitFor("RECEIVE SIGNAL: broken pipe\n")) << gw.output();
  EXPECT_TRUE(gw.Running());

  ASSERT_EQ(::kill(gw.pid(), SIGINT), 0);
  int status = gw.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_THAT(gw.output(), HasSubstr("RECEIVE SIGNAL: interrupt\nPROCESS EXIT\n"));
  EXPECT_THAT(gw.output(), ::testing::Not(HasSubstr("PROCESS EXIT\nRECEIVE")));

  // The fatal log is beside the program too.
  std::ifstream f(app / "fatal.log");
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_THAT(ss.str(), HasSubstr("[Process Start] ======================="));
  EXPECT_FALSE(fs::exists(elsewhere / "fatal.log"));
}

// With nothing to read the gateway still comes up, and each shutdown signal
// gives its own line and status 2.
TEST(Startup, NothingConfiguredAndEveryShutdownSignal) {
  testsupport::TempDir tmp;
  fs::path app = fs::path(tmp.path()) / "app";
  fs::create_directories(app / "lib");
  fs::copy_file(fs::path(GW_APP_DIR) / "gateway", app / "gateway");
  fs::copy_file(fs::path(GW_APP_DIR) / "lib" / "platform.so", app / "lib" / "platform.so");
  struct Case {
    int sig;
    const char* line;
  } cases[] = {{SIGHUP, "hangup"}, {SIGQUIT, "quit"}, {SIGABRT, "aborted"}, {SIGSEGV, "segmentation fault"},
               {SIGTERM, "terminated"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Gateway gw((app / "gateway").string(), tmp.path(), {"missing.db", "type"});
    ASSERT_TRUE(gw.WaitFor("查询Gw表的config字段失败")) << gw.output();
    ASSERT_EQ(::kill(gw.pid(), c.sig), 0);
    int status = gw.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_THAT(gw.output(), HasSubstr(std::string("RECEIVE SIGNAL: ") + c.line + "\nPROCESS EXIT\n"));
    EXPECT_FALSE(fs::exists(app / "2.4.db"));  // read-only: nothing created
  }
}

}  // namespace
