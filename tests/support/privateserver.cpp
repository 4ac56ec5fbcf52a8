/*
 * Builds shared template data folders once per build tree, and starts server processes and waits
 * until they answer. TemplateDataDir makes concurrent test processes take turns with an exclusive
 * flock on a lock file beside the folder. It builds into a per-process temporary folder and
 * renames that into place only when make succeeded. StartPrivateServer spawns the process, then
 * polls its readiness check until a deadline, and puts the server log in each error.
 */
#include "tests/support/privateserver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

std::string TemplateDataDir(const std::string& name, const std::string& marker, const std::string& what,
                            const std::function<std::string(const std::string& tmp)>& make) {
  const std::string base = std::string(GW_BINARY_DIR) + "/testdata";
  const std::string dir = base + "/" + name;
  fs::create_directories(base);
  int fd = ::open((base + "/" + name + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open the " + what + " template lock");
  ::flock(fd, LOCK_EX);
  std::string err;
  // The marker is checked only after the lock is held, so a process that waited while another made
  // the folder finds it done and skips make.
  if (!fs::exists(dir + "/" + marker)) {
    // The pid suffix keeps the build folders of parallel processes apart; remove_all clears one
    // left by an earlier run with the same pid.
    const std::string tmp = dir + ".tmp" + std::to_string(::getpid());
    fs::remove_all(tmp);
    err = make(tmp);
    if (err.empty()) {
      // A partial folder without the marker may still be there, and a rename onto a non-empty
      // directory fails, so it is removed first.
      fs::remove_all(dir);
      fs::rename(tmp, dir);
    }
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (!err.empty()) throw std::runtime_error(err);
  return dir;
}

void StartPrivateServer(Process& proc, const std::string& what, const std::vector<std::string>& argv,
                        const std::string& log_path, const std::function<bool()>& ready,
                        std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  std::string err;
  if (!proc.Start(argv, log_path, &err)) throw std::runtime_error(what + ": " + err);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Checked before ready, so a server that exits at once is reported with its log instead of
    // being polled until limit.
    if (!proc.Running()) throw std::runtime_error(what + " ended:\n" + ReadFile(log_path));
    if (ready()) return;
    std::this_thread::sleep_for(poll);
  }
  throw std::runtime_error(what + " did not come up:\n" + ReadFile(log_path));
}

}  // namespace testsupport
