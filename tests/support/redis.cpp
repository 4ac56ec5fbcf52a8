/*
 * Runs redis-server on loopback port_, persisting nothing, keeping its data in dir_ and requiring
 * password_.
 */
#include "tests/support/redis.h"

namespace testsupport {

using namespace std::chrono_literals;

Redis::Redis() : PrivateServer("", "Re;d@s:}pw") {
  // The server counts as up once CanConnect(port_) succeeds, checked every 20 ms for up to 30 s.
  StartServer(
      "redis-server",
      {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
       "--dir", dir_.path(), "--requirepass", password_},
      [this] { return CanConnect(port_); }, 30s, 20ms);
}

Redis::~Redis() { proc_.Stop(10s); }

}  // namespace testsupport
