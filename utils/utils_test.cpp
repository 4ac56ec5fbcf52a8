/*
 * Unit tests for the shared utilities. They cover the fatal log's size cut, panic records and file
 * modes under a process mask, Every and Timer cadence and stopping, value comparison, platform
 * tables and the LED, file sizes and atomic writes, JSON escaping, local time and the data-file
 * directory. The fatal log path is process-wide state, so each test that writes failure records
 * first points it at a fresh temporary directory. Timing tests poll with short sleeps inside
 * bounded loops instead of waiting without limit.
 */
#include "utils/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/timescale.h"
#include "utils/datafile.h"
#include "utils/lane.h"
#include "utils/localtime.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each instance owns a fresh directory that mkdtemp makes from the template. The destructor
// removes it with everything inside. The template must be a writable array because mkdtemp
// replaces the XXXXXX in place.
struct TempDir {
  TempDir() {
    char t[] = "/tmp/gwtestXXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// Reads the whole file through ReadAll and ignores whether the read succeeded.
std::string Slurp(const std::string& p) {
  std::string s;
  ReadAll(p, s);
  return s;
}

TEST(FatalLogTest, CutAboveLimitOnly) {
  TempDir d;
  std::string p = d.path + "/fatal.log";
  SetFatalLogPath(p);
  // Checks both sides of the 102400-byte cut. Exactly 102400 bytes is kept and the start line is
  // appended after it. 102401 bytes is truncated to zero first, leaving only the start line, well
  // under 100 bytes.
  for (size_t size : {size_t(102400), size_t(102401)}) {
    { std::ofstream(p, std::ios::trunc) << std::string(size, 'x'); }
    InitFatalLog();
    std::string s = Slurp(p);
    if (size == 102400) {
      EXPECT_EQ(s.substr(0, size), std::string(size, 'x'));
      EXPECT_EQ(s.substr(size, 40), "[Process Start] ======================= ");
    } else {
      EXPECT_EQ(s.rfind("[Process Start] ======================= ", 0), 0u) << s.substr(0, 50);
      EXPECT_LT(s.size(), 100u);
    }
  }
}

TEST(FatalLogTest, TaskFailureLeavesRecordAndProcessGoesOn) {
  TempDir d;
  SetFatalLogPath(d.path + "/fatal.log");
  {
    // Leaving this scope destroys the jthread, which requests stop and joins. The failure record
    // is therefore written before the file is read below.
    auto t = Go("failing", [] { throw std::runtime_error("boom"); });
  }
  std::string s = Slurp(d.path + "/fatal.log");
  EXPECT_NE(s.find("[Process Exit ] failing: boom "), std::string::npos) << s;
  EXPECT_NE(s.find("[Memory Status] Alloc = "), std::string::npos);
  EXPECT_NE(s.find("KB NumGC = "), std::string::npos);
}

// The process's file-creation mask as /proc tells it, read without changing it.
std::string ProcessMask() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The status line reads like "Umask:" followed by whitespace and the octal mask. The value
    // starts at the first non-blank character after the six-character prefix, so callers compare
    // strings such as "0027".
    if (line.rfind("Umask:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
  }
  return "?";
}

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  // Only the permission bits are kept. The 07777 returned on a failed stat matches none of the
  // modes the tests expect.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Failure records under a set mask: fatal.log is 0666 less the mask, an
// existing one keeps its mode, and the mask never changes, not even for a
// moment while many tasks fail at once (the files other threads make in
// that moment would get no mask).
TEST(FatalLogTest, FilesFollowTheProcessMaskWhileTasksFail) {
  TempDir d;
  const std::string log = d.path + "/fatal.log";
  SetFatalLogPath(log);
  // umask returns the previous mask, which is restored at the end so later tests see the process
  // unchanged.
  const mode_t saved = ::umask(027);
  std::atomic<bool> done{false};
  std::atomic<int> other_masks{0};
  // Reads /proc without pause while the tasks fail. Every reading other than 0027 is counted, so
  // even a brief mask change by another thread is caught.
  std::thread watcher([&] {
    while (!done.load()) {
      if (ProcessMask() != "0027") other_masks.fetch_add(1);
    }
  });
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 8; ++i) {
      // Eight tasks each write 21 failure records: 20 through RunGuarded and one when the task
      // body throws. Many threads therefore open fatal.log at the same time.
      tasks.push_back(Go("failing" + std::to_string(i), [] {
        for (int n = 0; n < 20; ++n) RunGuarded("again", [] { throw std::runtime_error("boom"); });
        throw std::runtime_error("boom");
      }));
    }
  }
  // The jthreads in the vector were joined at the end of the scope above, so every record is
  // written before the watcher stops.
  done = true;
  watcher.join();
  EXPECT_EQ(other_masks.load(), 0);
  EXPECT_EQ(ProcessMask(), "0027");
  EXPECT_NE(Slurp(log).find("[Process Exit ] failing0: boom "), std::string::npos);
  EXPECT_EQ(ModeOf(log), 0640u);  // 0666 before the mask
  // What is made after the failures still gets the mask.
  const std::string file = d.path + "/after.json", dir = d.path + "/after";
  { std::ofstream(file) << "{}"; }
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  // With mask 027, a file created with 0666 ends up 0640 and a directory made with 0777 ends up
  // 0750.
  EXPECT_EQ(ModeOf(file), 0640u);
  EXPECT_EQ(ModeOf(dir), 0750u);
  // An existing fatal.log keeps its own mode.
  ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
  // Both calls reopen the existing file. open applies its mode argument only when it creates the
  // file, so the 0600 set above stays.
  InitFatalLog();
  CatchRoutinePanicErrorInfo("again");
  EXPECT_EQ(ModeOf(log), 0600u);
  EXPECT_EQ(ProcessMask(), "0027");
  ::umask(saved);
}

TEST(EveryTest, CadenceAndSurvivesThrow) {
  TempDir d;
  SetFatalLogPath(d.path + "/fatal.log");
  std::atomic<int> calls{0};
  auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> first_ms{-1};
  // Every gets a 20 ms period. The check that the first call comes no sooner than 15 ms shows the
  // first call waits one period rather than running at once, with 5 ms of slack.
  auto h = Every(
      20ms,
      [&] {
        int n = ++calls;
        if (n == 1)
          first_ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Only the third call throws. The calls after it still come, and the exception leaves
        // "third" in the fatal log.
        if (n == 3) throw std::runtime_error("third");
      },
      "every", Kind::Core);
  while (calls < 6) std::this_thread::sleep_for(5ms);
  // Once Stop returns no further call may start. The count is sampled and then left for 60 ms,
  // three periods, to show it stays fixed.
  h.Stop();
  int after = calls;
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(calls.load(), after);
  EXPECT_GE(first_ms.load(), 15);
  std::string s = Slurp(d.path + "/fatal.log");
  EXPECT_NE(s.find("third"), std::string::npos);
}

TEST(EveryTest, SlowCallOffTheLoopSkipsToTheNextPeriod) {
  // The second call misses four ticks. On the loop one catch-up call follows
  // at once; off the loop (where a body may wait on a peer) the next call
  // comes at the next period. The missed ticks are never replayed.
  using clock = std::chrono::steady_clock;
  Lane lane("slow lane", Kind::Core);
  struct Case {
    const char* where;
    std::function<EveryHandle(std::function<void()>)> start;
    bool catch_up;
  } cases[] = {
      {"loop", [](std::function<void()> f) { return Every(50ms, std::move(f), "slow", RunOn::Loop); }, true},
      {"workers", [](std::function<void()> f) { return Every(50ms, std::move(f), "slow", Kind::Core); }, false},
      {"lane", [&](std::function<void()> f) { return Every(50ms, std::move(f), "slow", lane); }, false},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::vector<clock::time_point> times;
    clock::time_point slow_end;
    auto h = c.start([&] {
      {
        std::lock_guard lk(mu);
        times.push_back(clock::now());
        // Only the second call sleeps, for 210 ms, which spans four 50 ms periods. The other calls
        // just record their start time.
        if (times.size() != 2) return;
      }
      std::this_thread::sleep_for(210ms);
      std::lock_guard lk(mu);
      slow_end = clock::now();
    });
    // Waits up to 400 × 10 ms = 4 s for four calls.
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lk(mu);
        if (times.size() >= 4) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    h.Stop();
    std::lock_guard lk(mu);
    ASSERT_GE(times.size(), 4u) << c.where;
    if (c.catch_up) {
      EXPECT_LT(times[2] - slow_end, 25ms) << c.where;
      EXPECT_GE(times[3] - times[2], 20ms) << c.where;  // then the cadence, not a burst
    } else {
      // Off the loop, the third call waits for the next period, so it starts at least 25 ms after
      // the slow call ended.
      EXPECT_GE(times[2] - slow_end, 25ms) << c.where;
      // A period apart, less the lateness the third call's start may have
      // on a busy machine (10 ms, kTimeScale times as much in a sanitizer
      // build); a replayed tick would come at once.
      EXPECT_GE(times[3] - times[2], 50ms - 10ms * testsupport::kTimeScale) << c.where;
    }
  }
}

TEST(EveryTest, StopDuringLongWaitReturnsAtOnce) {
  // A one-hour period: Stop must interrupt the wait rather than sit it out, so it returns within a
  // second.
  auto h = Every(
      std::chrono::hours(1), [] {}, "every", Kind::Core);
  auto t0 = std::chrono::steady_clock::now();
  h.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(TimerTest, RearmReplacesAndStopCancels) {
  std::atomic<int> fired{0};
  Timer t;
  // The second Arm replaces the 300 ms callback with the 50 ms one. After the first firing plus
  // 350 ms, which is past the 300 ms mark, only the +10 has run, so fired is exactly 10.
  t.Arm(
      300ms, [&] { fired += 1; }, "timer", Kind::Core);
  t.Arm(
      50ms, [&] { fired += 10; }, "timer", Kind::Core);
  for (int i = 0; i < 400 && fired.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(fired.load(), 10);
  t.Arm(
      100ms, [&] { fired += 100; }, "timer", Kind::Core);
  // Stop right after Arm cancels the 100 ms callback, so 150 ms later the count is still 10.
  t.Stop();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fired.load(), 10);
}

TEST(CompareValueTest, Table) {
  struct Case {
    const char *l, *r;
    bool eq;
    bool err;
  } cases[] = {{"2", "2.0", true, false}, {"2.5", "2.49", false, false}, {"1.5", "1.50", true, false},
               {"1", "1.9", true, false}, {"1.5", "1.6", false, false},  {"01", "1", false, false},
               {"10", "1", false, false}, {"abc", "1", false, true},     {"-1.5", "-1.5", true, false}};
  // The table pins each result case by case, including "1" equal to "1.9" but "01" not equal to
  // "1". A non-numeric side gives false and fills the error.
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(CompareValue(c.l, c.r, &err), c.eq) << c.l << " " << c.r;
    EXPECT_EQ(!err.empty(), c.err);
  }
  std::string err;
  CompareValue("abc", "1", &err);
  // The error holds both inputs after a fixed prefix, separated by a comma.
  EXPECT_EQ(err, "convert failure:abc,1");
}

TEST(PlatformTest, ModelTables) {
  TempDir d;
  std::string vf = d.path + "/version";
  { std::ofstream(vf) << "  marl-d1  \nsecond\n"; }
  // The platform name is the first line of the version file with surrounding spaces trimmed.
  InitPlatformName(vf);
  EXPECT_EQ(PlatFormName(), "marl-d1");
  // The library suffix is found for the lowercase model name, while the port lookup on the next
  // line is not.
  EXPECT_EQ(GetLibrarySuffix("opcua"), "opcua-ashfen.so");
  EXPECT_EQ(GetCom("com1"), "");  // tables compare the model exactly

  struct Case {
    const char *model, *port, *dev, *lib;
  } cases[] = {{"MARL-D1", "com1", "/dev/ttyAMA0", "x-ashfen.so"},
               {"MARL-B2", "com3", "", "x.so"},
               {"MARL-B2", "com2", "/dev/ttyS2", "x.so"},
               {"MARL-C2", "com4", "/dev/ttyS4", "x-cadwin.so"},
               {"MARL-E1", "com1", "", "x-brelmor.so"},
               {"windows", "COM7", "COM7", "x.dll"},
               {"Other", "com1", "", "x.so"}};
  // For each model, a port name maps to a device path, or to an empty string where the model lacks
  // that port. On windows the port name comes back as given and libraries end in .dll.
  for (const auto& c : cases) {
    SetPlatformName(c.model);
    EXPECT_EQ(GetCom(c.port), c.dev) << c.model << c.port;
    EXPECT_EQ(GetLibrarySuffix("x"), c.lib) << c.model;
  }
  // A missing or empty version file leaves the name windows.
  InitPlatformName(d.path + "/missing");
  EXPECT_EQ(PlatFormName(), "windows");
  { std::ofstream(vf, std::ios::trunc); }
  InitPlatformName(vf);
  EXPECT_EQ(PlatFormName(), "windows");
}

TEST(PlatformTest, LedOnlyOnModelsWithOne) {
  TempDir d;
  std::string led = d.path + "/led2";
  { std::ofstream(led) << ""; }
  SetLedPath(led);
  // On MARL-B1 the LED file stays empty. On MARL-B2, true writes 1 and false writes 0, replacing
  // the file's contents.
  SetPlatformName("MARL-B1");
  ContorlMQTTLED(true);
  EXPECT_EQ(Slurp(led), "");
  SetPlatformName("MARL-B2");
  ContorlMQTTLED(true);
  EXPECT_EQ(Slurp(led), "1");
  ContorlMQTTLED(false);
  EXPECT_EQ(Slurp(led), "0");
  // Resets the process-wide LED path and platform name after the test's temporary values.
  SetLedPath("/dev/led2");
  SetPlatformName("windows");
}

TEST(FilesTest, SizesLimitsAndAtomicWrite) {
  TempDir d;
  std::string f = d.path + "/f";
  // The limit is in megabytes. A missing file and a file of exactly 1048576 bytes are within a
  // limit of 1, and one byte more is over it.
  EXPECT_FALSE(CheckFileLimit(f, 1));
  { std::ofstream(f) << std::string(1048576, 'a'); }
  EXPECT_EQ(GetFileByteSize(f), 1048576);
  EXPECT_FALSE(CheckFileLimit(f, 1));  // exactly the limit is within it
  { std::ofstream(f, std::ios::app) << "b"; }
  EXPECT_TRUE(CheckFileLimit(f, 1));
  std::string err;
  // A directory gives -1 with an error naming the path, and CheckFileLimit reports false for it.
  EXPECT_EQ(GetFileByteSize(d.path, &err), -1);
  EXPECT_EQ(err, d.path + " is not a file");
  EXPECT_FALSE(CheckFileLimit(d.path, 1));

  std::string a = d.path + "/atomic.json";
  // The mode given on the first write stays when a later write passes none. No .tmp file is left
  // behind afterwards.
  ASSERT_TRUE(WriteFileAtomic(a, "one", 0600));
  EXPECT_EQ(fs::status(a).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(WriteFileAtomic(a, "two"));
  EXPECT_EQ(Slurp(a), "two");
  EXPECT_EQ(fs::status(a).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(a + ".tmp"));
  EXPECT_FALSE(GetAPPRootPath().empty());
}

// A link planted at "<file>.tmp" is an error: what it points at keeps its
// contents, mode and owner, and the file is not replaced.
TEST(FilesTest, AtomicWriteRefusesALinkAtTheTemporaryName) {
  TempDir d;
  const std::string victim = d.path + "/victim";
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "the file exists" : "a new file");
    const std::string f = d.path + (exists ? "/user.json" : "/cache.json");
    if (exists) ASSERT_TRUE(WriteFileAtomic(f, "old", 0644));
    ASSERT_EQ(::symlink(victim.c_str(), (f + ".tmp").c_str()), 0);
    std::string err;
    EXPECT_FALSE(WriteFileAtomic(f, "new", 0666, &err));
    EXPECT_EQ(err.rfind("create " + f + ": ", 0), 0u) << err;
    EXPECT_EQ(Slurp(victim), "keep");
    EXPECT_EQ(ModeOf(victim), 0600u);
    EXPECT_EQ(fs::exists(f), exists);
    if (exists) EXPECT_EQ(Slurp(f), "old");
    // The planted link is left in place.
    EXPECT_TRUE(fs::is_symlink(f + ".tmp"));
  }
}

TEST(GoJSONTest, EscapesAsPeersExpect) {
  EXPECT_EQ(JSONString("a<b>&\"\\\n\x01"), "\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u0001\"");
  EXPECT_EQ(JSONString("温度"), "\"温度\"");
  EXPECT_EQ(JSONString("\xff"), "\"\\ufffd\"");
  EXPECT_EQ(JSONString("\xe2\x80\xa8"), "\"\\u2028\"");
  JSONWriter w;
  // The writer keeps keys in insertion order and places the commas between members and elements
  // itself.
  w.BeginObject().Key("b").Int(1).Key("a").BeginArray().Double(1.5).Bool(true).Null().EndArray().EndObject();
  EXPECT_EQ(w.str(), "{\"b\":1,\"a\":[1.5,true,null]}");
}

TEST(LocalTimeTest, RecordTimeInTheLocalZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  // With TZ set to CST-8 in POSIX form, eight hours ahead of UTC, epoch 0 formats as 08:00. tzset
  // makes the new zone take effect.
  EXPECT_EQ(FormatLocalTime(0), "1970-01-01 08:00:00");
  EXPECT_EQ(FormatLocalTime(1700000000), "2023-11-15 06:13:20");
  EXPECT_EQ(FormatLocalTime(1700000000, "%Y/%m/%d"), "2023/11/15");
  // Restores the previous TZ, or removes it if it was unset, so other tests keep their zone.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// The data files' directory: the first argument resolved like a command.
TEST(DataFileTest, DirectoryFromTheFirstArgument) {
  TempDir tmp;
  const std::string t = tmp.path;
  fs::create_directories(t + "/bin");
  fs::create_directories(t + "/cfg");
  // bin/tool is executable. In cfg, x.db is 0644 and run.db is 0755.
  for (auto [name, mode] : {std::pair{"/bin/tool", 0755}, {"/cfg/x.db", 0644}, {"/cfg/run.db", 0755}}) {
    std::ofstream(t + name) << "x";
    ::chmod((t + name).c_str(), mode);
  }
  // The lookup PATH lists a missing directory first and then bin, so tool is found in the second
  // entry.
  const std::string path = t + "/nothing:" + t + "/bin";
  const struct {
    std::vector<std::string> args;
    std::string dir;
  } cases[] = {
      {{}, ""},
      {{""}, ""},
      {{t + "/cfg/x.db"}, ""},  // 0644: not executable
      {{t + "/cfg/run.db", "IoT"}, t + "/cfg"},
      {{t + "/cfg"}, ""},  // a directory
      {{t + "/cfg/missing.db"}, ""},
      {{"tool"}, t + "/bin"},  // found along PATH
      {{"x.db"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    // An executable first argument, found directly or along the given PATH, yields its directory,
    // and extra arguments are ignored. No arguments, an empty string, a non-executable file, a
    // directory or a missing file all yield an empty string.
    EXPECT_EQ(DataFileDir(c.args, path), c.dir);
  }
  // An empty directory leaves the name alone. Otherwise exactly one slash joins the parts, with no
  // second slash after "/".
  EXPECT_EQ(JoinDataFile("", "alarm.db"), "alarm.db");
  EXPECT_EQ(JoinDataFile("/", "alarm.db"), "/alarm.db");
  EXPECT_EQ(JoinDataFile(t + "/cfg", "alarm.db"), t + "/cfg/alarm.db");
  // This test binary runs without arguments: the working directory.
  EXPECT_EQ(DataFilePath("alarm.db"), "alarm.db");
}

}  // namespace
}  // namespace utils
