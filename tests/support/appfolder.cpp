/*
 * Copies the built gateway and its "lib/platform.so" into "app/" under a fresh temporary directory
 * and runs it there as one child process at a time, with standard output sent to a file. pid_ is
 * the shared state: Start sets it from fork, Signal and Running use it only while it is positive,
 * and Wait and Kill set it back to -1 once the child is reaped. WaitForFileText polls that output
 * file until a text appears.
 */
#include "tests/support/appfolder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/timescale.h"

namespace testsupport {

namespace fs = std::filesystem;

// The deadline is fixed once from Scaled(limit); each pass reads the whole file before it checks
// the deadline, so even a zero limit reads once. Between passes it sleeps 50 ms.
bool WaitForFileText(const fs::path& p, const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + Scaled(limit);
  for (;;) {
    if (ReadFile(p).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

// Copies `from` to a new file `to` (its mode kept). std::filesystem::copy_file
// opens the new file without O_CLOEXEC: a child started by another thread
// meanwhile (a broker, a subscriber, another gateway) would keep it open for
// writing for its whole life, and the program copied could then not be run
// (ETXTBSY).
void CopyFile(const fs::path& from, const fs::path& to) {
  // The source gets O_CLOEXEC as well, so a child forked meanwhile does not inherit it either.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw fs::filesystem_error("cannot open", from, std::error_code(errno, std::generic_category()));
  struct stat st {};
  ::fstat(in, &st);
  // O_EXCL makes the copy fail with EEXIST when `to` already exists, e.g. AddLibrary twice with
  // one name. The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits of st_mode.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    // errno is saved first because close may overwrite it before the exception is built.
    const int e = errno;
    ::close(in);
    throw fs::filesystem_error("cannot create", to, std::error_code(e, std::generic_category()));
  }
  // Short writes are resumed from where they stopped and EINTR is retried; a write of zero bytes
  // counts as a failure.
  auto write_all = [out](const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(out, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  char buf[1 << 16];
  // read returns 0 at end of file, which ends the loop; an interrupted read is retried.
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || !write_all(buf, static_cast<size_t>(n))) {
      const int e = errno;
      ::close(in);
      ::close(out);
      throw fs::filesystem_error("cannot copy", from, to, std::error_code(e, std::generic_category()));
    }
  }
  ::close(in);
  ::close(out);
}

}  // namespace

AppFolder::AppFolder() : AppFolder(fs::path(GW_APP_DIR) / "gateway") {}

// root_ reads tmp_.path(), which works because tmp_ is declared before root_ and so is already
// built.
AppFolder::AppFolder(const fs::path& program) : root_(tmp_.path()), dir_(root_ / "app"), out_(root_ / "stdout.txt") {
  fs::create_directories(dir_ / "lib");
  // The program is always named "gateway" in the folder, whatever its own file is called.
  CopyFile(program, dir_ / "gateway");
  CopyFile(program.parent_path() / "lib" / "platform.so", dir_ / "lib" / "platform.so");
}

// The body runs before the members are destroyed, so the child is killed before tmp_ removes the
// folder it runs in.
AppFolder::~AppFolder() { Kill(); }

// The schema always comes first, so `sql` only needs the rows and any extra tables.
bool AppFolder::WriteConfig(const std::vector<std::string>& sql, std::string* err) {
  std::vector<std::string> texts{SchemaSQL()};
  texts.insert(texts.end(), sql.begin(), sql.end());
  return BuildConfigDb((dir_ / "tervan.db").string(), texts, err);
}

void AppFolder::WriteFile(const std::string& relative, const std::string& text) {
  fs::path p = dir_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void AppFolder::AddLibrary(const fs::path& from, const std::string& name) { CopyFile(from, dir_ / "lib" / name); }

std::vector<std::pair<std::string, std::string>> AppFolder::Variables(const Run& run) const {
  std::vector<std::pair<std::string, std::string>> out = run.env;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers intercept dlopen and so hide the program's RUNPATH.
  out.emplace_back("LD_LIBRARY_PATH", (dir_ / "lib").string());
#endif
  return out;
}

// With a wrapper, argv is the wrapper's words, then the full program path, then args; e.g.
// {"unshare","-m"} gives "unshare -m <root>/app/gateway ...".
bool AppFolder::Start(const Run& run) {
  if (pid_ > 0 && Running()) return false;
  const auto variables = Variables(run);
  const std::string program = (dir_ / run.program).string();
  const std::string cwd = (run.cwd.empty() ? root_ : run.cwd).string();
  const std::string out = out_.string();
  std::vector<char*> argv;
  for (const auto& w : run.wrapper) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // O_TRUNC clears the previous run's output. O_CLOEXEC only closes this descriptor at exec; the
  // copies dup2 makes carry no such flag and stay open as stdout and stderr.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fd, STDOUT_FILENO);
    if (run.withStderr) ::dup2(fd, STDERR_FILENO);
    for (const auto& [k, v] : variables) ::setenv(k.c_str(), v.c_str(), 1);
    // The codes 120 (chdir failed) and 121 (exec failed) show up in the wait status; Start has
    // already returned true in the parent.
    if (::chdir(cwd.c_str()) != 0) _exit(120);
    // Without a wrapper the path is run as given; with one, execvp looks argv[0] up in PATH.
    if (run.wrapper.empty()) {
      ::execv(program.c_str(), argv.data());
    } else {
      ::execvp(argv[0], argv.data());
    }
    _exit(121);
  }
  ::close(fd);
  // A failed fork leaves pid_ at -1, so the later calls do nothing.
  return pid_ > 0;
}

// The check keeps kill away from a pid of 0 or -1, which would reach a whole process group or
// every process.
bool AppFolder::Signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

bool AppFolder::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // waitpid with WNOHANG returns 0 only while the child has not changed state.
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

// This limit is used as given, not scaled. It polls every 20 ms, and a waitpid error returns -1
// just as a timeout does.
int AppFolder::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The blocking waitpid after SIGKILL reaps the child, so no zombie is left.
void AppFolder::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace testsupport
