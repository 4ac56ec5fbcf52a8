// Every benchmark program the README names, run once with its smallest
// arguments, several at a time: each ends with status 0, prints its figures
// and leaves no process behind. The figures themselves are not judged.
//
// Each benchmark runs in a process group of its own, in a folder of its own.
// This process is the subreaper of everything the benchmarks start, so a
// server a benchmark leaves running comes back here as a child even when it
// left the group: it fails the row, or the test at its end, and is killed.
//
// The KNX routing benchmark needs root, knxd and network namespaces; without
// them its row is skipped, unless GW_REQUIRE_NETNS=1 (the test command sets
// it) makes that a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/configdb.h"
#include "tests/support/process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Row {
  Row(std::string name, std::vector<std::string> argv, std::string figure, std::vector<std::string> env = {},
      bool netns = false)
      : name(std::move(name)), argv(std::move(argv)), figure(std::move(figure)), env(std::move(env)), netns(netns) {}
  std::string name;
  std::vector<std::string> argv;  // argv[0] looked up on PATH
  std::string figure;             // a regular expression the output must hold
  std::vector<std::string> env;   // NAME=value added to the environment
  bool netns;                     // needs root, knxd and network namespaces
};

// The longest first, so that the others run beside them.
std::vector<Row> Rows() {
  const std::string build = GW_BINARY_DIR, source = GW_SOURCE_DIR;
  return {
      {"knx_routing",
       {BENCH_BENCH_KNX_ROUTING, "0.1", "1000"},
       R"(1000/s offered: \d+ sent in [\d.]+ s, \d+ records)",
       {},
       true},
      {"isolation", {BENCH_ISOLATION_BENCH, "base", "15"}, R"(\| base \| \d+ / \d+ \|)"},
      {"rdb_sql", {BENCH_RDB_SQL_BENCH, "1", "1"}, R"(threads of the process: \d+ before)"},
      {"iec104link",
       {"bash", source + "/bench/iec104link/run.sh", build, "0.1", "1"},
       R"(confirmations/s min \d+ median \d+)"},
      {"footprint",
       {"bash", source + "/bench/footprint/footprint.sh", "1"},
       R"(footprint: \d+ tags, after 1s: RSS \d+ kB)",
       {"GW_BUILD=" + build}},
      {"fullpath_throughput", {BENCH_FULLPATH_THROUGHPUT, "1", "1", "0", "100"}, R"(arrived +\d+ tag values)"},
      {"e2e_latency", {BENCH_E2E_LATENCY, "1", "60"}, R"(min [\d.]+ ms  p50 [\d.]+ ms)"},
      {"velkarine_decode", {BENCH_VELKARINE_DECODE_RATIO, "0.1"}, R"(\| 125 \| 115200 \| \d+ \| \d+ \| [\d.]+ % \|)"},
      {"rdb_tsdb", {BENCH_RDB_TSDB_BENCH, "1", "1"}, R"(threads \(the stand-in's own left out\): before \d+)"},
      {"iec104footprint", {BENCH_IEC104_FOOTPRINT, "1", "1", "2", "1"}, R"(RSS over baseline kB: min -?\d+)"},
      {"iec104flood", {BENCH_IEC104_FLOOD, "1", "5"}, R"(\| \d+ / \d+ / \d+ \| [\d.]+ \| )"},
      {"alarm", {BENCH_ALARM_BENCH}, R"(\(b\) store: 1000 rows queued in [\d.]+ ms)"},
      {"systemStatus", {BENCH_SYSTEM_STATUS_BENCH}, R"(a Good cached tag found last\): [\d.]+ us per batch)"},
      {"iec104asdu", {BENCH_IEC104ASDU_BENCH, "--benchmark_min_time=0.01"}, R"(BM_DecodeRead_M_ME_TF_1_16 +[\d.]+ ns)"},
  };
}

// A row's bound: the slowest row takes about 35 s alone.
constexpr auto kRowLimit = 150s;
// How long what a row started may take to end after the row has.
constexpr auto kGrace = 3s;

struct Proc {
  pid_t pid, ppid, pgid;
  char state;
  std::string cmd;
};

std::vector<Proc> Processes() {
  std::vector<Proc> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testsupport::ReadFile(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    Proc p{static_cast<pid_t>(std::stoi(name)), 0, 0, '?', ""};
    std::istringstream rest(stat.substr(close + 2));
    rest >> p.state >> p.ppid >> p.pgid;
    p.cmd = testsupport::ReadFile(e.path() / "cmdline");
    std::replace(p.cmd.begin(), p.cmd.end(), '\0', ' ');
    if (p.cmd.empty()) p.cmd = "(" + stat.substr(stat.find('(') + 1, close - stat.find('(') - 1) + ")";
    out.push_back(std::move(p));
  }
  return out;
}

// The processes `match` selects, after reaping the ended children of this
// process among them; waits up to `grace` for them to end.
template <class Match>
std::vector<Proc> Remaining(Match match, std::chrono::milliseconds grace) {
  const auto end = Clock::now() + grace;
  for (;;) {
    std::vector<Proc> left;
    for (const auto& p : Processes()) {
      if (!match(p)) continue;
      if (p.state == 'Z' && p.ppid == ::getpid()) {
        ::waitpid(p.pid, nullptr, WNOHANG);
        continue;
      }
      if (p.state != 'Z') left.push_back(p);
    }
    if (left.empty() || Clock::now() >= end) return left;
    std::this_thread::sleep_for(50ms);
  }
}

// Kills what a row left (its own process group first) and reaps it.
void KillLeft(const std::vector<Proc>& left) {
  for (const auto& p : left) ::kill(p.pid, SIGKILL);
  for (const auto& p : left)
    if (p.ppid == ::getpid()) ::waitpid(p.pid, nullptr, 0);
}

std::string Describe(const std::vector<Proc>& left) {
  std::string out;
  for (const auto& p : left) out += "\n  " + std::to_string(p.pid) + " " + p.cmd;
  return out;
}

std::string Tail(const std::string& text, size_t lines = 40) {
  size_t at = text.size();
  for (size_t n = 0; at > 0; --at)
    if (text[at - 1] == '\n' && ++n > lines) break;
  return text.substr(at);
}

struct Running {
  const Row* row = nullptr;
  std::unique_ptr<testsupport::TempDir> dir;
  pid_t pid = -1;
  Clock::time_point started;
};

// Starts the row in `r.dir` (its working folder, where its output goes), in
// a process group of its own; false with `err` when it cannot start.
bool Start(Running& r, std::string* err) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), r.row->env.begin(), r.row->env.end());
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = r.row->argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string out = *r.dir / "output.txt";

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, r.dir->path().c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  const int rc = posix_spawnp(&r.pid, argv[0], &fa, &at, argv.data(), envp.data());
  posix_spawnattr_destroy(&at);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    *err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  r.started = Clock::now();
  return true;
}

// Why the row cannot run on this machine; empty when it can.
std::string Unavailable(const Row& row) {
  if (!row.netns) return "";
  if (::geteuid() != 0) return "network namespaces need root";
  if (testsupport::RunCommand({"sh", "-c", "command -v knxd && command -v ip"}) != 0)
    return "knxd or ip is not installed";
  return "";
}

bool NetnsRequired() {
  const char* v = std::getenv("GW_REQUIRE_NETNS");
  return v && std::string(v) == "1";
}

// The row has ended with `status`: its exit, its figures, and nothing of it
// left in its process group.
void Judge(const Running& r, int status, Clock::duration took) {
  const Row& row = *r.row;
  const std::string output = testsupport::ReadFile(*r.dir / "output.txt");
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char line[128];
  std::snprintf(line, sizeof line, "%-20s %5.1f s  exit %d", row.name.c_str(),
                std::chrono::duration<double>(took).count(), code);
  std::printf("%s\n", line);
  std::fflush(stdout);
  EXPECT_EQ(code, 0) << line << "; its output:\n" << Tail(output);
  EXPECT_TRUE(std::regex_search(output, std::regex(row.figure)))
      << row.name << " printed no figure like /" << row.figure << "/; its output:\n"
      << Tail(output);
  const pid_t group = r.pid;
  const auto left = Remaining([&](const Proc& p) { return p.pgid == group; }, kGrace);
  EXPECT_TRUE(left.empty()) << row.name << " left processes running:" << Describe(left);
  KillLeft(left);
}

TEST(BenchSmoke, EveryBenchmarkRunsOnceWithItsSmallestArguments) {
  // Orphans of the benchmarks' processes become children of this one.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto rows = Rows();
  std::vector<std::string> skipped;
  std::vector<const Row*> waiting;
  for (const auto& row : rows) {
    const std::string why = Unavailable(row);
    if (why.empty()) {
      waiting.push_back(&row);
    } else if (NetnsRequired()) {
      ADD_FAILURE() << row.name << ": " << why << " (GW_REQUIRE_NETNS=1)";
    } else {
      skipped.push_back(row.name + ": " + why);
    }
  }
  std::reverse(waiting.begin(), waiting.end());  // taken from the back
  const size_t slots = std::max(2u, std::thread::hardware_concurrency());
  std::vector<Running> running;
  while (!waiting.empty() || !running.empty()) {
    while (!waiting.empty() && running.size() < slots) {
      Running r;
      r.row = waiting.back();
      r.dir = std::make_unique<testsupport::TempDir>();
      waiting.pop_back();
      std::string err;
      if (Start(r, &err))
        running.push_back(std::move(r));
      else
        ADD_FAILURE() << r.row->name << ": " << err;
    }
    std::this_thread::sleep_for(50ms);
    for (auto it = running.begin(); it != running.end();) {
      int status = 0;
      const auto took = Clock::now() - it->started;
      if (::waitpid(it->pid, &status, WNOHANG) == it->pid) {
        Judge(*it, status, took);
        it = running.erase(it);
      } else if (took > kRowLimit) {
        ::kill(-it->pid, SIGKILL);
        ::waitpid(it->pid, &status, 0);
        ADD_FAILURE() << it->row->name << " ran for more than " << kRowLimit.count() << " s; its output:\n"
                      << Tail(testsupport::ReadFile(*it->dir / "output.txt"));
        KillLeft(Remaining([g = it->pid](const Proc& p) { return p.pgid == g; }, 0ms));
        it = running.erase(it);
      } else {
        ++it;
      }
    }
  }
  // What left its row's process group and outlived its parent came here.
  const auto left = Remaining([](const Proc& p) { return p.ppid == ::getpid(); }, kGrace);
  EXPECT_TRUE(left.empty()) << "the benchmarks left processes running:" << Describe(left);
  KillLeft(left);
  if (!skipped.empty() && !HasFailure()) {
    std::string why;
    for (const auto& s : skipped) why += (why.empty() ? "" : "; ") + s;
    GTEST_SKIP() << "not run: " << why;
  }
}

}  // namespace
