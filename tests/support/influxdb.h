// A private InfluxDB 1.x server (Debian's influxd) for tests, on free loopback
// ports in a temporary folder. With `auth` the HTTP API needs a user: the
// admin User() with Password() is made at start.
#pragma once

#include <string>
#include <vector>

#include "tests/support/privateserver.h"

namespace testsupport {

class InfluxDB : public PrivateServer {
 public:
  // Writes the config file and starts the server; throws std::runtime_error
  // when it does not come up.
  explicit InfluxDB(bool auth = false);
  ~InfluxDB();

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

 private:
  bool auth_;
  int rpc_port_ = 0;
};

}  // namespace testsupport
