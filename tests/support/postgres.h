// A private PostgreSQL server for tests, on a free loopback port in a
// temporary folder, run as the system user "postgres" (initdb and the server
// refuse root). Each server gets a cluster of its own, made by initdb in its
// temporary folder and removed with it.
//
// The server has the user User() with the password Password() (which holds
// ";", "@", ":", "}" and a blank), allowed from 127.0.0.1 by password, owner
// of the database "gwtest". The superuser "postgres" works through the
// server's socket only (Exec).
#pragma once

#include <string>

#include "tests/support/privateserver.h"

namespace testsupport {

class PostgreSQL : public PrivateServer {
 public:
  // Makes the data folder and starts the server; throws std::runtime_error
  // when it does not come up.
  PostgreSQL();
  ~PostgreSQL();

  // A libpq connection text for User() on database "gwtest".
  std::string ConnInfo() const;

  // Runs SQL as the superuser on database "gwtest" through psql; false (with
  // psql's output in `out`) when it fails. `out` gets the rows unaligned.
  bool Exec(const std::string& sql, std::string* out = nullptr) const;

  // Fast shutdown (clients are cut off), and a start on the same port and data.
  void Stop();
  void Start();
  // Freezes the server and every backend (SIGSTOP) / lets them go on.
  void Pause();
  void Resume();

 private:
  bool ExecOn(const std::string& db, const std::string& sql, std::string* out = nullptr) const;
};

}  // namespace testsupport
