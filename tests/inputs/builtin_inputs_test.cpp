// The gateway as a process with the built-in User and Calculate inputs: the
// User input restores its saved value from "user.json" beside the program,
// the reading travels the read path into the cache, and the Calculate input
// reads it from there.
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

#include "tests/support/configdb.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(BuiltinInputs, UserRestoresAndCalculateSeesItThroughTheCache) {
  testsupport::TempDir tmp;
  fs::path app = fs::path(tmp.path()) / "app";
  fs::create_directories(app / "lib");
  fs::copy_file(fs::path(GW_APP_DIR) / "gateway", app / "gateway");
  fs::copy_file(fs::path(GW_APP_DIR) / "lib" / "platform.so", app / "lib" / "platform.so");
  ASSERT_TRUE(testsupport::BuildConfigDb((app / "tervan.db").string(), {testsupport::SchemaSQL(), R"sql(
        CREATE TABLE user_tags (id TEXT, defaultValue TEXT, save BOOLEAN);
        CREATE TABLE calc_tags (id TEXT, expression TEXT, A TEXT, B TEXT, C TEXT, D TEXT);
        INSERT INTO left_protocol VALUES ('User','user_tags','',NULL,NULL);
        INSERT INTO left_protocol VALUES ('Calculate','calc_tags','',NULL,NULL);
        INSERT INTO left_inputTag VALUES ('user.a','user','a','d','AV');
        INSERT INTO left_inputTag VALUES ('calculate.x','calculate','x','d','AV');
        INSERT INTO user_tags VALUES ('user.a','1',1);
        -- Only the restored 5, not the default 1, takes the branch that fails
        -- with a logged error.
        INSERT INTO calc_tags VALUES ('calculate.x','[A] > 4 ? max([A]) : 0','user.a','','','');
      )sql"}));
  { std::ofstream(app / "user.json") << R"({"gone.tag":"x","user.a":"5"})"; }

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (::chdir(tmp.path().c_str()) != 0) _exit(120);
    std::string prog = (app / "gateway").string();
    ::execl(prog.c_str(), prog.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  ::close(out[1]);
  std::string output;
  const std::string want = "calcTag Expression  [user.a]  > 4 ? max( [user.a] ) : 0 occur error max must have two args";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (output.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
    }
  }
  ::kill(pid, SIGINT);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);

  EXPECT_NE(output.find(want), std::string::npos) << output;
  EXPECT_EQ(output.find("not found in packages"), std::string::npos) << output;
  EXPECT_EQ(output.find("start failure"), std::string::npos) << output;
  EXPECT_EQ(output.find("read from user info Error"), std::string::npos) << output;
  EXPECT_EQ(ReadFile(app / "user.json"), R"({"gone.tag":"x","user.a":"5"})");
}

}  // namespace
