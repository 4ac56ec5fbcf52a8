#include "tests/support/redis.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

Redis::Redis() {
  port_ = FreeLoopbackPort();
  std::string err;
  if (!proc_.Start({"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                    "--appendonly", "no", "--dir", dir_.path(), "--requirepass", password_},
                   dir_ / "server.log", &err))
    throw std::runtime_error("redis-server: " + err);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (!proc_.Running()) throw std::runtime_error("redis-server ended:\n" + Log());
    if (CanConnect(port_)) return;
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("redis-server did not come up:\n" + Log());
}

Redis::~Redis() { proc_.Stop(10s); }

std::string Redis::Log() const {
  std::ifstream in(dir_ / "server.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testsupport
