// The built gateway as a process with libVelkarineDriver in "lib/" beside it,
// monitoring a pseudo-terminal on which the test plays a Modbus RTU master
// and slave. The decoded register values travel the whole read side: driver
// library -> read pipeline -> scaling processor -> latest-value cache ->
// change bus -> an output library, whose calls the test reads.
//
// What this proves: the task document built from the input tables is the
// one the driver needs (port, slave, tag columns), the driver's readings
// reach the gateway, a rate of left_middleware_rate scales them on the way
// and the cache hands them north. The output is a fixture library that only
// records its calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "VelkarineDriver/src/line_support.h"
#include "tests/support/configdb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velkarine::linetest;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitForText(const fs::path& p, const std::string& text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ReadFile(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The gateway started from its app folder with its standard output in a
// file; killed and reaped when the test ends.
class GatewayProcess {
 public:
  GatewayProcess(const fs::path& program, const fs::path& out,
                 const std::vector<std::pair<std::string, std::string>>& env) {
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      (void)f;
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      // The sanitizers intercept dlopen and so hide the program's RUNPATH.
      ::setenv("LD_LIBRARY_PATH", (program.parent_path() / "lib").c_str(), 1);
#endif
      if (::chdir(program.parent_path().c_str()) != 0) _exit(120);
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
  bool Running() {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

TEST(DriverProcess, ModbusTrafficOnTheLineReachesTheOutputScaled) {
  testsupport::TempDir tmp;
  fs::path app = fs::path(tmp.path()) / "app";
  fs::create_directories(app / "lib");
  fs::copy_file(fs::path(GW_APP_DIR) / "gateway", app / "gateway");
  fs::copy_file(fs::path(GW_APP_DIR) / "lib" / "platform.so", app / "lib" / "platform.so");
  fs::copy_file(fs::path(GW_APP_DIR) / "lib" / "libVelkarineDriver.so", app / "lib" / "libVelkarineDriver.so");
  // Output libraries take the board model's suffix (first line of
  // /etc/version): the fixture output is there under every one.
  for (const char* suffix : {".so", ".dll", "-ashfen.so", "-brelmor.so", "-cadwin.so"}) {
    fs::copy_file(FIXOUT_LIBRARY, app / "lib" / (std::string("fixout_full") + suffix));
  }

  // One serial channel on "com1", slave 1 with base address 1, two holding
  // registers: t1 at 1 (scaled by the gateway: raw * 0.1 - 40), t2 at 2.
  // The tag columns are the driver's: texts for address, function and sort,
  // a number for its own rate.
  ASSERT_TRUE(testsupport::BuildConfigDb((app / "tervan.db").string(), {testsupport::SchemaSQL(), R"sql(
    CREATE TABLE velkarine_tags (id TEXT, address TEXT, dataType TEXT, function TEXT, sort TEXT, rate REAL);
    INSERT INTO left_protocol VALUES ('ModbusMonitor','velkarine_tags','rtu','SerialPort','libVelkarineDriver');
    INSERT INTO left_Channel VALUES ('line1','ModbusMonitor','{"tagErrorTimeOut":600000}',0,0,0);
    INSERT INTO left_serialport VALUES ('line1','com1',9600,8,'N',1,60);
    INSERT INTO left_Device VALUES ('dev1','meter','line1','1','{"baseAddr":1}',0);
    INSERT INTO left_inputTag VALUES ('dev1.t1','dev1','t1','scaled','AI'), ('dev1.t2','dev1','t2','raw','AI');
    INSERT INTO velkarine_tags VALUES
      ('dev1.t1','1','uint16','4X','Big-endian',1), ('dev1.t2','2','uint16','4X','Big-endian',1);
    INSERT INTO left_middleware_rate VALUES ('dev1.t1',0.1,-40);
    INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES
      ('OPCUA',1,'right_opcua_points','{"port":4840}','fixout_full',1);
    INSERT INTO right_opcua_points(id,deviceCode,tagCode) VALUES ('dev1.t1','dev1','t1'),('dev1.t2','dev1','t2');
  )sql"}));

  Pty pty;
  fs::path out = fs::path(tmp.path()) / "stdout.txt";
  fs::path calls = fs::path(tmp.path()) / "calls.txt";
  GatewayProcess gw(app / "gateway", out,
                    {{"GW_PORT_com1", pty.SlavePath()},
                     {"FIXOUT_LOG", calls.string()},
                     {"LOG_LEVEL", "DEBUG"},
                     {"LOG_DISCOLOR", "1"}});
  // The port is open and raw before the first byte is written.
  ASSERT_TRUE(WaitForText(out, "serial port open success!", 60s)) << ReadFile(out);
  ASSERT_TRUE(WaitForText(calls, "start ", 60s)) << ReadFile(out);

  // A paced request and, a few byte times later, its reply: 650 and 20. A
  // writer stalled past a read window on a loaded machine splits a frame,
  // so the exchange is played again until the values arrive.
  PacedWriter w(pty.Master(), 9600);
  const std::string t1 = R"({"id":"dev1.t1","status":"Good","val":"25")";
  const std::string t2 = R"({"id":"dev1.t2","status":"Good","val":"20")";
  bool seen = false;
  for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
    w.Write(ReadRequest(1, 3, 0, 2));
    w.Gap(4);
    w.Write(RegisterReply(1, 3, {650, 20}));
    seen = WaitForText(calls, t1, 10s) && WaitForText(calls, t2, 1s);
  }
  std::string got = ReadFile(calls);
  EXPECT_TRUE(seen) << got << "\n---- gateway output ----\n" << ReadFile(out);
  // Before any traffic the driver reported each tag bad once.
  EXPECT_NE(got.find(R"({"id":"dev1.t1","status":"Error")"), std::string::npos) << got;
  // The raw reading never reaches the output: the processor scaled it first.
  EXPECT_EQ(got.find(R"("val":"650")"), std::string::npos) << got;
  // The driver traced the traffic under the port name it was given. Read
  // windows fall where the line's timing puts them, so a frame may be traced
  // in pieces.
  std::string text = ReadFile(out);
  EXPECT_NE(text.find("com1:ModbusREQ-Rx:"), std::string::npos) << text;
  EXPECT_TRUE(gw.Running());
}

}  // namespace
