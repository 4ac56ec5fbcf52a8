// A private InfluxDB 1.x server (Debian's influxd) for tests, on free loopback
// ports in a temporary folder. With `auth` the HTTP API needs a user: the
// admin User() with Password() is made at start.
#pragma once

#include <string>
#include <vector>

#include "tests/support/configdb.h"
#include "tests/support/process.h"

namespace testsupport {

class InfluxDB {
 public:
  // Writes the config file and starts the server; throws std::runtime_error
  // when it does not come up.
  explicit InfluxDB(bool auth = false);
  ~InfluxDB();
  InfluxDB(const InfluxDB&) = delete;
  InfluxDB& operator=(const InfluxDB&) = delete;

  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }

  // Runs an InfluxQL statement through "/query" (as the admin with auth);
  // the JSON answer, or "" when the request failed.
  std::string Query(const std::string& q, const std::string& db = "") const;
  // The rows of `SELECT * FROM <measurement>` in `db`: each row's columns
  // joined by "|", in the server's column order; the column names first.
  std::vector<std::string> Rows(const std::string& db, const std::string& measurement) const;

  void Stop();
  void Start();
  // Freezes the server (SIGSTOP) / lets it go on (SIGCONT).
  void Pause();
  void Resume();
  std::string Log() const;

 private:
  TempDir dir_;
  bool auth_;
  int port_ = 0;
  int rpc_port_ = 0;
  std::string user_ = "gwadmin";
  std::string password_ = "In;fl@x:}pw";
  Process proc_;
};

}  // namespace testsupport
