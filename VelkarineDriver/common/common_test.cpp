// The serial port, log, crash report and platform modules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "VelkarineDriver/common/codeproc.h"
#include "VelkarineDriver/common/crash.h"
#include "VelkarineDriver/common/hal_serial.h"
#include "VelkarineDriver/common/log.h"
#include "VelkarineDriver/common/platform.h"

namespace {

using namespace std::chrono_literals;

// Runs fn in a child process with the given environment and its standard
// output in a pipe; returns what it printed and its wait status.
struct ChildResult {
  // Everything the child wrote to its standard output before it exited.
  std::string out;
  // Raw waitpid status; decode it with WIFEXITED and WEXITSTATUS.
  int status = 0;
};

// Log settings are read once per process, so each test that needs other environment settings runs
// its code in a fresh child through this.
ChildResult RunChild(const std::map<std::string, std::string>& env, const std::function<void()>& fn,
                     const std::string& cwd = "") {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  // Flushing first keeps buffered parent output from being written a second time by the child.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // Only standard output goes to the pipe; the child's standard error is left as it was.
    dup2(p[1], 1);
    close(p[0]);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // Status 99 marks a failed chdir, apart from the child's own exit codes.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(99);
    fn();
    fflush(stdout);
    // _exit ends the child without running atexit handlers or the test framework's teardown.
    _exit(0);
  }
  // The parent closes its write end so read returns 0 once the child exits.
  close(p[1]);
  ChildResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
  close(p[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

// One line per level, so the number of lines printed equals the number of levels passing the
// filter.
void LogAllLevels() {
  log_log(VLOG_DEBUG, "thread", 1, "d %d", 1);
  log_log(VLOG_INFO, "thread", 2, "i %s", "x");
  log_log(VLOG_WARN, "thread", 3, "w");
  log_log(VLOG_ERROR, "thread", 4, "e");
}

TEST(LogTest, LevelFromEnvironmentIgnoringCase) {
  struct Case {
    const char* level;  // nullptr: unset
    int lines;
  };
  // Unset, unknown and DEBUG values all keep level 0 and print all four lines; each named level
  // drops those below it, e.g. "Warn" leaves WARN and ERROR.
  for (Case c : {Case{nullptr, 4}, Case{"DEBUG", 4}, Case{"bogus", 4}, Case{"info", 3}, Case{"Warn", 2},
                 Case{"error", 1}, Case{"ERROR", 1}}) {
    std::map<std::string, std::string> env{{"LOG_DISCOLOR", "1"}};
    if (c.level) env["LOG_LEVEL"] = c.level;
    else unsetenv("LOG_LEVEL");
    auto r = RunChild(env, LogAllLevels);
    int lines = 0;
    for (char ch : r.out) lines += ch == '\n';
    EXPECT_EQ(lines, c.lines) << (c.level ? c.level : "unset") << "\n" << r.out;
    // LOG_DISCOLOR gives the plain header, and the ERROR line appears at every level.
    EXPECT_NE(r.out.find(" ERROR velkarineDriver:thread:4] e\n"), std::string::npos) << r.out;
  }
}

TEST(LogTest, HeadersWithAndWithoutColour) {
  unsetenv("LOG_LEVEL");
  unsetenv("LOG_DISCOLOR");
  // LOG_DISCOLOR set to an empty string still turns colour off: only its presence is checked.
  auto plain = RunChild({{"LOG_DISCOLOR", ""}}, [] { log_log(VLOG_INFO, "interface", 12, "hello %d", 5); });
  // "[HH:MM:SS INFO velkarineDriver:interface:12] hello 5"
  ASSERT_EQ(plain.out.size(), std::string("[00:00:00 INFO velkarineDriver:interface:12] hello 5\n").size()) << plain.out;
  // substr(9) skips "[" and the eight-character clock, the only part that changes between runs.
  EXPECT_EQ(plain.out.substr(9), " INFO velkarineDriver:interface:12] hello 5\n");
  EXPECT_EQ(plain.out.find('\33'), std::string::npos);

  // With LOG_DISCOLOR unset in the parent and not set here, the child colours its lines, and
  // showColor prints 1 after the log line.
  auto colour = RunChild({}, [] {
    log_log(VLOG_WARN, "util", 7, "w");
    printf("%d\n", showColor());
  });
  EXPECT_EQ(colour.out.substr(9), " \33[33mWARN \33[0m \33[90mvelkarineDriver:util:7\33[0m] w\n1\n") << colour.out;
  EXPECT_EQ(colour.out[0], '[');
}

TEST(LogTest, SignalSafeTimeFormatMatchesStrftime) {
  // Each stamp is treated as UTC on both sides: log_format_time does no zone conversion, so
  // gmtime_r is its reference.
  for (long long t : {0LL, 951782400LL, 1700000000LL, 4102444799LL, 1709210096LL}) {
    char mine[24], want[32];
    log_format_time(t, 1, mine);
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    gmtime_r(&tt, &tm);
    strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_STREQ(mine, want) << t;
    log_format_time(t, 0, mine);
    // want + 11 skips "YYYY-MM-DD ", leaving the clock part expected when no date is asked for.
    EXPECT_STREQ(mine, want + 11) << t;
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(CrashReportTest, SegmentationFaultWritesFatalLogAndExitsWithOne) {
  // mkdtemp replaces the X's with a unique name and creates the directory; the child runs in it so
  // "./fatal.log" lands there.
  char tmpl[] = "/tmp/velkarine-crash-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  time_t before = time(nullptr);
  auto r = RunChild(
      {{"LOG_DISCOLOR", "1"}},
      [] {
        CrashReport();
        raise(SIGSEGV);
      },
      dir);
  // The handler ends the process with _exit(1), so the child exits normally instead of dying by
  // the signal.
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  std::string log = ReadFile(dir + "/fatal.log");
  ASSERT_EQ(log.rfind("Crash Occurred ----------- ", 0), 0u) << log;
  // The local time of the crash.
  struct tm tm{};
  // 27 is the length of the "Crash Occurred ----------- " prefix; the timestamp after it is local
  // time.
  ASSERT_NE(strptime(log.c_str() + 27, "%Y-%m-%d %H:%M:%S", &tm), nullptr) << log;
  // -1 lets mktime decide daylight saving, so the 5-second check holds in any zone.
  tm.tm_isdst = -1;
  EXPECT_LE(std::abs(std::difftime(mktime(&tm), before)), 5.0) << log;
  size_t obtained = log.find("\nObtained ");
  ASSERT_NE(obtained, std::string::npos) << log;
  // 10 skips "\nObtained ", so atoi reads the frame count.
  int frames = std::atoi(log.c_str() + obtained + 10);
  EXPECT_GT(frames, 0);
  // 30 is the most frames the handler asks backtrace for.
  EXPECT_LE(frames, 30);
  EXPECT_NE(log.find(" stack frames.nm\n"), std::string::npos);
  int lines = 0;
  for (char ch : log) lines += ch == '\n';
  // One header line, one "Obtained" line and one line per frame.
  EXPECT_EQ(lines, 2 + frames) << log;
  EXPECT_NE(r.out.find(" ERROR velkarineDriver:crash:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("] Crash Occurred\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("] Obtained "), std::string::npos) << r.out;
  // Removing the log leaves the directory empty, which the second child needs for its rmdir.
  unlink((dir + "/fatal.log").c_str());

  // Without a usable "./fatal.log" the process still ends with status 1.
  auto gone = RunChild({}, [&] {
    // The child removes its own working directory so opening "./fatal.log" fails; 98 marks a
    // failed setup.
    if (chdir(dir.c_str()) != 0 || rmdir(dir.c_str()) != 0) _exit(98);
    CrashReport();
    raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFEXITED(gone.status));
  EXPECT_EQ(WEXITSTATUS(gone.status), 1);
}

// ---- serial port ----

struct PtyPair {
  int master = -1, slave = -1;
  char name[128] = {};
  // The port opens the slave's path in `name`; the test reads the attributes back through `slave`.
  PtyPair() { EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0); }
  ~PtyPair() {
    close(master);
    close(slave);
  }
};

TEST(SerialPortTest, LineSettings) {
  struct Case {
    int baud, data;
    char parity;
    int stop;
    speed_t speed;
    tcflag_t size;
    bool parenb, parodd, cstopb;
    bool invalidBaud;
  };
  // 14400 is not in the rate table, so 9600 is used and a message printed while open still
  // succeeds; 9 data bits fall back to CS8, and stop bits 0 and 2 both give CSTOPB.
  const Case cases[] = {
      {14400, 8, 'N', 1, B9600, CS8, false, false, false, true},
      {115200, 9, 'E', 0, B115200, CS8, true, false, true, false},
      {9600, 7, 'O', 2, B9600, CS7, true, true, true, false},
      {19200, 5, 'n', 1, B19200, CS5, true, true, false, false},  // lower case: odd
      {1200, 6, 'N', 1, B1200, CS6, false, false, false, false},
  };
  for (const auto& c : cases) {
    PtyPair pty;
    SerialPort* p = SerialPort_create(pty.name, c.baud, c.data, c.parity, c.stop);
    ASSERT_NE(p, nullptr);
    // A new port stays closed until SerialPort_open and has no flow control.
    EXPECT_EQ(p->fd, -1);
    EXPECT_EQ(p->flowControl, '0');
    testing::internal::CaptureStdout();
    ASSERT_EQ(SerialPort_open(p), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.invalidBaud ? "SERIAL_PORT_ERROR_INVALID_BAUDRATE " + std::string(pty.name) + "\n" : "");
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed) << c.baud;
    EXPECT_EQ(bool(t.c_cflag & CSTOPB), c.cstopb) << c.stop;
    // Raw mode: no canonical input, echo or signal characters, and VMIN = VTIME = 0 so reads
    // return at once.
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    // A pty keeps 8 data bits and no parity whatever it is told: check the
    // attributes the port asks for.
    t = termios{};
    // Building on a zeroed termios shows exactly the bits the port sets; 0 marks the unsupported
    // rate.
    EXPECT_EQ(serial_build_termios(p, &t), c.invalidBaud ? 0 : 1);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size) << c.data;
    EXPECT_EQ(bool(t.c_cflag & PARENB), c.parenb) << c.parity;
    EXPECT_EQ(bool(t.c_cflag & PARODD), c.parodd) << c.parity;
    EXPECT_EQ(bool(t.c_cflag & CSTOPB), c.cstopb) << c.stop;
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    SerialPort_close(p);
    EXPECT_EQ(p->fd, -1);
    SerialPort_destroy(p);
  }
}

TEST(SerialPortTest, CreateAndOpenFailures) {
  // A 100-byte path does not fit the 100-byte name field together with its NUL.
  EXPECT_EQ(SerialPort_create(std::string(100, 'a').c_str(), 9600, 8, 'N', 1), nullptr);
  SerialPort* p = SerialPort_create("/dev/velkarine-missing", 9600, 8, 'N', 1);
  ASSERT_NE(p, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(SerialPort_open(p), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SERIAL_PORT_ERROR_OPEN_FAILED /dev/velkarine-missing\n");
  EXPECT_EQ(p->fd, -1);
  uint8_t b[4];
  // A port whose open failed keeps fd -1, so read returns 0 without waiting.
  EXPECT_EQ(SerialPort_read(p, b, 4, 10), 0);
  SerialPort_destroy(p);
}

TEST(SerialPortTest, ReadWindows) {
  PtyPair pty;
  SerialPort* p = SerialPort_create(pty.name, 9600, 8, 'N', 1);
  ASSERT_EQ(SerialPort_open(p), 1);
  uint8_t buf[64];
  EXPECT_EQ(SerialPort_read(p, buf, 0, 500), 0);  // no room: at once

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(SerialPort_read(p, buf, sizeof buf, 300), 0);  // silent line
  auto silent = std::chrono::steady_clock::now() - t0;
  // 280 rather than 300 leaves slack for the port's millisecond clock.
  EXPECT_GE(silent, 280ms);

  // Eight bytes 100 ms into a 500 ms window come back when the window ends.
  std::thread w([&] {
    std::this_thread::sleep_for(100ms);
    const uint8_t f[8] = {1, 3, 0, 0, 0, 2, 0xC4, 0x0B};
    (void)!write(pty.master, f, 8);
  });
  t0 = std::chrono::steady_clock::now();
  int n = SerialPort_read(p, buf, sizeof buf, 500);
  auto took = std::chrono::steady_clock::now() - t0;
  w.join();
  EXPECT_EQ(n, 8);
  EXPECT_EQ(buf[6], 0xC4);
  // Eight bytes do not fill the 64-byte buffer, so the read keeps polling until the deadline.
  EXPECT_GE(took, 480ms);

  // A full buffer ends the window early; the rest stays queued.
  const uint8_t many[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_EQ(write(pty.master, many, 10), 10);
  // The pause lets all ten bytes reach the slave side before reading.
  std::this_thread::sleep_for(50ms);
  // Filling the 4-byte request ends the loop, so the 5000 ms window is not waited out.
  EXPECT_EQ(SerialPort_read(p, buf, 4, 5000), 4);
  EXPECT_EQ(SerialPort_read(p, buf, 64, 100), 6);
  // The second read starts at the fifth byte written, whose value is 4.
  EXPECT_EQ(buf[0], 4);
  SerialPort_close(p);
  SerialPort_destroy(p);
}

// ---- platform ----

TEST(PlatformTest, PortNamesThroughThePlatformLibrary) {
  // The GW_PORT_ variable overrides the name for that port; the test expects the lookup to print
  // the chosen path.
  setenv("GW_PORT_com7", "/dev/pts/77", 1);
  char out[COMM_NAME_LEN] = "";
  testing::internal::CaptureStdout();
  EXPECT_EQ(getCommName("com7", out), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "get port name is /dev/pts/77\n");
  EXPECT_STREQ(out, "/dev/pts/77");
  EXPECT_EQ(getCommName("com2", out), 0);
  // Without an override, the test expects "com2" to map to "/dev/ttyS2".
  EXPECT_STREQ(out, "/dev/ttyS2");
  EXPECT_EQ(getCommName("nope", out), -1);
  // A path that does not fit the field is refused, never cut.
  setenv("GW_PORT_comX", "/dev/serial/by-id/usb-0123456789", 1);
  char guard[COMM_NAME_LEN + 8];
  memset(guard, 'G', sizeof guard);
  testing::internal::CaptureStdout();
  EXPECT_EQ(getCommName("comX", guard), -1);
  // Discards whatever the refused lookup printed.
  testing::internal::GetCapturedStdout();
  // An untouched first byte shows the refused name was not partly copied.
  EXPECT_EQ(guard[0], 'G');

  // When GW_LIB_SUFFIX is unset the suffix is expected to be ".so"; setting it replaces the
  // suffix.
  unsetenv("GW_LIB_SUFFIX");
  EXPECT_STREQ(GetLibrarySuffix(), ".so");
  setenv("GW_LIB_SUFFIX", ".arm.so", 1);
  EXPECT_STREQ(GetLibrarySuffix(), ".arm.so");
  unsetenv("GW_PLATFORM");
  EXPECT_STREQ(GetPlatform(), "Unknown");
}

TEST(CodeProcTest, SplitsNameValueFields) {
  const char* t = "a=1,b=22;c=3";
  // Counting stops at `length`: the first 4 bytes "a=1," hold one '=', and the first 6, "a=1,b=",
  // hold two.
  EXPECT_EQ(getCodeMsgDataCount(t, 12), 3);
  EXPECT_EQ(getCodeMsgDataCount(t, 4), 1);
  EXPECT_EQ(getCodeMsgDataCount(t, 6), 2);
  CodeMsgItem items[4];
  ASSERT_EQ(getCodeMsgDataItem(t, 4, items), 3);
  EXPECT_STREQ(items[1].name, "b");
  EXPECT_STREQ(items[1].value, "22");
  EXPECT_STREQ(items[2].value, "3");
  // count caps the pairs filled, even though the text holds three.
  EXPECT_EQ(getCodeMsgDataItem(t, 1, items), 1);
  EXPECT_EQ(parseRecCodeMessage(), 0);
}

}  // namespace
