// A private Redis server (Debian's redis-server) for tests, on a free loopback
// port, nothing saved, with the password Password().
#pragma once

#include <string>

#include "tests/support/configdb.h"
#include "tests/support/process.h"

namespace testsupport {

class Redis {
 public:
  // Starts the server; throws std::runtime_error when it does not come up.
  Redis();
  ~Redis();
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  int Port() const { return port_; }
  const std::string& Password() const { return password_; }
  std::string Log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::string password_ = "Re;d@s:}pw";
  Process proc_;
};

}  // namespace testsupport
