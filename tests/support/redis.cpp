#include "tests/support/redis.h"

#include "tests/support/privateserver.h"

namespace testsupport {

using namespace std::chrono_literals;

Redis::Redis() {
  port_ = FreeLoopbackPort();
  StartPrivateServer(
      proc_, "redis-server",
      {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
       "--dir", dir_.path(), "--requirepass", password_},
      dir_ / "server.log", [this] { return CanConnect(port_); }, 30s, 20ms);
}

Redis::~Redis() { proc_.Stop(10s); }

std::string Redis::Log() const { return ReadFile(dir_ / "server.log"); }

}  // namespace testsupport
