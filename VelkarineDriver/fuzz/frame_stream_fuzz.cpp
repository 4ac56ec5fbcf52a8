// The monitor's frame stream: bytes as they come off the line, cut into read
// windows of any size, decoded against a fixed set of configured tags of
// every data type, byte order and function.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VelkarineDriver/src/driver.h"

namespace {

// Two devices on one channel: slave 1 from address 1, slave 2 from 40001.
const char* const kTask = R"([{"channel":"fz","config":{"baudRate":9600,"timeout":100},"advance":{},"devices":[
 {"device":"a","slaveID":"1","advance":{"baseAddr":1},"tags":[
  {"id":"a.u16","dataType":"uint16","address":"1","function":"4X","sort":"Big-endian","rate":1},
  {"id":"a.i16","dataType":"int16","address":"2","function":"4X","sort":"Little-endian","rate":0.1},
  {"id":"a.i32","dataType":"int32","address":"3","function":"4X","sort":"Big-endian byte swap","rate":1},
  {"id":"a.u32","dataType":"uint32","address":"5","function":"3X","sort":"Little-endian byte swap","rate":2.5},
  {"id":"a.f","dataType":"float","address":"7","function":"4X","sort":"Big-endian","rate":1},
  {"id":"a.i64","dataType":"int64","address":"9","function":"4X","sort":"Little-endian","rate":1},
  {"id":"a.u64","dataType":"uint64","address":"13","function":"3X","sort":"Big-endian","rate":1e-3},
  {"id":"a.d","dataType":"double","address":"17","function":"4X","sort":"Big-endian byte swap","rate":1},
  {"id":"a.s","dataType":"string10","address":"21","function":"4X","sort":"Big-endian","rate":1},
  {"id":"a.s1","dataType":"string1","address":"125","function":"4X","sort":"Big-endian","rate":1},
  {"id":"a.b","dataType":"bit","address":"1.3","function":"4X","sort":"Big-endian","rate":1},
  {"id":"a.b15","dataType":"bit","address":"126.15","function":"3X","sort":"Big-endian","rate":1},
  {"id":"a.c1","dataType":"bool","address":"1","function":"0X","sort":"Big-endian","rate":1},
  {"id":"a.c9","dataType":"bool","address":"9","function":"0X","sort":"Big-endian","rate":1},
  {"id":"a.c2000","dataType":"bool","address":"2000","function":"0X","sort":"Big-endian","rate":1},
  {"id":"a.di","dataType":"bool","address":"3","function":"1X","sort":"Big-endian","rate":1}]},
 {"device":"b","slaveID":2,"advance":{"baseAddr":40001},"tags":[
  {"id":"b.u16","dataType":"uint16","address":"40001","function":"4X","sort":"Big-endian","rate":1},
  {"id":"b.f","dataType":"float","address":"40124","function":"4X","sort":"Little-endian","rate":1}]}]}])";

// ParseConfig fills this once in LLVMFuzzerInitialize, and every input is then decoded against the
// same tables.
ChanAllInfo chan;
// Takes the decoded records and drops them, so inputs exercise decoding without keeping any
// output.
void Discard(int32_t, RecordFiled*) {}

}  // namespace

// Standard output goes to /dev/null because the parser and the monitor print. A task that
// ParseConfig refuses traps at once, so a broken fixed task cannot go unnoticed.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  if (ParseConfig(kTask, &chan, 1) != 0) __builtin_trap();
  DriverEnableRCallbackV2(Discard);
  return 0;
}

// The first two bytes seed the window sizes; the rest is the line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // For example, leading bytes 0x12 0x34 give seed 0x1234, which is 4660.
  uint32_t seed = static_cast<uint32_t>(data[0]) << 8 | data[1];
  data += 2;
  size -= 2;
  std::vector<uint8_t> stream(STREAM_LEN);
  PendingRequest pending{};
  int have = 0;
  size_t pos = 0;
  while (pos < size) {
    // This is a linear congruential step, so the same two leading bytes always replay the same
    // sequence of window sizes.
    seed = seed * 1103515245u + 12345u;
    // An odd seed picks a window of 1 to 16 bytes and an even one picks 1 to RECV_BUF_LEN, so both
    // tiny and full reads occur. For example, seed 0x00050003 is odd, seed>>16 is 5, 5 % 16 is 5,
    // so n is 6.
    size_t n = 1 + (seed >> 16) % (seed & 1 ? 16 : RECV_BUF_LEN);
    // The last window is cut down to the bytes that remain.
    if (n > size - pos) n = size - pos;
    // have is the count of buffered stream bytes carried from one call to the next, and pending is
    // carried across calls the same way. Both start empty for each input.
    have = monitor_take(stream.data(), have, data + pos, static_cast<int>(n), &pending, &chan);
    // Any count outside 0 to STREAM_LEN traps so that the fuzzer reports the input.
    if (have < 0 || have > STREAM_LEN) __builtin_trap();
    pos += n;
  }
  return 0;
}
