// Plain-socket peers on 127.0.0.1 for tests and benchmarks: a listening socket
// at a free port, accepting and dialling with a time limit, reading and
// writing whole buffers; and the small waits tests poll with.
//
//   int port;
//   int l = testsupport::Listen(&port);
//   ... the code under test dials 127.0.0.1:port ...
//   int c = testsupport::AcceptWithin(l, 10s);
//   EXPECT_EQ(testsupport::ReadFor(c, 6, 5s), "GW-REG");
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/timescale.h"

namespace testsupport {

// A TCP socket listening on `address` (host order; 127.0.0.1 by default) at
// `*port`, or at a free port when it is 0; `*port` is then the port taken.
// SO_REUSEADDR and close-on-exec are set. -1 when it cannot listen.
int Listen(int* port, int backlog = 4, in_addr_t address = INADDR_LOOPBACK);

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's choice).
int FreeLoopbackPort();

// True once a TCP connection to 127.0.0.1:`port` is accepted.
bool CanConnect(int port);

// Accepts one connection within `limit`; -1 when none comes.
int AcceptWithin(int listen_fd, std::chrono::milliseconds limit);

// A TCP connection to 127.0.0.1:`port`; -1 when it cannot connect.
int Connect(int port);

// Reads until `want` bytes came, the peer closed or `limit` passed.
std::string ReadFor(int fd, std::size_t want, std::chrono::milliseconds limit);

// Reads / writes exactly `n` bytes, blocking; false on an error or close.
bool ReadFull(int fd, void* p, std::size_t n);
bool WriteFull(int fd, const void* p, std::size_t n);

// A port on 127.0.0.1 that takes no connection: a listener never accept()ed
// whose queue is full, so the kernel drops every further SYN and a client
// waits out its connect time-out, as with a host that went silent. Close()
// ends the fault: the port then refuses at once.
class NeverAccepting {
 public:
  NeverAccepting();
  ~NeverAccepting() { Close(); }
  NeverAccepting(const NeverAccepting&) = delete;
  NeverAccepting& operator=(const NeverAccepting&) = delete;
  int Port() const { return port_; }
  // True when a connect does not complete within `limit`.
  bool Silent(std::chrono::milliseconds limit) const;
  void Close();

 private:
  int listen_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// The threads of this process now.
std::size_t ThreadCount();

// Polls `pred` until it holds; false when `limit` (kTimeScale times as long
// in a sanitizer build) runs out first.
template <class P>
bool WaitFor(P pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + Scaled(limit);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
