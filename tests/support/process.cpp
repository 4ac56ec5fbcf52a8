/*
 * Spawns and supervises child processes for tests. RunCommand runs a command to its end under a
 * deadline and collects standard output and error through one pipe. Process holds one long-lived
 * child; pid_ is -1 when there is none, and Running, WaitExit and Stop reap through waitpid,
 * keeping the status in status_. Helpers read files, shell output and /proc state, and start the
 * gateway from its own folder.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// posix_spawnp needs a null-terminated char* array; the pointers borrow the strings of argv, so
// argv must outlive the result.
std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Waits for `pid` until `deadline`; true with `status` when it ended.
bool WaitPidUntil(pid_t pid, Clock::time_point deadline, int* status) {
  // Polls with WNOHANG every 5 ms instead of blocking, so the deadline can be kept.
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      *status = st;
      return true;
    }
    // Any error but EINTR, such as ECHILD for a child already reaped, counts as ended, with status
    // -1.
    if (r < 0 && errno != EINTR) {
      *status = -1;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int RunCommand(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds timeout) {
  if (argv.empty()) return -1;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copies on descriptors 1 and 2,
  // which lose the flag, reach it.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  auto args = ArgvPointers(argv);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end, or read would never see end of file after the child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    if (output) *output = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
    return -1;
  }
  std::string out;
  auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    // Recomputed each pass so poll never waits past the deadline; with 30 s allowed and 29.9 s
    // spent, poll waits at most 100 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // n == 0 is poll timing out; the next pass then finds left <= 0 and records the time-out.
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes is end of file: every holder of the write end, including children of the
    // command, has closed it.
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  if (timed_out) {
    kill(pid, SIGKILL);
    WaitPidUntil(pid, Clock::now() + std::chrono::seconds(10), &status);
    if (output) *output = out + "\n(killed after time-out)";
    return -1;
  }
  // After end of file the child gets up to 5 s beyond the deadline to exit; one that stays is
  // killed and reported as -1.
  if (!WaitPidUntil(pid, deadline + std::chrono::seconds(5), &status)) {
    kill(pid, SIGKILL);
    WaitPidUntil(pid, Clock::now() + std::chrono::seconds(10), &status);
    status = -1;
  }
  if (output) *output = out;
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

Process::~Process() {
  if (pid_ > 0) Stop(std::chrono::seconds(3));
}

bool Process::Start(const std::vector<std::string>& argv, const std::string& log_path, std::string* err) {
  // A live child is never replaced, since pid_ would then lose track of it.
  if (pid_ > 0 || argv.empty()) {
    if (err) *err = "already started or no command";
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const char* out = log_path.empty() ? "/dev/null" : log_path.c_str();
  // O_APPEND lets a restart add to the same log instead of overwriting it.
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  auto args = ArgvPointers(argv);
  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    if (err) *err = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
    return false;
  }
  return true;
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  // ECHILD means there is nothing left to reap, so it is treated as an exit; pid_ becomes -1 and
  // later calls return at once.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    status_ = st;
    pid_ = -1;
    return false;
  }
  return true;
}

bool Process::Signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }

bool Process::WaitExit(std::chrono::milliseconds timeout, int* status) {
  // An already reaped child reports the status stored when it was reaped.
  if (pid_ <= 0) {
    if (status) *status = status_;
    return true;
  }
  int st = 0;
  if (!WaitPidUntil(pid_, Clock::now() + timeout, &st)) return false;
  status_ = st;
  pid_ = -1;
  if (status) *status = st;
  return true;
}

void Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);  // a stopped child cannot act on SIGTERM
  kill(pid_, SIGTERM);
  if (WaitExit(grace)) return;
  kill(pid_, SIGKILL);
  WaitExit(std::chrono::seconds(10));
}

std::string ShellOutput(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitStopped(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold ")" or blanks, so the state letter is found
    // after the last ")"; "T" is stopped by a signal, "t" stopped under a tracer.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'T' || stat[close + 2] == 't'))
      return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool StartGateway(Process& p, const std::filesystem::path& app, const std::string& log_path, std::string* err) {
  const auto cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process; it is changed only around the spawn, so the
  // child inherits app, and the caller's folder is restored even when Start fails.
  std::filesystem::current_path(app);
  const bool ok = p.Start({(app / "gateway").string(), (app / "tervan.db").string()}, log_path, err);
  std::filesystem::current_path(cwd);
  return ok;
}

}  // namespace testsupport
