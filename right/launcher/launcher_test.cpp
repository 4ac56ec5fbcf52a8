/*
 * Tests the launcher helpers in the test process itself: CommandParam and OpenDB against files in
 * a temporary working directory, the malloc arena limit in a forked child, the signal descriptions
 * and the banner text. InDir changes the process-wide working directory, so each one must be
 * destroyed before the next is made, as the loop's per-iteration scope does.
 */
#include "right/launcher/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/support/configdb.h"

namespace right::launcher {
namespace {

// Runs in a temporary working directory holding the given files.
class InDir {
 public:
  explicit InDir(const std::vector<std::string>& files) {
    char buf[4096];
    // Falls back to "/" when getcwd fails, so the destructor always has a directory to return to.
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    for (const auto& f : files) {
      // A name ending in '/' makes a directory; any other name makes a config database with a Gw
      // table for OpenDB to open.
      if (f.back() == '/') {
        ::mkdir((dir_ / f).c_str(), 0755);
      } else {
        EXPECT_TRUE(testsupport::BuildConfigDb(dir_ / f, {"CREATE TABLE Gw (id INTEGER, config TEXT)"}));
      }
    }
    EXPECT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  // The chdir result is discarded because a destructor has no way to report it.
  ~InDir() { (void)!::chdir(old_.c_str()); }

 private:
  testsupport::TempDir dir_;
  std::string old_;
};

TEST(CommandLine, ArgumentsTimesExistingFiles) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;
    std::string want_param;
    std::string want_type;
    std::string want_opened;
  } cases[] = {
      {{}, {}, "tervan.db", "IoT Gateway", "./2.4.db"},
      {{}, {"tervan.db"}, "tervan.db", "IoT Gateway", "tervan.db"},
      {{}, {"2.4.db"}, "tervan.db", "IoT Gateway", "./2.4.db"},
      {{"my.db"}, {"my.db", "tervan.db"}, "my.db", "", "my.db"},
      {{"my.db"}, {"tervan.db"}, "tervan.db", "", "tervan.db"},
      {{"my.db"}, {}, "tervan.db", "", "./2.4.db"},
      {{"my.db", "Edge"}, {"my.db"}, "my.db", "Edge", "my.db"},
      {{"my.db", "Edge", "x"}, {"my.db"}, "my.db", "", "my.db"},
      {{"missing.db", "Edge"}, {"2.4.db"}, "tervan.db", "Edge", "./2.4.db"},
      {{"sub/"}, {"sub/"}, "sub/", "", "sub/"},  // any entry counts, even a folder
  };
  // For example, {"my.db"} with only tervan.db present: my.db is missing, so CommandParam gives
  // tervan.db and an empty type (one argument), and OpenDB opens tervan.db because it exists;
  // {"missing.db","Edge"} with only 2.4.db gives tervan.db and "Edge", and OpenDB falls back to
  // ./2.4.db.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " with " + ::testing::PrintToString(c.files));
    InDir in(c.files);
    auto [path, type] = CommandParam(c.args);
    EXPECT_EQ(path, c.want_param);
    EXPECT_EQ(type, c.want_type);
    auto db = OpenDB(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->Path(), c.want_opened);
  }
}

// With no file present, OpenDB falls back to ./2.4.db and still returns a handle; only the first
// query fails.
TEST(OpenDB, MissingFileGivesAHandleWhoseQueriesFail) {
  InDir in({});
  auto db = OpenDB("tervan.db");
  ASSERT_TRUE(db);
  utils::sqldb::Rows rows;
  std::string err;
  EXPECT_FALSE(db->Query("SELECT config FROM Gw", rows, &err));
  EXPECT_FALSE(err.empty());
  // Opening read-only created nothing.
  EXPECT_NE(::access("2.4.db", F_OK), 0);
  CloseDB(db);
  // CloseDB also accepts a null handle.
  CloseDB(nullptr);
}

// The arenas malloc_info reports ("<heap nr=...>" elements).
int MallocHeaps() {
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream collects malloc_info's XML in a growing buffer; -1 means that buffer could not
  // be made.
  FILE* f = ::open_memstream(&buf, &len);
  if (f == nullptr) return -1;
  ::malloc_info(0, f);
  std::fclose(f);
  int n = 0;
  // Advancing one character past each match counts every "<heap nr=" occurrence exactly once.
  for (const char* p = buf; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
  std::free(buf);
  return n;
}

// Eight threads allocating at the same time share the limited arena(s) (glibc
// would give most of them one of their own). Checked in a child process that
// starts with the main arena only.
TEST(MallocArenas, ThreadsShareTheLimitedArenas) {
  // Forked so the child starts with the main arena only, and the limit set there leaves the test
  // process untouched.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("MALLOC_ARENA_MAX");
    LimitMallocArenas();
    std::barrier sync(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&sync] {
        std::vector<void*> held;
        sync.arrive_and_wait();  // all at once, so each would need an arena
        for (int k = 0; k < 64; ++k) held.push_back(std::malloc(4096));
        // The second barrier keeps every block held until all threads have allocated, so no thread
        // reuses memory another has already freed.
        sync.arrive_and_wait();
        for (void* p : held) std::free(p);
      });
    }
    for (auto& t : threads) t.join();
    ::_exit(MallocHeaps());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The exit status is the heap count: at least the main arena and at most kMallocArenas, which is
  // 1, so all eight threads shared one arena.
  EXPECT_GE(WEXITSTATUS(status), 1);
  EXPECT_LE(WEXITSTATUS(status), kMallocArenas);
}

TEST(Signals, Descriptions) {
  EXPECT_EQ(SignalDescription(SIGHUP), "hangup");
  EXPECT_EQ(SignalDescription(SIGINT), "interrupt");
  EXPECT_EQ(SignalDescription(SIGQUIT), "quit");
  EXPECT_EQ(SignalDescription(SIGABRT), "aborted");
  EXPECT_EQ(SignalDescription(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalDescription(SIGPIPE), "broken pipe");
  EXPECT_EQ(SignalDescription(SIGTERM), "terminated");
}

TEST(Banner, VersionAndBuildTime) {
  ::testing::internal::CaptureStdout();
  PrintBanner();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "GateWay version: [v2.4.0] , build time: [" + BUILD_TIME() + "]\n");
  // For days below ten, the day's first character is a blank, which [ 1-3] allows.
  EXPECT_THAT(BUILD_TIME(),
              ::testing::MatchesRegex("[A-Z][a-z][a-z] [ 1-3][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

}  // namespace
}  // namespace right::launcher
