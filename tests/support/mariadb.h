// A private MariaDB server for tests, on a free loopback port in a temporary
// folder. The system tables are made once per build tree (a template data
// folder under the build's testdata/, guarded by a file lock) and copied for
// each server, so a server is up in about two seconds.
//
// The server has the user User() with the password Password() (which holds
// ";", "@", ":" and "}"), allowed from 127.0.0.1 with every privilege, and the
// database "gwtest".
#pragma once

#include <string>

#include "tests/support/privateserver.h"

namespace testsupport {

class MariaDB : public PrivateServer {
 public:
  // Makes the data folder and starts the server; throws std::runtime_error
  // when it does not come up.
  MariaDB();
  ~MariaDB();

  // Runs SQL as root through the command line client; false (with the
  // client's output in `out`) when it fails.
  bool Exec(const std::string& sql, std::string* out = nullptr) const;

  // Ends the server at once (SIGKILL), as a crash would.
  void Kill();
  // Starts it again on the same port and data; throws when it does not come up.
  void Start();
  // Freezes the server (SIGSTOP) / lets it go on (SIGCONT).
  void Pause();
  void Resume();
};

}  // namespace testsupport
