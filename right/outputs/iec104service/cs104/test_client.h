// A small IEC 104 master on a plain socket for the tests: raw frames, and
// the sequence numbers and test frames a master that keeps its link alive
// looks after.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "right/outputs/iec104service/asdu/test_util.h"
#include "tests/support/loopback.h"

namespace right::outputs::iec104service::cs104::testing {

using asdu::testing::Bytes;

struct Client {
  int fd = -1;
  std::uint16_t ns = 0;  // the next I-frame's send number
  std::uint16_t nr = 0;  // the next I-frame expected from the server
  struct Adopt {};
  Client(Adopt, int socket) : fd(socket) {}
  explicit Client(int port) {
    fd = testsupport::Connect(port);
    if (fd < 0) ADD_FAILURE() << "connect";
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(const Bytes& b) { ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
  // One frame, empty at the time-out or close.
  Bytes Frame(std::chrono::milliseconds t = std::chrono::seconds(5)) {
    Bytes f(2);
    if (!ReadN(f.data(), 2, t)) return {};
    f.resize(2 + f[1]);
    if (!ReadN(f.data() + 2, f[1], t)) return {};
    return f;
  }
  bool ReadN(std::uint8_t* p, std::size_t n, std::chrono::milliseconds t) {
    while (n) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(t.count())) <= 0) return false;
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= r;
    }
    return true;
  }

  // As a live master: the next frame, with the I-frames counted for the
  // acknowledgement and a TESTFR act answered (and passed over).
  Bytes Next(std::chrono::milliseconds t = std::chrono::seconds(5)) {
    for (;;) {
      Bytes f = Frame(t);
      if (f.size() < 6) return f;
      if ((f[2] & 1) == 0) {
        nr = static_cast<std::uint16_t>((((f[2] >> 1) | (f[3] << 7)) + 1) % 32768);
      } else if (f[2] == 0x43) {
        Send({0x68, 4, 0x83, 0, 0, 0});
        continue;
      }
      return f;
    }
  }
  // An S-frame acknowledging every I-frame taken.
  void Ack() {
    Send({0x68, 4, 1, 0, static_cast<std::uint8_t>(nr << 1), static_cast<std::uint8_t>(nr >> 7)});
  }
  // An I-frame carrying `unit`, with the next send number and the
  // acknowledgement of what was taken.
  void SendUnit(const Bytes& unit) {
    Bytes f = {0x68,
               static_cast<std::uint8_t>(unit.size() + 4),
               static_cast<std::uint8_t>(ns << 1),
               static_cast<std::uint8_t>(ns >> 7),
               static_cast<std::uint8_t>(nr << 1),
               static_cast<std::uint8_t>(nr >> 7)};
    f.insert(f.end(), unit.begin(), unit.end());
    ns = static_cast<std::uint16_t>((ns + 1) % 32768);
    Send(f);
  }
  // C_IC_NA_1, activation, station interrogation (qualifier 20).
  void Interrogate(std::uint16_t ca) {
    SendUnit({100, 1, 6, 0, static_cast<std::uint8_t>(ca), static_cast<std::uint8_t>(ca >> 8), 0, 0, 0, 20});
  }

  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace right::outputs::iec104service::cs104::testing
