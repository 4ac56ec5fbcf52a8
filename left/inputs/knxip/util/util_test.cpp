/*
 * These tests pin down the util byte codec. Integers are written big-endian in two's complement,
 * byte strings are copied up to the shorter length, and records supply their own Pack, Size and
 * Unpack. Text goes into fixed-width ISO-8859-1 fields that always end in a 0 byte, and UTF-8 is
 * decoded one code point at a time. Unpack results carry a byte count `n` and an error code, and a
 * failed unpack leaves its target as it was. Packing into a buffer that is too short throws
 * std::length_error before any byte is written.
 */
#include "left/inputs/knxip/util/util.h"

#include <gtest/gtest.h>

namespace util = left::inputs::knxip::util;
using Bytes = std::vector<uint8_t>;

namespace {

// A minimal record for the tests: `a` goes at offset 0 and `b` at offsets 1..2, and Size reports
// the 3 bytes this takes. Pack and Unpack accept such a type through its members.
struct Pair {
  uint8_t a = 0;
  uint16_t b = 0;
  void Pack(std::span<uint8_t> buf) const {
    util::Pack(buf, a);
    util::Pack(buf.subspan(1), b);
  }
  size_t Size() const { return 3; }
  // Unpacks `a` and then `b` with UnpackSome, so the result counts 3 bytes on success and stops at
  // the first field that runs out of data.
  util::Result Unpack(std::span<const uint8_t> data) { return util::UnpackSome(data, a, b); }
};

TEST(FieldPacker, IntegersAreBigEndianTwosComplement) {
  Bytes buf(8);
  EXPECT_EQ(util::Pack(buf, uint8_t{0xAB}), 1u);
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(util::Pack(buf, uint16_t{0x1234}), 2u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 2), (Bytes{0x12, 0x34}));
  // -2 as 32-bit two's complement is 0xFFFFFFFE, written with the most significant byte first.
  EXPECT_EQ(util::Pack(buf, int32_t{-2}), 4u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(util::Pack(buf, uint64_t{0x0102030405060708}), 8u);
  EXPECT_EQ(buf, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

  int16_t s = 0;
  auto r = util::Unpack(Bytes{0x80, 0x01}, s);
  EXPECT_EQ(r.n, 2u);
  EXPECT_FALSE(r.err);
  // 0x8001 read as int16 is -32768 + 1 = -32767, which shows that the sign bit is kept.
  EXPECT_EQ(s, -32767);
  int64_t l = 0;
  r = util::Unpack(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, l);
  EXPECT_EQ(l, -1);
  uint32_t u = 7;
  // Three bytes are one short for a uint32_t. The result reports 0 bytes read and EOF, and `u`
  // keeps its old value 7.
  r = util::Unpack(Bytes{1, 2, 3}, u);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.message(), "unexpected EOF");
  EXPECT_EQ(u, 7u);
}

TEST(FieldPacker, ShortBufferIsAPreconditionNotAWrite) {
  volatile size_t len = 3;  // unknown to the compiler, as a real caller's size is
  // The buffer is 3 bytes, but the span handed to Pack is only its first 2.
  Bytes buf(len, 0xEE);
  std::span<uint8_t> two(buf.data(), 2);
  EXPECT_THROW(util::Pack(two, uint32_t{1}), std::length_error);
  EXPECT_THROW(util::Pack(two, Pair{}), std::length_error);
  // Neither failed Pack touched the buffer, so the third byte, outside the span, is unchanged as
  // well.
  EXPECT_EQ(buf, (Bytes{0xEE, 0xEE, 0xEE}));
  // PackString checks the field width 3 against the 2-byte span and throws the same way.
  EXPECT_THROW(util::PackString(two, 3, "ab"), std::length_error);
}

TEST(FieldPacker, ByteStringsAndRecords) {
  Bytes buf(3);
  EXPECT_EQ(util::Pack(buf, Bytes{1, 2, 3, 4, 5}), 3u);  // the shorter of the two
  EXPECT_EQ(buf, (Bytes{1, 2, 3}));
  EXPECT_EQ(util::Pack(buf, Pair{9, 0x0102}), 3u);
  EXPECT_EQ(buf, (Bytes{9, 1, 2}));

  Bytes target(2);
  // Unpacking into a byte vector fills exactly target.size() bytes, so the third input byte is
  // left unread.
  auto r = util::Unpack(Bytes{7, 8, 9}, target);
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(target, (Bytes{7, 8}));
  r = util::Unpack(Bytes{7}, target);
  EXPECT_EQ(r.err, util::ErrUnexpectedEOF);

  Pair p;
  // A record reads only its own 3 bytes: `b` is 0x0006 = 6, and the trailing 99 is not counted.
  r = util::Unpack(Bytes{5, 0, 6, 99}, p);
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(p.a, 5);
  EXPECT_EQ(p.b, 6);
}

TEST(FieldPacker, UnpackSomeStopsAtTheFirstError) {
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  // `c` needs 4 bytes but only 2 remain after `a` (1 byte) and `b` (2 bytes), so the result is EOF
  // with n = 1 + 2.
  auto r = util::UnpackSome(Bytes{1, 0, 2, 0, 0}, a, b, c);
  EXPECT_EQ(r.err, util::ErrUnexpectedEOF);
  EXPECT_EQ(r.n, 3u);  // a and b were read
  EXPECT_EQ(b, 2);
  r = util::UnpackSome(Bytes{1, 0, 2, 0, 0, 0, 3}, a, b, c);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 7u);
  EXPECT_EQ(c, 3u);
}

TEST(FieldPacker, FixedWidthLatin1Text) {
  struct Case {
    std::string text;
    size_t max_len;
    Bytes want;
    std::string err;
  };
  // The last byte of each field is always 0. With max_len 5 at most 4 characters fit, and longer
  // text is cut. The output is ISO-8859-1: each two-byte UTF-8 sequence here becomes the single
  // byte 0xE9 shown in `want`. Characters above U+00FF, malformed bytes and truncated sequences
  // fail with r.n = 0.
  const Case cases[] = {
      {"abc", 5, {'a', 'b', 'c', 0, 0}, ""},
      {"abcde", 5, {'a', 'b', 'c', 'd', 0}, ""},
      {"abcdefg", 5, {'a', 'b', 'c', 'd', 0}, ""},
      {"\xC3\xA9t\xC3\xA9", 4, {0xE9, 't', 0xE9, 0}, ""},
      {"\xE2\x82\xAC", 4, {}, "unable to encode string: character U+20AC is not in ISO-8859-1"},
      {"a\xFF", 4, {}, "unable to encode string: byte 0xff is not valid UTF-8"},
      {"\xC3", 4, {}, "unable to encode string: byte 0xc3 is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The buffer is pre-filled with 0x55, so the expected zeros prove that PackString pads the
    // whole field.
    Bytes buf(c.max_len, 0x55);
    auto r = util::PackString(buf, c.max_len, c.text);
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << r.err.message();
      // On success `n` is the full field width, not the text length.
      EXPECT_EQ(r.n, c.max_len);
      EXPECT_EQ(buf, c.want);
    } else {
      EXPECT_EQ(r.err.message(), c.err);
      EXPECT_EQ(r.n, 0u);
    }
  }

  // 35 characters into a 30-byte field: 29 characters and a 0 byte.
  std::string name(35, 'x');
  Bytes field(30);
  // 35 characters into 30 bytes: 29 characters at indexes 0..28, then the 0 byte at index 29.
  util::PackString(field, 30, name);
  EXPECT_EQ(field[28], 'x');
  EXPECT_EQ(field[29], 0);

  Bytes wire = {'G', 'a', 't', 'e', 0xE9, 'w', 'a', 'y'};
  wire.resize(30, 0);
  std::string back;
  // UnpackString consumes the full 30 bytes, stops the text at the first 0 byte and converts the
  // Latin-1 byte 0xE9 back into its two-byte UTF-8 form.
  auto r = util::UnpackString(wire, 30, back);
  EXPECT_EQ(r.n, 30u);
  EXPECT_EQ(back, "Gate\xC3\xA9way");
  // 29 bytes are fewer than the 30-byte field, so the read fails with EOF.
  r = util::UnpackString(Bytes(29, 'a'), 30, back);
  EXPECT_EQ(r.err, util::ErrUnexpectedEOF);
}

TEST(FieldPacker, Utf8Decoding) {
  struct Case {
    std::string in;
    uint32_t cp;
    size_t len;
  };
  // Every invalid input reports a length of 1, so a caller that advances by `length` skips exactly
  // one bad byte and resynchronises. This covers overlong forms, surrogates, values above
  // U+10FFFF, truncated sequences and stray continuation bytes.
  const Case cases[] = {
      {"A", 'A', 1},
      {"\xC3\xBF", 0xFF, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\x80", util::InvalidCodePoint, 1},      // overlong
      {"\xED\xA0\x80", util::InvalidCodePoint, 1},  // surrogate
      {"\xF4\x90\x80\x80", util::InvalidCodePoint, 1},
      {"\xE2\x82", util::InvalidCodePoint, 1},
      {"\x80", util::InvalidCodePoint, 1},
  };
  for (const auto& c : cases) {
    auto got = util::NextCodePoint(c.in);
    EXPECT_EQ(got.value, c.cp) << c.in;
    EXPECT_EQ(got.length, c.len) << c.in;
  }
  EXPECT_EQ(util::ErrBadRead.message(), "bad read");
  EXPECT_EQ(util::ErrBadWrite.message(), "bad write");
}

}  // namespace
