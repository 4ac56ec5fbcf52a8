// The demo's field line as frames: slave 1 polled for ten holding registers
// from 0, and its reply laid out as the demo's tags expect at step n.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tools::modbus_sim {

using Bytes = std::vector<uint8_t>;

// Opens a pty pair for a simulated line: the slave side raw (no echo, no
// line editing), the master side non-blocking. `name` is the slave side's
// path, for the gateway's port. False with errno set when none can be made.
bool OpenLine(int* master, int* slave, std::string* name);

// Modbus RTU CRC-16 (polynomial 0xA001, start 0xFFFF).
uint16_t Crc(const uint8_t* p, size_t n);
// The frame with its CRC appended, low byte first.
Bytes WithCrc(Bytes b);

// The master's read request: slave 1, function 3, registers 0..9.
Bytes DemoRequest();
// The slave's reply at step n: u16 = n % 1000, i16 = -(n % 100), a big-endian
// float 20 + (n % 50) * 0.5, a little-endian int32 100000 + n, a byte-swapped
// uint32 70000 + n, u16 = n % 1000 and the fixed word 0xA5A5.
Bytes DemoReply(long n);

}  // namespace tools::modbus_sim
