// A TCP echo server on the runtime's loop: the pattern for the socket servers
// of the gateway. One acceptor, one strand per connection (its reads, writes
// and idle timer run in order, never at once), no thread per connection: the
// process's thread count is the same with one connection or thousands.
//
// Each connection echoes what it reads. It is closed when the peer sends
// nothing for the idle time (a write that stays blocked that long counts as
// idle too), when the peer resets it, or after the peer half-closes and
// everything read before was echoed (the server then half-closes as well).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace utils::echo {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port (see Server::Port)
  std::chrono::milliseconds idle{30000};
  // Connections beyond this many are accepted and closed at once.
  size_t max_connections = 1024;
};

class Server {
 public:
  // Listens at once; null with the reason in `err` when the address cannot
  // be bound.
  static std::unique_ptr<Server> Start(const Options& opt, std::string* err = nullptr);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  // Connections open now.
  size_t Connections() const;
  // Stops accepting, closes every connection and waits until their handlers
  // are done. Never call it from a handler on the loop.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace utils::echo
