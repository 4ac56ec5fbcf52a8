// Child processes for tests: servers started beside a test (brokers, command
// line clients) and short commands whose output a test reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/loopback.h"  // FreeLoopbackPort, CanConnect: most users of processes want them

namespace testsupport {

// Runs `argv` (argv[0] looked up on PATH) to its end with standard input from
// /dev/null; standard output and error go to `output` when given. Returns the
// exit status, or -1 when the command cannot start, ends by a signal or runs
// past `timeout` (it is then killed).
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs `cmd` through the shell to its end; its standard output (empty when
// it cannot start).
std::string ShellOutput(const std::string& cmd);

// A long-running child. The destructor ends it (SIGCONT, SIGTERM, SIGKILL
// after a grace period) and reaps it, so no test leaves one behind.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts `argv` with standard output and error appended to `log_path`
  // (/dev/null when empty). False with `err` set when it cannot start.
  bool Start(const std::vector<std::string>& argv, const std::string& log_path = "", std::string* err = nullptr);

  pid_t pid() const { return pid_; }
  // True while the child has not ended; reaps it when it has.
  bool Running();
  bool Signal(int sig) const;
  // Waits for the child to end; true with `status` (waitpid form) when it did.
  bool WaitExit(std::chrono::milliseconds timeout, int* status = nullptr);
  // SIGTERM, then SIGKILL when it has not ended within `grace`.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// The whole file as text; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

// Waits until the kernel shows `pid` stopped (after a SIGSTOP); false when
// `limit` runs out first.
bool WaitStopped(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Starts the gateway copied into the folder `app` on its "tervan.db", with
// `app` as working folder (where it looks for its templates and libraries)
// and its output appended to `log_path`.
bool StartGateway(Process& p, const std::filesystem::path& app, const std::string& log_path, std::string* err);

}  // namespace testsupport
