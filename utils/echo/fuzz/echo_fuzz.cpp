// Drives the echo server through a real socket on 127.0.0.1: the first byte
// picks how the rest is cut into sends and how the client ends (half-close
// and expect every byte back, or a reset in the middle); the server must
// echo exactly and survive either.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/loopback.h"
#include "utils/echo/echo.h"

namespace {

utils::echo::Server& TheServer() {
  static std::unique_ptr<utils::echo::Server> s = [] {
    utils::echo::Options o;
    o.idle = std::chrono::milliseconds(5000);
    std::string err;
    auto srv = utils::echo::Server::Start(o, &err);
    if (!srv) {
      std::fprintf(stderr, "echo server: %s\n", err.c_str());
      std::abort();
    }
    return srv;
  }();
  return *s;
}

int Connect(uint16_t port) {
  const int fd = testsupport::Connect(port);
  if (fd < 0) {
    std::perror("connect");
    std::abort();
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // within the loopback socket buffers: the client sends everything before
  // it reads
  if (size > 65536) size = 65536;
  const uint8_t mode = data[0];
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool reset = mode & 1;
  const size_t chunk = size_t(1) << ((mode >> 1) & 15);  // 1 byte .. 32 KiB

  int fd = Connect(TheServer().Port());
  for (size_t off = 0; off < payload.size(); off += chunk) {
    size_t n = std::min(chunk, payload.size() - off);
    if (::send(fd, payload.data() + off, n, MSG_NOSIGNAL) != ssize_t(n)) std::abort();
  }
  if (reset) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    return 0;
  }
  ::shutdown(fd, SHUT_WR);
  std::string back;
  char buf[8192];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0) {
      std::perror("recv");
      std::abort();
    }
    if (r == 0) break;
    back.append(buf, size_t(r));
  }
  ::close(fd);
  if (back != payload) {
    std::fprintf(stderr, "echoed %zu bytes of %zu, or different ones\n", back.size(), payload.size());
    std::abort();
  }
  return 0;
}
