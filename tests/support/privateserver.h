// What the private servers for tests (MariaDB, PostgreSQL, Redis, InfluxDB)
// share: a temporary folder, a free loopback port, a user and password, the
// server process with its log; a data folder made once per build tree and
// copied for each server (for servers that run as this user: the build tree
// may lie where no other user can enter), and a start that waits until the
// server answers.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/configdb.h"
#include "tests/support/process.h"

namespace testsupport {

// The template data folder `name` under the build tree's testdata/: made by
// `make` (into the folder it is given; it returns an error text, empty when it
// made the folder) when `marker` is not inside it yet, under a file lock so
// that parallel tests make it once. Throws std::runtime_error (`what` names
// the server) when it cannot be made.
std::string TemplateDataDir(const std::string& name, const std::string& marker, const std::string& what,
                            const std::function<std::string(const std::string& tmp)>& make);

// Starts `argv` in `proc` with its output appended to `log_path`, then polls
// `ready` every `poll` until it holds. Throws std::runtime_error ("`what`: ...",
// "`what` ended:" or "`what` did not come up:" with the log) when the server
// cannot start, ends first or is not ready within `limit`.
void StartPrivateServer(Process& proc, const std::string& what, const std::vector<std::string>& argv,
                        const std::string& log_path, const std::function<bool()>& ready,
                        std::chrono::milliseconds limit = std::chrono::seconds(120),
                        std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// The base of each private server: its folder, port, user (empty for a server
// without user names) and password, and its process, which logs to
// "server.log" in the folder.
class PrivateServer {
 public:
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  bool Running() { return proc_.Running(); }
  // The server's log so far (for failure messages).
  std::string Log() const { return ReadFile(dir_ / "server.log"); }

 protected:
  PrivateServer(std::string user, std::string password)
      : port_(FreeLoopbackPort()), user_(std::move(user)), password_(std::move(password)) {}
  ~PrivateServer() = default;

  // StartPrivateServer with this server's process and log.
  void StartServer(const std::string& what, const std::vector<std::string>& argv, const std::function<bool()>& ready,
                   std::chrono::milliseconds limit = std::chrono::seconds(120),
                   std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
    StartPrivateServer(proc_, what, argv, dir_ / "server.log", ready, limit, poll);
  }

  TempDir dir_;
  int port_;
  std::string user_;
  std::string password_;
  Process proc_;
};

}  // namespace testsupport
