// The gateway as a process with a driver library in the lib/ folder beside
// it, started from another folder: the library is probed, loaded, write-
// enabled and started with its task document, and its readings are taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/configdb.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Collection, GatewayRunsDriverLibraryFromLibBesideIt) {
  testsupport::TempDir tmp;
  fs::path app = fs::path(tmp.path()) / "app";
  fs::path elsewhere = fs::path(tmp.path()) / "elsewhere";
  fs::create_directories(app / "lib");
  fs::create_directories(elsewhere);
  fs::copy_file(fs::path(GW_APP_DIR) / "gateway", app / "gateway");
  fs::copy_file(fs::path(GW_APP_DIR) / "lib" / "platform.so", app / "lib" / "platform.so");
  fs::copy_file(fs::path(FX_DIR) / "libfxrw.so", app / "lib" / "libfxrw.so");
  // The start folder holds a decoy of the same name: it must not be opened.
  fs::create_directories(elsewhere / "lib");
  { std::ofstream(elsewhere / "lib" / "libfxrw.so") << "decoy"; }
  ASSERT_TRUE(testsupport::BuildConfigDb(
      (app / "tervan.db").string(),
      {testsupport::SchemaSQL(), R"sql(
        CREATE TABLE rw_tags (id TEXT, address INTEGER);
        INSERT INTO left_protocol VALUES ('RW','rw_tags','',NULL,'libfxrw');
        INSERT INTO left_inputTag VALUES ('rw.t1','rw','t1','d','AO');
        INSERT INTO rw_tags VALUES ('rw.t1',3);
      )sql"}));
  fs::path events = fs::path(tmp.path()) / "events";

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (::chdir(elsewhere.c_str()) != 0) _exit(120);
    ::setenv("FX_EVENTS_FILE", events.c_str(), 1);
    std::string prog = (app / "gateway").string();
    ::execl(prog.c_str(), prog.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  ::close(out[1]);
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadFile(events).find("emitted;") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) output.append(buf, static_cast<size_t>(n));
    }
  }
  ::kill(pid, SIGINT);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);

  std::string ev = ReadFile(events);
  EXPECT_EQ(ev.rfind("enable;start:[{", 0), 0u) << ev;
  EXPECT_NE(ev.find(R"({"address":3,"id":"rw.t1","objectType":"AO"})"), std::string::npos) << ev;
  EXPECT_NE(ev.find("emitted;"), std::string::npos) << ev << output;
  // Probe and launch each print the bare file name.
  std::string line = "call library :libfxrw.so success\n";
  size_t count = 0;
  for (size_t p = 0; (p = output.find(line, p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 2u) << output;
}

}  // namespace
