/*
 * Table-driven tests fix the datapoint codecs by what they do: each row names a registered type,
 * runs Pack on text or Unpack on bytes through a fresh codec from Produce, and compares both the
 * output and the exact error message. Float16Clamps tests the DPT 9 two-byte float directly.
 * Registry fixes the set of names and the rule of one new instance per call. ExtraOperations
 * covers the mode names, text checks and exported errors that only the concrete classes offer.
 */
#include "left/inputs/knxip/dpt/dpt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace dpt = left::inputs::knxip::dpt;
using Bytes = std::vector<uint8_t>;

namespace {

// Written out so rows can compare against message() strings; ExtraOperations checks that they
// still equal ErrInvalidLength and ErrBadReservedBits.
const std::string kInvalidLength = "given application data has invalid length";
const std::string kReserved = "reserved bits in the input data have been populated";

// Text to bytes (or an error), one row a case.
struct PackCase {
  std::string type;
  std::string text;
  Bytes want;
  // Empty means success; every error row also expects empty data.
  std::string err;
};

// Out-of-range values are handled three ways. Some types refuse them and quote the value and range
// (2.x, 7.x, 20.102). Others clamp (5.001, 17.x, each 9.xxx type). Text that does not parse or
// overflows gives a parse error quoting the text (3.x "256", "1e39"). Integer types truncate
// fractions toward zero, so int8 "-3.7" gives 0xFD, which is -3.
TEST(Dpt, Pack) {
  // Worked DPT 9 case: 0x0C33 has sign 0, exponent bits 0001 and mantissa 0x433 = 1075, so 0.01 x
  // 1075 x 2 = 21.5. Under 9.001, -300 and -inf clamp to -273 and become 0xA156: exponent 4,
  // mantissa 0x156 - 2048 = -1706, and -1706 x 0.16 = -272.96. 9.x keeps -300 exactly as 0xA0AD,
  // because -1875 x 0.16 = -300.
  const PackCase cases[] = {
      // 1.x: integer part, 0 or not 0
      {"1.x", "2", {0x01}, ""},
      {"1.x", "0.9", {0x00}, ""},
      {"bool", "-1", {0x01}, ""},
      {"1.x", "", {}, "parsing \"\": invalid syntax"},
      {"1.x", ".5", {}, "parsing \"\": invalid syntax"},
      {"1.x", "true", {}, "parsing \"true\": invalid syntax"},
      {"1.x", "99999999999999999999", {}, "parsing \"99999999999999999999\": value out of range"},
      // 2.x, 23.x, 3.x
      {"2.x", "3", {0x03}, ""},
      {"2.x", "4", {}, "4 outside range [0, 3]"},
      {"2.x", "-1", {}, "parsing \"-1\": invalid syntax"},
      {"23.x", "2.7", {0x02}, ""},
      {"3.x", "15", {0x0F}, ""},
      {"3.x", "16", {}, "16 outside range [0, 15]"},
      {"3.x", "256", {}, "parsing \"256\": value out of range"},
      // 3.007: step codes
      {"3.007", "-60", {0x02}, ""},
      {"3.007", "60", {0x0A}, ""},
      {"3.008", "0", {0x00}, ""},
      {"3.007", "1", {0x0F}, ""},
      {"3.007", "-2", {0x07}, ""},
      {"3.007", "-9223372036854775808", {0x01}, ""},
      // 4.x: first character as its ISO-8859-1 byte
      {"4.x", "A", {0x00, 0x41}, ""},
      {"4.001", "\xC3\xA9t\xC3\xA9", {0x00, 0xE9}, ""},
      {"4.002", "", {}, "string is empty"},
      {"4.x", "\xE2\x82\xAC", {}, "unable to encode string: character U+20AC is not in ISO-8859-1"},
      {"4.x", "\xC3", {}, "unable to encode string: byte 0xc3 is not valid UTF-8"},
      // 5.x, 6.x
      {"5.x", "255", {0x00, 0xFF}, ""},
      {"uint8", "12.9", {0x00, 0x0C}, ""},
      {"5.010", "256", {}, "parsing \"256\": value out of range"},
      {"6.x", "-128", {0x00, 0x80}, ""},
      {"int8", "-3.7", {0x00, 0xFD}, ""},
      {"6.x", "128", {}, "parsing \"128\": value out of range"},
      // 5.001 percent, 5.003 angle
      {"5.001", "50", {0x00, 0x7F}, ""},
      {"5.001", "150", {0x00, 0xFF}, ""},
      {"5.001", "-4", {0x00, 0x00}, ""},
      {"5.001", "inf", {0x00, 0xFF}, ""},
      {"5.001", "nan", {}, "parsing \"nan\": not a number"},
      {"5.003", "360", {0x00, 0xFF}, ""},
      {"5.003", "180", {0x00, 0x7F}, ""},
      {"5.003", "400", {}, "400 outside range [0, 360]"},
      {"5.003", "-1", {}, "-1 outside range [0, 360]"},
      {"5.003", "NaN", {}, "parsing \"NaN\": not a number"},
      // 7.x, 8.x, 12.x, 13.x: values outside the type's range are refused
      {"7.x", "65535", {0x00, 0xFF, 0xFF}, ""},
      {"7.x", "65536", {}, "65536 outside range [0, 65535]"},
      {"uint16", "-1", {}, "-1 outside range [0, 65535]"},
      {"8.x", "-32768", {0x00, 0x80, 0x00}, ""},
      {"int16", "32768", {}, "32768 outside range [-32768, 32767]"},
      {"12.x", "4294967295", {0x00, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
      {"uint32", "4294967296.5", {}, "4294967296.5 outside range [0, 4294967295]"},
      {"13.x", "-2147483648", {0x00, 0x80, 0x00, 0x00, 0x00}, ""},
      {"int32", "2147483648", {}, "2147483648 outside range [-2147483648, 2147483647]"},
      // DPT 9: the 2-byte float with each type's clamp
      {"9.001", "21.5", {0x00, 0x0C, 0x33}, ""},
      {"9.001", "-30", {0x00, 0x8A, 0x24}, ""},
      {"9.001", "-300", {0x00, 0xA1, 0x56}, ""},
      {"9.001", "+21.5", {0x00, 0x0C, 0x33}, ""},
      {"9.001", "-inf", {0x00, 0xA1, 0x56}, ""},
      {"9.001", "nan", {}, "parsing \"nan\": not a number"},
      {"9.001", "21,5", {}, "parsing \"21,5\": invalid syntax"},
      {"9.001", "1e39", {}, "parsing \"1e39\": value out of range"},
      {"9.005", "-5", {0x00, 0x00, 0x00}, ""},
      {"9.x", "-300", {0x00, 0xA0, 0xAD}, ""},
      {"9.x", "1000000", {0x00, 0x7F, 0xFE}, ""},
      {"float16", "inf", {0x00, 0x7F, 0xFE}, ""},
      {"9.x", "-1000000", {0x00, 0xF8, 0x00}, ""},
      {"9.x", "0", {0x00, 0x00, 0x00}, ""},
      {"9.x", "-nan", {}, "parsing \"-nan\": not a number"},
      {"9.002", "-700000", {0x00, 0xF8, 0x02}, ""},
      {"9.027", "-1000", {0x00, 0xAA, 0x64}, ""},
      // 14.x: IEEE single precision, NaN included
      {"14.x", "1", {0x00, 0x3F, 0x80, 0x00, 0x00}, ""},
      {"float32", "-2.5", {0x00, 0xC0, 0x20, 0x00, 0x00}, ""},
      {"14.x", "nan", {0x00, 0x7F, 0xC0, 0x00, 0x00}, ""},
      {"14.x", "-inf", {0x00, 0xFF, 0x80, 0x00, 0x00}, ""},
      // 16.x: 14 characters
      {"16.000", "G" "r\xC3\xBC\xC3\x9F" "e", {0x00, 'G', 'r', ' ', ' ', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"16.001", "G" "r\xC3\xBC\xC3\x9F" "e", {0x00, 'G', 'r', 0xFC, 0xDF, 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"16.001", "\xE2\x82\xAC\xFF" "a", {0x00, ' ', ' ', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"16.000", "abcdefghijklmnopqrst", {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n'}, ""},
      {"16.000", "", Bytes(15, 0), ""},
      // 17.x, 18.x, 20.x
      {"17.x", "70", {0x00, 0x3F}, ""},
      {"17.x", "63", {0x00, 0x3F}, ""},
      {"17.x", "-1", {}, "-1 outside range [0, 63]"},
      {"18.x", "191", {0x00, 0xBF}, ""},
      {"18.x", "64", {}, "64 outside range [0, 63],[128,191]"},
      {"20.102", "4", {0x00, 0x04}, ""},
      {"20.102", "5", {}, "5 outside range [0,4]"},
      {"20.105", "20", {0x00, 0x14}, ""},
      {"20.105", "18", {}, "18 outside range [0, 17],20"},
      {"20.x", "200", {0x00, 0xC8}, ""},
      // 232.x: red:green:blue
      {"232.x", "50:100:200", {0x00, 0x32, 0x64, 0xC8}, ""},
      {"232.x", "50:100", {}, "RGB Error Fromat: 50:100, e.g 50:100:200"},
      {"232.x", "50:100:300", {}, "RGB Error Fromat: 50:100:300, e.g 50:100:200"},
      {"232.x", "1:2:3:4", {}, "RGB Error Fromat: 1:2:3:4, e.g 50:100:200"},
  };
  // 16.000 writes one space for each character above U+007F. 16.001 writes one space for each
  // character outside ISO-8859-1 and for each invalid UTF-8 byte. So "Grüße" is G, r, space,
  // space, e under 16.000, but G, r, 0xFC, 0xDF, e under 16.001.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " <- \"" + c.text + "\"");
    auto codec = dpt::Produce(c.type);
    ASSERT_NE(codec, nullptr);
    auto r = codec->Pack(c.text);
    EXPECT_EQ(r.err.message(), c.err);
    EXPECT_EQ(r.data, c.want);
    if (!r.err) {
      // Checked only on success; 16.x pads with zero bytes and cuts at 14 characters, so every
      // accepted text is 15 bytes.
      EXPECT_EQ(r.data.size(), codec->Length());
    }
  }
}

// A wrong byte count gives ErrInvalidLength. A short type with bits set above its width gives
// ErrBadReservedBits (2.x 0x04, 3.x 0x10). 1.x is the exception: it reads only the low bit, so
// 0x3E gives "0". 17.x clamps 70 on Pack but refuses 0x46 on Unpack.
TEST(Dpt, Unpack) {
  struct Case {
    std::string type;
    Bytes data;
    std::string want;
    std::string err;
  };
  // 3.007 codes hold a sign bit 0x08 and a step code in the low three bits. 0x0C (code 4) unpacks
  // as 12, 0x04 as -12 and 0x09 as 100; Pack maps 60 to 0x0A and 1 to 0x0F.
  const Case cases[] = {
      {"1.x", {0x01}, "1", ""},
      {"1.x", {0x3E}, "0", ""},
      {"1.x", {0x00, 0x01}, "", kInvalidLength},
      {"2.x", {0x03}, "3", ""},
      {"2.x", {0x04}, "", kReserved},
      {"2.x", {0x00, 0x01}, "", kInvalidLength},
      {"23.x", {0x3F}, "", kReserved},
      {"3.x", {0x0F}, "15", ""},
      {"3.x", {0x10}, "", kReserved},
      {"3.007", {0x0C}, "12", ""},
      {"3.007", {0x04}, "-12", ""},
      {"3.007", {0x00}, "0", ""},
      {"3.007", {0x09}, "100", ""},
      {"3.007", {0x10}, "", kReserved},
      {"4.x", {0x00, 0x41}, "A", ""},
      {"4.x", {0x7F, 0xE9}, "\xC3\xA9", ""},
      {"4.x", {0x41}, "", kInvalidLength},
      {"5.x", {0x00, 0xFF}, "255", ""},
      {"6.x", {0x00, 0x80}, "-128", ""},
      {"5.001", {0x00, 0x7F}, "50", ""},
      {"5.001", {0x00, 0xFF}, "100", ""},
      {"5.003", {0x00, 0xFF}, "360", ""},
      {"5.003", {0x00, 0x80}, "181", ""},
      {"7.x", {0x00, 0xFF, 0xFF}, "65535", ""},
      {"7.x", {0x00, 0xFF}, "", kInvalidLength},
      {"8.x", {0x00, 0x80, 0x00}, "-32768", ""},
      {"12.x", {0x00, 0xFF, 0xFF, 0xFF, 0xFF}, "4294967295", ""},
      {"13.x", {0x00, 0x80, 0x00, 0x00, 0x00}, "-2147483648", ""},
      {"9.001", {0x00, 0x0C, 0x33}, "21.50", ""},
      {"9.001", {0x00, 0xA1, 0x56}, "-272.96", ""},
      {"9.001", {0x00, 0xF8, 0x00}, "", "-671088.62 outside range [-273, 670760]"},
      {"9.001", {0x00, 0x0C}, "", kInvalidLength},
      {"9.x", {0x00, 0xF8, 0x00}, "-671088.62", ""},
      {"9.x", {0x00, 0x7F, 0xFF}, "670760.94", ""},
      {"9.002", {0x00, 0x7F, 0xFF}, "", "670760.94 outside range [-670760, 670760]"},
      {"9.005", {0x00, 0x8A, 0x24}, "", "-30.00 outside range [0, 670760]"},
      {"9.027", {0x00, 0xF8, 0x00}, "", "rain amount -671088.62 outside range [-459.6, 670760]"},
      {"9.027", {0x00, 0x8A, 0x24}, "-30.00", ""},
      {"14.x", {0x00, 0x3F, 0x80, 0x00, 0x00}, "1.00", ""},
      {"14.x", {0x00, 0x7F, 0xC0, 0x00, 0x00}, "nan", ""},
      {"16.000", {0x00, 'a', 0xE2, 'c', 0, 'z', 0, 0, 0, 0, 0, 0, 0, 0, 0}, "abc", ""},
      {"16.001", {0x00, 'a', 0xE9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "a\xC3\xA9", ""},
      {"16.001", {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n'}, "abcdefghijklmn", ""},
      {"16.000", Bytes(14, 0), "", kInvalidLength},
      {"17.x", {0x00, 0x3F}, "63", ""},
      {"17.x", {0x00, 0x46}, "", "70 outside range [0, 63]"},
      {"18.x", {0x00, 0x80}, "128", ""},
      {"18.x", {0x00, 0xC0}, "", "192 outside range [0, 63],[128,191]"},
      {"20.102", {0x00, 0x05}, "", "5 outside range [0, 4]"},
      {"20.105", {0x00, 0x14}, "20", ""},
      {"20.105", {0x00, 0x13}, "", "19 outside range [0, 17],20"},
      {"232.x", {0x00, 0x32, 0x64, 0xC8}, "50:100:200", ""},
      {"232.x", {0x32, 0x64, 0xC8}, "", kInvalidLength},
  };
  // Scaled types round when unpacking. In 5.001, 0x7F gives 50 (127 x 100 / 255 = 49.8). In 5.003,
  // 0x80 gives 181 (128 x 360 / 255 = 180.7). DPT 9 and 14.x print two decimals.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " <- " + ::testing::PrintToString(c.data));
    auto codec = dpt::Produce(c.type);
    ASSERT_NE(codec, nullptr);
    // Unpack is non-const and, as Registry shows for 16.001, keeps the decoded value in the codec,
    // so each row uses its own codec.
    auto r = codec->Unpack(c.data);
    EXPECT_EQ(r.err.message(), c.err);
    // A range failure returns no text but puts the decoded value in the message. Example: 9.001
    // refuses 0xF800, which is -2048 x 0.01 x 2^15, printed as -671088.62.
    EXPECT_EQ(r.text, c.want);
  }
}

// The 32-bit float nearest 670760.96 encodes as 0x7FFE, mantissa 2046, one step below the 0x7FFF
// pattern that 9.x unpacks as 670760.94. The low clamp and -inf both give 0xF800.
TEST(Dpt, Float16Clamps) {
  // The clamps are the nearest 32-bit floats to the format's limits.
  EXPECT_EQ(dpt::EncodeFloat16(670760.96f), (std::array<uint8_t, 2>{0x7F, 0xFE}));
  EXPECT_EQ(dpt::EncodeFloat16(-671088.64f), (std::array<uint8_t, 2>{0xF8, 0x00}));
  EXPECT_EQ(dpt::EncodeFloat16(-std::numeric_limits<float>::infinity()), (std::array<uint8_t, 2>{0xF8, 0x00}));
  EXPECT_EQ(dpt::EncodeFloat16(0.01f), (std::array<uint8_t, 2>{0x00, 0x01}));
  // Sign bit with mantissa field 0x7FF at exponent 0: 2047 - 2048 = -1, times 0.01.
  EXPECT_EQ(dpt::EncodeFloat16(-0.01f), (std::array<uint8_t, 2>{0x87, 0xFF}));
  EXPECT_FLOAT_EQ(dpt::DecodeFloat16(0x87, 0xFF), -0.01f);
  // Every pattern decodes to a value that encodes back to a value within one
  // step of the exponent.
  for (int hi = 0; hi < 256; ++hi) {
    // A stride of 7 takes 37 of the 256 low bytes for each high byte, so every sign and exponent
    // is still reached.
    for (int lo = 0; lo < 256; lo += 7) {
      const float v = dpt::DecodeFloat16(static_cast<uint8_t>(hi), static_cast<uint8_t>(lo));
      auto b = dpt::EncodeFloat16(v);
      // The tolerance is 0.2 percent of the value plus a little over one 0.01 unit.
      EXPECT_NEAR(dpt::DecodeFloat16(b[0], b[1]), v, std::fabs(v) * 0.002f + 0.011f) << hi << " " << lo;
    }
  }
}

TEST(Dpt, Registry) {
  const std::set<std::string> names = {
      "1.x",   "bool",  "2.x",    "3.x",    "3.007",  "3.008", "4.x",   "4.001", "4.002", "5.x",    "5.004",
      "5.005", "5.006", "5.010",  "5.100",  "20.x",   "uint8", "5.001", "5.003", "6.x",   "int8",   "7.x",
      "uint16", "8.x",  "int16",  "9.x",    "float16", "9.001", "9.002", "9.003", "9.010", "9.011", "9.020",
      "9.021", "9.022", "9.023",  "9.024",  "9.025",  "9.026", "9.004", "9.005", "9.006", "9.007",  "9.008",
      "9.028", "9.029", "9.027",  "12.x",   "uint32", "13.x",  "int32", "14.x",  "float32", "16.000", "16.001",
      "17.x",  "18.x",  "20.102", "20.105", "23.x",   "232.x"};
  auto registered = dpt::TypeNames();
  // Comparing sets makes the registry exact: a missing or extra name fails.
  EXPECT_EQ(std::set<std::string>(registered.begin(), registered.end()), names);
  for (const auto& n : names) EXPECT_TRUE(dpt::SupportedType(n)) << n;
  // Lookup is exact: no trimming, no case folding, no prefix, and the empty name is unknown.
  for (const char* n : {"9.1", "DPT9.001", " 9.001", "9.001 ", "1.X", ""}) {
    EXPECT_FALSE(dpt::SupportedType(n)) << n;
    EXPECT_EQ(dpt::Produce(n), nullptr) << n;
  }
  // A fresh codec on every call.
  auto a = dpt::Produce("16.001");
  auto b = dpt::Produce("16.001");
  EXPECT_NE(a.get(), b.get());
  // Unpacking into a changes only a's text, so the two instances share no state; the static_casts
  // rely on Produce building DPT_16001 for this name.
  a->Unpack(Bytes{0x00, 'x', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(static_cast<dpt::DPT_16001*>(a.get())->String(), "x");
  EXPECT_EQ(static_cast<dpt::DPT_16001*>(b.get())->String(), "");
  // Names can share a class: 9.026 builds DPT_9002 and 9.029 builds DPT_9005, so they use those
  // types' clamps.
  EXPECT_NE(dynamic_cast<dpt::DPT_9002*>(dpt::Produce("9.026").get()), nullptr);
  EXPECT_NE(dynamic_cast<dpt::DPT_9005*>(dpt::Produce("9.029").get()), nullptr);
}

TEST(Dpt, ExtraOperations) {
  dpt::DPT_20102 mode;
  mode.value = 4;
  EXPECT_EQ(mode.String(), "Building Protection");
  mode.value = 5;
  // String gives "reserved" for any value that has no mode name, here 5, and 18 and 21 for
  // DPT_20105.
  EXPECT_EQ(mode.String(), "reserved");
  dpt::DPT_20105 control;
  for (auto [v, name] : std::vector<std::pair<uint8_t, std::string>>{
           {0, "Auto"}, {9, "Fan only"}, {13, "Economic Heat/Cool Mode"}, {17, "Emergency Steam Mode"},
           {18, "reserved"}, {20, "NoDem"}, {21, "reserved"}}) {
    control.value = v;
    EXPECT_EQ(control.String(), name);
  }
  dpt::DPT_16000 ascii;
  ascii.text = "plain text";
  EXPECT_TRUE(ascii.IsValid());
  ascii.text = "caf\xC3\xA9";
  EXPECT_FALSE(ascii.IsValid());
  // IsValid counts bytes, so 15 ASCII characters exceed the limit of 14. "café" fails for 16.000
  // but passes for 16.001; the euro sign fails for both.
  ascii.text = std::string(15, 'a');
  EXPECT_FALSE(ascii.IsValid());
  EXPECT_EQ(ascii.Unit(), "");
  dpt::DPT_16001 latin;
  latin.text = "caf\xC3\xA9";
  EXPECT_TRUE(latin.IsValid());
  latin.text = "\xE2\x82\xAC";
  EXPECT_FALSE(latin.IsValid());
  EXPECT_EQ(dpt::ErrInvalidLength.message(), kInvalidLength);
  EXPECT_EQ(dpt::ErrBadReservedBits.message(), kReserved);
}

}  // namespace
