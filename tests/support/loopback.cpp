/*
 * Thin wrappers over IPv4 TCP sockets on loopback that return raw descriptors, or -1 on failure,
 * and leave closing to the caller. Address builds each sockaddr from host-order values. Listen and
 * FreeLoopbackPort let the kernel pick a port when given 0 and read it back with getsockname.
 * AcceptWithin and ReadFor bound their waits with poll, while ReadFull and WriteFull block until
 * every byte has moved. NeverAccepting fills a zero-backlog listener with non-blocking connects
 * that are never accepted.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace testsupport {

namespace {

sockaddr_in Address(in_addr_t address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Both values are converted from host order, so callers pass INADDR_LOOPBACK and plain port
  // numbers.
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

int Listen(int* port, int backlog, in_addr_t address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Address(address, *port);
  socklen_t len = sizeof a;
  // getsockname reads back the port the kernel chose when *port was 0. Any failing step closes fd
  // before returning -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Address(INADDR_LOOPBACK, 0);
  socklen_t len = sizeof a;
  // Stays -1 when bind or getsockname fails.
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool CanConnect(int port) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int AcceptWithin(int listen_fd, std::chrono::milliseconds limit) {
  pollfd p{listen_fd, POLLIN, 0};
  // Returns -1 on a timeout (poll returns 0) or a poll error.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
  // The accepted descriptor gets close-on-exec as well; accept4 can still fail and return -1.
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Address(INADDR_LOOPBACK, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ReadFor(int fd, std::size_t want, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  // The deadline is checked only between 50 ms polls, so the call can overrun `limit` by about one
  // poll. Each recv takes up to 4096 bytes, so the result can exceed `want`: with want 6 and a
  // 10-byte segment, all 10 bytes come back.
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means the peer closed and a negative value is an error; either way the bytes read so far
    // are returned.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool ReadFull(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    // recv may return fewer bytes than asked for, so the loop advances past each partial read.
    const ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const void* p, std::size_t n) {
  const auto* c = static_cast<const char*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer fail here rather than raise SIGPIPE in the test
    // process.
    const ssize_t r = ::send(fd, c, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  // Each entry under /proc/self/task is one thread of this process.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

namespace {
// A connect that is not waited for.
int DialNoWait(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Non-blocking, so connect returns at once with the handshake still pending; its result is
  // ignored.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}
}  // namespace

NeverAccepting::NeverAccepting() {
  // Backlog 0 gives the smallest accept queue, and the three fillers that are never accepted are
  // there to occupy it.
  listen_ = Listen(&port_, 0);
  for (int i = 0; i < 3; ++i) fillers_.push_back(DialNoWait(port_));
}

bool NeverAccepting::Silent(std::chrono::milliseconds limit) const {
  const int fd = DialNoWait(port_);
  pollfd p{fd, POLLOUT, 0};
  // poll returns 0 only when the handshake neither completes nor fails within `limit`. A refused
  // connect also signals POLLOUT, so a closed port counts as not silent.
  const bool silent = ::poll(&p, 1, static_cast<int>(limit.count())) == 0;
  ::close(fd);
  return silent;
}

void NeverAccepting::Close() {
  // Clears fillers_ and resets listen_, so repeated calls, including the destructor's, close
  // nothing twice.
  for (int fd : fillers_) ::close(fd);
  fillers_.clear();
  if (listen_ >= 0) ::close(listen_);
  listen_ = -1;
}

}  // namespace testsupport
