/*
 * Builds the demo's Modbus RTU frames and the raw pseudo-terminal line they travel on. WithCrc
 * closes each frame with Crc, DemoRequest is a fixed read, and DemoReply packs step n into ten
 * registers.
 */
#include "tools/modbus_sim/demo_line.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>

#include <cstring>

namespace tools::modbus_sim {

bool OpenLine(int* master, int* slave, std::string* name) {
  char path[128] = {};
  if (openpty(master, slave, path, nullptr, nullptr) != 0) return false;
  termios t{};
  tcgetattr(*slave, &t);
  cfmakeraw(&t);
  tcsetattr(*slave, TCSANOW, &t);
  // With the master side non-blocking, a full pty buffer makes a write fail instead of stalling
  // the caller.
  fcntl(*master, F_SETFL, fcntl(*master, F_GETFL) | O_NONBLOCK);
  *name = path;
  return true;
}

uint16_t Crc(const uint8_t* p, size_t n) {
  uint16_t c = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // Reflected CRC: shift right, and xor with 0xA001 whenever the bit shifted out was 1.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
  }
  return c;
}

Bytes WithCrc(Bytes b) {
  uint16_t c = Crc(b.data(), b.size());
  b.push_back(c & 0xFF);
  b.push_back(c >> 8);
  return b;
}

// Slave 1, function 3, start register 0x0000, count 0x000A.
Bytes DemoRequest() { return WithCrc({1, 3, 0, 0, 0, 10}); }

Bytes DemoReply(long n) {
  std::vector<uint8_t> data(20, 0);
  auto put16 = [&](size_t reg, uint16_t v) {
    data[reg * 2] = v >> 8;
    data[reg * 2 + 1] = v & 0xFF;
  };
  // order[i] = the big-endian byte that sits at position i on the wire.
  auto put32 = [&](size_t at, uint32_t v, const int order[4]) {
    const uint8_t be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    // With v = 0x11223344, kSwap writes 22 11 44 33 and kLittle writes 44 33 22 11.
    for (int i = 0; i < 4; ++i) data[at + i] = be[order[i]];
  };
  static const int kBig[4] = {0, 1, 2, 3}, kLittle[4] = {3, 2, 1, 0}, kSwap[4] = {1, 0, 3, 2};
  put16(0, uint16_t(n % 1000));
  // For example, n = 7 gives -7, which is stored as 0xFFF9.
  put16(1, uint16_t(int16_t(-(n % 100))));
  float f = 20.0f + float(n % 50) * 0.5f;
  uint32_t fb;
  std::memcpy(&fb, &f, 4);
  put32(4, fb, kBig);
  put32(8, uint32_t(int32_t(100000 + n)), kLittle);
  put32(12, uint32_t(70000 + n), kSwap);
  put16(8, uint16_t(n % 1000));
  put16(9, 0xA5A5);
  // Header: slave 1, function 3, byte count 20.
  Bytes b{1, 3, 20};
  b.insert(b.end(), data.begin(), data.end());
  return WithCrc(b);
}

}  // namespace tools::modbus_sim
