// A private Redis server (Debian's redis-server) for tests, on a free loopback
// port, nothing saved, with the password Password().
#pragma once

#include <string>

#include "tests/support/privateserver.h"

namespace testsupport {

class Redis : public PrivateServer {
 public:
  // Starts the server; throws std::runtime_error when it does not come up.
  Redis();
  ~Redis();
};

}  // namespace testsupport
