/*
 * The tests check the CRC against a known Modbus request and against the bitwise Crc reference for
 * random data of lengths 0 to 299. They then run getTagValue over a table of types, byte orders
 * and rates, and check that a huge value is cut at the buffer size and that an unknown type
 * returns -1 with a log line. Last, they check the trace line's layout. Every decode case builds
 * its tag through Tag, which zeroes the struct first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "VelkarineDriver/src/driver.h"
#include "VelkarineDriver/src/line_support.h"

namespace {

using velkarine::linetest::Crc;

TEST(Crc16Test, KnownFrameAndAgreementWithBitwiseCrc) {
  // A read of two holding registers from address 0 on slave 1.
  const uint8_t req[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
  // Transmitted C4 0B: the byte sent first is in the high half.
  EXPECT_EQ(mycrc16(req, 6), 0xC40B);
  const uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
  EXPECT_TRUE(crc_ok(frame, 8));
  uint8_t bad[8];
  memcpy(bad, frame, 8);
  // Flipping one CRC bit must fail the check.
  bad[7] ^= 1;
  EXPECT_FALSE(crc_ok(bad, 8));
  // Two bytes cannot hold data plus a CRC, so this is rejected by length alone.
  EXPECT_FALSE(crc_ok(frame, 2));

  // A fixed seed makes failures repeatable, and n=0 covers empty input.
  std::mt19937 rng(7);
  for (int n = 0; n < 300; ++n) {
    std::vector<uint8_t> d(n);
    for (auto& b : d) b = rng() & 0xFF;
    uint16_t c = Crc(d.data(), d.size());
    // The reference value's bytes are swapped to match mycrc16, which puts the byte sent first in
    // the high half.
    EXPECT_EQ(mycrc16(d.data(), n), uint16_t((c & 0xFF) << 8 | c >> 8)) << n;
  }
}

// Because of the memset, fields not set here are zero; each string must fit its fixed-size array.
TagBaseInfo Tag(const char* type, double rate, const char* sort = "Big-endian", int bitIndex = 0, int byteLen = 0) {
  TagBaseInfo t;
  memset(&t, 0, sizeof t);
  strcpy(t.id, "d.t");
  strcpy(t.dataType, type);
  strcpy(t.sort, sort);
  t.rate = rate;
  t.bitIndex = bitIndex;
  t.byteLen = byteLen;
  return t;
}

// Only bit cases set bitIndex, and only string cases set byteLen.
struct ValueCase {
  const char* type;
  double rate;
  const char* sort;
  std::vector<uint8_t> raw;
  const char* want;
  int bitIndex = 0;
  int byteLen = 0;
};

TEST(GetTagValueTest, DecodesEveryTypeAndByteOrder) {
  // Worked case: int32 "Little-endian byte swap" on 00 01 00 00 uses row {2,3,0,1}, giving 00 00
  // 00 01 = 1. The uint32 case at rate 0.5 gives 4294967294 × 0.5 = 2147483647.000000.
  const std::vector<ValueCase> cases = {
      {"uint16", 0.1, "Big-endian", {0x04, 0xD2}, "123.400000"},
      {"uint16", 1, "Big-endian", {0xFF, 0xFF}, "65535"},
      {"int16", 1, "Big-endian", {0xFF, 0xFF}, "-1"},
      {"int16", 1, "Little-endian", {0x00, 0x0A}, "10"},  // 16-bit values ignore the sort
      {"int16", 2, "Big-endian", {0xFF, 0xFE}, "-4.000000"},
      {"int32", 1, "Little-endian byte swap", {0x00, 0x01, 0x00, 0x00}, "1"},
      {"int32", 1, "Big-endian", {0x00, 0x01, 0x00, 0x00}, "65536"},
      {"int32", 1, "Little-endian", {0x01, 0x00, 0x00, 0x00}, "1"},
      {"int32", 1, "Big-endian byte swap", {0x01, 0x00, 0x00, 0x00}, "65536"},
      {"int32", 1, "Big-endian byte swap", {0x00, 0x00, 0x01, 0x00}, "1"},
      {"int32", 1, "Big-endian", {0xFF, 0xFF, 0xFF, 0xFE}, "-2"},
      {"uint32", 1, "Big-endian", {0xFF, 0xFF, 0xFF, 0xFE}, "4294967294"},
      {"uint32", 0.5, "Big-endian", {0xFF, 0xFF, 0xFF, 0xFE}, "2147483647.000000"},
      {"float", 1, "Big-endian", {0x41, 0x20, 0x00, 0x00}, "10.000000"},
      {"float", 1, "Little-endian", {0x00, 0x00, 0x20, 0x41}, "10.000000"},
      {"float", 1, "Little-endian byte swap", {0x00, 0x00, 0x41, 0x20}, "10.000000"},
      {"float", 1, "Big-endian byte swap", {0x20, 0x41, 0x00, 0x00}, "10.000000"},
      {"float", 2, "Big-endian", {0x41, 0x20, 0x00, 0x00}, "20.000000"},
      {"float", 1, "big-endian", {0x41, 0x20, 0x00, 0x00}, "10.000000"},  // unknown text: big-endian
      {"float", 1, "little-endian", {0x41, 0x20, 0x00, 0x00}, "10.000000"},
      {"int64", 1, "Big-endian", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
      {"int64", 1, "Little-endian", {1, 0, 0, 0, 0, 0, 0, 0}, "1"},
      {"int64", 1, "Big-endian byte swap", {0, 0, 0, 0, 0, 0, 1, 0}, "1"},
      {"int64", 1, "Little-endian byte swap", {0, 1, 0, 0, 0, 0, 0, 0}, "1"},
      {"uint64", 1, "Big-endian", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "18446744073709551615"},
      {"double", 1, "Big-endian", {0x40, 0x24, 0, 0, 0, 0, 0, 0}, "10.000000"},
      {"double", 1, "Little-endian", {0, 0, 0, 0, 0, 0, 0x24, 0x40}, "10.000000"},
      {"double", 0.5, "Big-endian", {0x40, 0x24, 0, 0, 0, 0, 0, 0}, "5.000000"},
      {"bool", 1, "Big-endian", {0x05}, "1"},
      {"bool", 3, "Big-endian", {0x00}, "0"},
      {"bit", 1, "Big-endian", {0x00, 0x08}, "1", 3},
      {"bit", 1, "Big-endian", {0x00, 0x08}, "0", 2},
      {"bit", 1, "Big-endian", {0x80, 0x00}, "1", 15},
      {"string10", 1, "Big-endian", {'A', 'B', 'C', 0, 'D'}, "ABC", 0, 10},
      {"string4", 2, "Big-endian", {'W', 'X', 'Y', 'Z', 'Q'}, "WXYZ", 0, 4},
      // a rate within 1e-6 of 1 counts as 1
      {"uint16", 1.0000005, "Big-endian", {0x00, 0x07}, "7"},
  };
  for (const auto& c : cases) {
    TagBaseInfo t = Tag(c.type, c.rate, c.sort, c.bitIndex, c.byteLen);
    // The zeroed full-length buffer means the 8-byte reads and the string scan see zeros past the
    // case's own bytes.
    uint8_t raw[RAW_VALUE_LEN] = {};
    memcpy(raw, c.raw.data(), c.raw.size());
    char out[VALUE_TEXT_LEN];
    ASSERT_EQ(getTagValue(out, raw, &t), 0) << c.type;
    EXPECT_STREQ(out, c.want) << c.type << " " << c.sort << " rate " << c.rate;
  }
}

// 1e300 × 2 printed with "%.6f" needs over 300 digits, so snprintf cuts it to VALUE_TEXT_LEN-1
// characters starting "20". The 'Z' sentinel just past the buffer shows nothing was written beyond
// it.
TEST(GetTagValueTest, HugeScaledValueIsCutInsideTheBuffer) {
  TagBaseInfo t = Tag("double", 2, "Big-endian");
  double d = 1e300;
  uint64_t bits;
  memcpy(&bits, &d, sizeof bits);
  uint8_t raw[RAW_VALUE_LEN] = {};
  // The bytes are stored most significant first, so the "Big-endian" sort rebuilds the same
  // double.
  for (int i = 0; i < 8; ++i) raw[i] = uint8_t(bits >> (56 - 8 * i));
  char out[VALUE_TEXT_LEN + 8];
  memset(out, 'Z', sizeof out);
  ASSERT_EQ(getTagValue(out, raw, &t), 0);
  EXPECT_EQ(strlen(out), size_t(VALUE_TEXT_LEN - 1));
  EXPECT_EQ(std::string(out, 2), "20");
  EXPECT_EQ(out[VALUE_TEXT_LEN], 'Z');
}

TEST(GetTagValueTest, UnknownTypeIsAnError) {
  TagBaseInfo t = Tag("decimal", 1);
  uint8_t raw[RAW_VALUE_LEN] = {};
  char out[VALUE_TEXT_LEN];
  // LOGE's line is expected on stdout, so stdout is captured.
  testing::internal::CaptureStdout();
  EXPECT_EQ(getTagValue(out, raw, &t), -1);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("not support decimal datatype!"), std::string::npos) << log;
  EXPECT_NE(log.find(":util:"), std::string::npos) << log;
}

TEST(TraceTest, PrintsTimePortKindAndHexBytes) {
  const uint8_t b[] = {0x01, 0x03, 0xAB};
  testing::internal::CaptureStdout();
  printTxorRxMessage(0, b, 3, "com1");
  printTxorRxMessage(1, b, 1, "com1");
  printTxorRxMessage(7, b, 2, "com2");
  std::string out = testing::internal::GetCapturedStdout();
  // "YYYY-MM-DD HH:MM:SS " then the label
  std::vector<std::string> lines;
  size_t p = 0;
  for (size_t q; (q = out.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(out.substr(p, q - p));
  ASSERT_EQ(lines.size(), 3u) << out;
  for (auto& l : lines) {
    ASSERT_GT(l.size(), 20u);
    // "YYYY-MM-DD HH:MM:SS " is 20 characters, with '-' at 4, ':' at 13 and the space at 19.
    EXPECT_EQ(l[4], '-');
    EXPECT_EQ(l[13], ':');
    EXPECT_EQ(l[19], ' ');
    l = l.substr(20);
  }
  // Every byte, the last included, is followed by a space.
  EXPECT_EQ(lines[0], "com1:ModbusREQ-Rx:01 03 AB ");
  EXPECT_EQ(lines[1], "com1:ModbusREP-Rx:01 ");
  // Kind 7 is neither 0 nor 1, so it prints as Tx.
  EXPECT_EQ(lines[2], "com2:Tx:01 03 ");
}

}  // namespace
