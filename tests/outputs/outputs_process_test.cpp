// The built gateway as a process with an output library in "lib/" beside it:
// the library is found by its bare name, started with the configured points
// and fed the records of the gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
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
using ::testing::HasSubstr;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until the file holds `text`.
bool WaitForText(const fs::path& p, const std::string& text) {
  for (int i = 0; i < 600; ++i) {
    if (ReadFile(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class GatewayProcess {
 public:
  GatewayProcess(const fs::path& program, const fs::path& cwd, const fs::path& out, const fs::path& calls) {
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      (void)f;
      ::setenv("FIXOUT_LOG", calls.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      // The sanitizers intercept dlopen and so hide the program's RUNPATH.
      ::setenv("LD_LIBRARY_PATH", (program.parent_path() / "lib").c_str(), 1);
#endif
      if (::chdir(cwd.c_str()) != 0) _exit(120);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
  }
  ~GatewayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

TEST(OutputsProcess, OutputLibraryBesideTheGatewayIsStartedWithItsPoints) {
  testsupport::TempDir tmp;
  fs::path app = fs::path(tmp.path()) / "app";
  fs::create_directories(app / "lib");
  fs::copy_file(fs::path(GW_APP_DIR) / "gateway", app / "gateway");
  fs::copy_file(fs::path(GW_APP_DIR) / "lib" / "platform.so", app / "lib" / "platform.so");
  // The board model of the machine (first line of /etc/version) decides the
  // suffix the gateway appends: the library is there under every one.
  for (const char* suffix : {".so", ".dll", "-ashfen.so", "-brelmor.so", "-cadwin.so"}) {
    fs::copy_file(FIXOUT_LIBRARY, app / "lib" / (std::string("fixout_full") + suffix));
  }
  ASSERT_TRUE(testsupport::BuildConfigDb(
      (app / "tervan.db").string(),
      {testsupport::SchemaSQL(),
       R"(INSERT INTO right_opcua_points(id,deviceCode,tagCode) VALUES ('D1.a','D1','a'),('D2.b','D2','b'))",
       R"(INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES
           ('OPCUA',1,'right_opcua_points','{"port":4840}','fixout_full',1),
           ('Escape',1,'right_opcua_points','{}','../lib/fixout_full',1))"}));
  fs::path calls = fs::path(tmp.path()) / "calls.txt";
  fs::path out = fs::path(tmp.path()) / "stdout.txt";
  {
    GatewayProcess gw(app / "gateway", tmp.path(), out, calls);
    ASSERT_TRUE(WaitForText(out, "call library: [fixout_full")) << ReadFile(out);
    ASSERT_TRUE(WaitForText(calls, "start ")) << ReadFile(out);
    EXPECT_EQ(
        ReadFile(calls),
        "start {\"config\":{\"port\":4840},\"task\":["
        "{\"id\":\"D1\",\"name\":\"D1\",\"description\":\"\",\"tags\":[{\"description\":null,\"deviceCode\":\"D1\","
        "\"id\":\"D1.a\",\"multistate\":null,\"objectType\":null,\"tagCode\":\"a\"}]},"
        "{\"id\":\"D2\",\"name\":\"D2\",\"description\":\"\",\"tags\":[{\"description\":null,\"deviceCode\":\"D2\","
        "\"id\":\"D2.b\",\"multistate\":null,\"objectType\":null,\"tagCode\":\"b\"}]}]}\n");
    ASSERT_TRUE(WaitForText(out, "library [../lib/fixout_full")) << ReadFile(out);
    EXPECT_THAT(ReadFile(out), HasSubstr("] success\n"));
    EXPECT_THAT(ReadFile(out), HasSubstr("refused"));
  }
}

}  // namespace
