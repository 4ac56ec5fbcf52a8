/*
 * Converts KNX datapoint values between text and the bytes a group value carries. Each DPT class
 * pairs Pack (text to bytes) with Unpack (bytes to text); some also keep the unpacked value in a
 * member for String or IsValid. Short forms hold the value in one byte, while long forms put a
 * 0x00 byte first and then the value. Shared helpers parse numbers and build error text that names
 * the part of the input at fault. The registry maps names such as "9.001" or "uint16" to
 * factories, and Produce returns a new codec by name.
 */
#include "left/inputs/knxip/dpt/dpt.h"

#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "utils/strings.h"

namespace left::inputs::knxip::dpt {

namespace {

// Number parsing. Integers: the text is cut at its first "." and the part
// before it must be a whole decimal number.

Error SyntaxError(std::string_view text) { return Error("parsing \"" + std::string(text) + "\": invalid syntax"); }
Error RangeError(std::string_view text) { return Error("parsing \"" + std::string(text) + "\": value out of range"); }

// "12.5" gives "12"; with no '.', find returns npos and the whole text is kept.
std::string_view IntegerPart(std::string_view text) { return text.substr(0, text.find('.')); }

// The integer part of `text` with its rules; the error names that part.
bool ParseIntPart(std::string_view text, utils::IntRules rules, int64_t& out, Error& err) {
  // This is forced on for every caller, so all integer codecs treat a '.' the same way.
  rules.fraction = true;
  const utils::IntParse r = utils::ParseInt64(text, out, rules);
  if (r == utils::IntParse::kOk) return true;
  // The error quotes only the integer part, so "300.5" for a uint8 reports "300".
  err = r == utils::IntParse::kRange ? RangeError(IntegerPart(text)) : SyntaxError(IntegerPart(text));
  return false;
}

// Optional sign, then digits only.
bool ParseInt64(std::string_view text, int64_t& out, Error& err) { return ParseIntPart(text, {}, out, err); }

// Digits only, 0 to 255.
bool ParseUint8(std::string_view text, uint8_t& out, Error& err) {
  int64_t v = 0;
  // With the sign off a '-' is a syntax error; the cap at 255 is checked here because the rules do
  // not apply it.
  if (!ParseIntPart(text, {.sign = false}, v, err)) return false;
  if (v > 255) {
    err = RangeError(IntegerPart(text));
    return false;
  }
  out = static_cast<uint8_t>(v);
  return true;
}

bool ParseInt8(std::string_view text, int8_t& out, Error& err) {
  int64_t v = 0;
  if (!ParseInt64(text, v, err)) {
    if (err.message().ends_with("value out of range")) err = RangeError(IntegerPart(text));
    return false;
  }
  // ParseInt64 allows the full int64 range, so int8 bounds are checked separately.
  if (v < -128 || v > 127) {
    err = RangeError(IntegerPart(text));
    return false;
  }
  out = static_cast<int8_t>(v);
  return true;
}

// The whole text as a decimal floating-point number rounded to 32 bits.
// Infinities and NaN parse ("inf", "nan").
bool ParseFloat(std::string_view text, float& out, Error& err) {
  std::string_view t = text;
  // A single leading '+' is stripped because from_chars does not take one. The check on the next
  // character keeps "+-1" and "++1" failing, and a lone "+" stays and fails too.
  if (t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
  float v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Empty text, text that does not start with a number, or leftover characters are syntax errors:
  // "1.5x" fails.
  if (t.empty() || ec == std::errc::invalid_argument || end != t.data() + t.size()) {
    err = SyntaxError(text);
    return false;
  }
  // from_chars reports out of range for values beyond float, such as "1e40".
  if (ec == std::errc::result_out_of_range) {
    err = RangeError(text);
    return false;
  }
  out = v;
  return true;
}

// As ParseFloat, for codecs whose value goes on to an integer conversion.
bool ParseNumber(std::string_view text, float& out, Error& err) {
  if (!ParseFloat(text, out, err)) return false;
  // NaN is refused because it has no integer conversion. Infinities pass on to callers that clamp
  // them (EncodeFloat16, DPT_5001) or range-check them (DPT_5003).
  if (std::isnan(out)) {
    err = Error("parsing \"" + std::string(text) + "\": not a number");
    return false;
  }
  return true;
}

// Two decimals: 21.5 gives "21.50".
std::string Fixed2(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
  return buf;
}

PackResult Fail(Error err) { return {{}, std::move(err)}; }
UnpackResult FailU(Error err) { return {{}, std::move(err)}; }
// For example "70 outside range [0, 63]".
Error OutOfRange(std::string_view text, const char* range) {
  return Error(std::string(text) + " outside range " + range);
}

// Long form: 0x00 and the value bytes, most significant first.
template <class T>
PackResult Long(T value) {
  // Byte 0 stays 0 and util::Pack fills the rest: a uint16 of 1234 gives {0x00, 0x04, 0xD2}.
  std::vector<uint8_t> out(1 + sizeof(T));
  util::Pack(std::span<uint8_t>(out).subspan(1), value);
  return {std::move(out), {}};
}

template <class T>
T LongValue(std::span<const uint8_t> data) {
  T v{};
  // The result of util::Unpack is ignored here; callers check the length before calling this.
  util::Unpack(data.subspan(1), v);
  return v;
}

UnpackResult Text(int64_t v) { return {std::to_string(v), {}}; }

}  // namespace

// 2-byte float

std::array<uint8_t, 2> EncodeFloat16(float value) {
  // NaN becomes 0, and the value is clamped to what 12 signed mantissa bits times at most 2^15
  // hundredths hold: 2047 * 32768 * 0.01 = 670760.96 and -2048 * 32768 * 0.01 = -671088.64.
  if (std::isnan(value)) value = 0;
  constexpr float kMin = -671088.64f;
  constexpr float kMax = 670760.96f;
  if (value < kMin) value = kMin;
  if (value > kMax) value = kMax;
  // The value is converted to hundredths, truncating toward zero: 21.5 gives 2150. Halving then
  // runs until the value fits 12 signed bits, here 1075 with e = 1; each halving truncates,
  // dropping precision.
  int32_t m = static_cast<int32_t>(value * 100.0f);
  uint8_t e = 0;
  while (m < -2048 || m > 2047) {
    m /= 2;
    ++e;
  }
  // A negative mantissa is stored as 11 bits plus the sign bit 0x80: m = -1 gives bits 2047, so
  // low is 0xFF and high is 0x87.
  const uint32_t bits = static_cast<uint32_t>(m < 0 ? m + 2048 : m);
  // With m = 1075 = 0x433 and e = 1, high is (1 << 3) | 4 = 0x0C and low is 0x33.
  uint8_t high = static_cast<uint8_t>(((e & 0x0F) << 3) | ((bits >> 8) & 0x07));
  if (m < 0) high |= 0x80;
  return {high, static_cast<uint8_t>(bits & 0xFF)};
}

// This reverses EncodeFloat16: 0x0C and 0x33 give m = 1075 and e = 1, so the result is 2 * 10.75 =
// 21.5. With the sign bit set, 2048 is taken off the 11-bit mantissa.
float DecodeFloat16(uint8_t high, uint8_t low) {
  int32_t m = ((high & 0x07) << 8) | low;
  if (high & 0x80) m -= 2048;
  const int e = (high >> 3) & 0x0F;
  return static_cast<float>(1 << e) * (0.01f * static_cast<float>(m));
}

namespace {

// With clamp set, the value is held to [lo, hi] before encoding; without it only EncodeFloat16's
// own limits apply. The result always has 3 bytes, the first being 0x00.
PackResult PackFloat16(std::string_view text, float lo, float hi, bool clamp) {
  float v = 0;
  Error err;
  if (!ParseNumber(text, v, err)) return Fail(err);
  if (clamp) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
  }
  auto b = EncodeFloat16(v);
  return {{0x00, b[0], b[1]}, {}};
}

UnpackResult UnpackFloat16(std::span<const uint8_t> data, float lo, float hi, const char* range_message) {
  // Exactly 3 bytes are required, and byte 0 is not read.
  if (data.size() != 3) return FailU(ErrInvalidLength);
  const float v = DecodeFloat16(data[1], data[2]);
  // A null range_message means no check at all. Otherwise it is a printf format that gets the
  // decoded value as a double.
  if (range_message && (v < lo || v > hi)) {
    char buf[128];
    std::snprintf(buf, sizeof buf, range_message, static_cast<double>(v));
    return FailU(Error(buf));
  }
  return {Fixed2(v), {}};
}

}  // namespace

// Short forms

size_t DPT_Bool::Length() const { return 1; }
// Any non-zero integer packs as 0x01: "2" and "-1" both give 0x01.
PackResult DPT_Bool::Pack(std::string_view text) const {
  int64_t v = 0;
  Error err;
  if (!ParseInt64(text, v, err)) return Fail(err);
  return {{static_cast<uint8_t>(v != 0 ? 0x01 : 0x00)}, {}};
}
UnpackResult DPT_Bool::Unpack(std::span<const uint8_t> data) {
  if (data.size() != 1) return FailU(ErrInvalidLength);
  // Only bit 0 is read, so 0xFE unpacks as "0".
  return {(data[0] & 0x01) ? "1" : "0", {}};
}

namespace {

// ParseUint8 limits the input to 0-255 first, so "300" gets its range error, while "4" for a 0-3
// type gets "4 outside range [0, 3]".
PackResult PackSmall(std::string_view text, uint8_t max, const char* range) {
  uint8_t v = 0;
  Error err;
  if (!ParseUint8(text, v, err)) return Fail(err);
  if (v > max) return Fail(OutOfRange(text, range));
  return {{v}, {}};
}

UnpackResult UnpackSmall(std::span<const uint8_t> data, uint8_t max) {
  if (data.size() != 1) return FailU(ErrInvalidLength);
  // A byte above max is reported as reserved bits set.
  if (data[0] > max) return FailU(ErrBadReservedBits);
  return Text(data[0]);
}

}  // namespace

size_t DPT_2::Length() const { return 1; }
PackResult DPT_2::Pack(std::string_view text) const { return PackSmall(text, 3, "[0, 3]"); }
UnpackResult DPT_2::Unpack(std::span<const uint8_t> data) { return UnpackSmall(data, 3); }

size_t DPT_23::Length() const { return 1; }
PackResult DPT_23::Pack(std::string_view text) const { return PackSmall(text, 3, "[0, 3]"); }
UnpackResult DPT_23::Unpack(std::span<const uint8_t> data) { return UnpackSmall(data, 3); }

size_t DPT_3::Length() const { return 1; }
PackResult DPT_3::Pack(std::string_view text) const { return PackSmall(text, 15, "[0, 15]"); }
UnpackResult DPT_3::Unpack(std::span<const uint8_t> data) { return UnpackSmall(data, 15); }

size_t DPT_3007::Length() const { return 1; }
// The magnitude picks a code from thresholds: at least 100 gives 1, 50 gives 2, 25 gives 3, 12
// gives 4, 6 gives 5, 3 gives 6, 1 gives 7, and 0 gives 0. Bit 3 is set for positive input, so
// "30" gives 0x0B, "-30" gives 0x03 and "0" gives 0x00.
PackResult DPT_3007::Pack(std::string_view text) const {
  int64_t v = 0;
  Error err;
  if (!ParseInt64(text, v, err)) return Fail(err);
  // The magnitude is taken as unsigned so the most negative int64 negates without overflow.
  const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  uint8_t code = 0;
  if (mag >= 100) {
    code = 1;
  } else if (mag >= 50) {
    code = 2;
  } else if (mag >= 25) {
    code = 3;
  } else if (mag >= 12) {
    code = 4;
  } else if (mag >= 6) {
    code = 5;
  } else if (mag >= 3) {
    code = 6;
  } else if (mag >= 1) {
    code = 7;
  }
  if (v > 0) code |= 0x08;
  return {{code}, {}};
}
UnpackResult DPT_3007::Unpack(std::span<const uint8_t> data) {
  if (data.size() != 1) return FailU(ErrInvalidLength);
  if (data[0] > 15) return FailU(ErrBadReservedBits);
  // Unpack returns each code's threshold, not the original number: "30" packs as 0x0B and unpacks
  // as "25".
  static constexpr int64_t kMagnitude[8] = {0, 100, 50, 25, 12, 6, 3, 1};
  const int64_t mag = kMagnitude[data[0] & 0x07];
  return Text((data[0] & 0x08) ? mag : -mag);
}

// Long forms

size_t DPT_4001::Length() const { return 2; }
// Only the first code point is used and the rest of the text is ignored; "é", two UTF-8 bytes,
// packs as {0x00, 0xE9}.
PackResult DPT_4001::Pack(std::string_view text) const {
  if (text.empty()) return Fail(Error("string is empty"));
  const util::CodePoint c = util::NextCodePoint(text);
  if (c.value == util::InvalidCodePoint) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "unable to encode string: byte 0x%02x is not valid UTF-8",
                  static_cast<uint8_t>(text[0]));
    return Fail(Error(buf));
  }
  if (c.value > 0xFF) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "unable to encode string: character U+%04X is not in ISO-8859-1", c.value);
    return Fail(Error(buf));
  }
  return {{0x00, static_cast<uint8_t>(c.value)}, {}};
}
UnpackResult DPT_4001::Unpack(std::span<const uint8_t> data) {
  if (data.size() != 2) return FailU(ErrInvalidLength);
  std::string out;
  // The Latin-1 byte is turned back into UTF-8, so 0xE9 gives "é".
  util::AppendUtf8(out, data[1]);
  return {out, {}};
}

size_t DPT_UInt8::Length() const { return 2; }
PackResult DPT_UInt8::Pack(std::string_view text) const {
  uint8_t v = 0;
  Error err;
  if (!ParseUint8(text, v, err)) return Fail(err);
  return Long(v);
}
UnpackResult DPT_UInt8::Unpack(std::span<const uint8_t> data) {
  if (data.size() != 2) return FailU(ErrInvalidLength);
  return Text(data[1]);
}

size_t DPT_Int8::Length() const { return 2; }
PackResult DPT_Int8::Pack(std::string_view text) const {
  int8_t v = 0;
  Error err;
  if (!ParseInt8(text, v, err)) return Fail(err);
  return Long(v);
}
UnpackResult DPT_Int8::Unpack(std::span<const uint8_t> data) {
  if (data.size() != 2) return FailU(ErrInvalidLength);
  // The byte is read as signed, so 0xFF gives "-1".
  return Text(static_cast<int8_t>(data[1]));
}

size_t DPT_5001::Length() const { return 2; }
// A percentage maps to 0-255 by scaling by 2.55 and truncating: "50" gives 127 (127.49...). Input
// at or below 0 gives 0 and at or above 100 gives 255, which keeps the cast in range.
PackResult DPT_5001::Pack(std::string_view text) const {
  float f = 0;
  Error err;
  if (!ParseNumber(text, f, err)) return Fail(err);
  uint8_t v;
  if (f <= 0) {
    v = 0;
  } else if (f >= 100) {
    v = 255;
  } else {
    v = static_cast<uint8_t>(static_cast<double>(f) * 2.55);
  }
  return Long(v);
}
UnpackResult DPT_5001::Unpack(std::span<const uint8_t> data) {
  if (data.size() != 2) return FailU(ErrInvalidLength);
  // Unpack rounds, so 127 gives 127 / 2.55 = 49.8, printed as "50", and 255 gives "100".
  return Text(static_cast<int64_t>(std::round(static_cast<float>(data[1]) / 2.55f)));
}

size_t DPT_5003::Length() const { return 2; }
PackResult DPT_5003::Pack(std::string_view text) const {
  float f = 0;
  Error err;
  if (!ParseNumber(text, f, err)) return Fail(err);
  if (f < 0 || f > 360) return Fail(OutOfRange(text, "[0, 360]"));
  uint8_t v;
  if (f == 0) {
    v = 0;
  } else if (f == 360) {
    v = 255;
  } else {
    // An angle maps by 255/360 and truncates: 180 gives 127 (127.5). Unpack turns 127 back into
    // 179 (179.29 rounded).
    v = static_cast<uint8_t>(static_cast<double>(f) * 255 / 360);
  }
  return Long(v);
}
UnpackResult DPT_5003::Unpack(std::span<const uint8_t> data) {
  if (data.size() != 2) return FailU(ErrInvalidLength);
  return Text(static_cast<int64_t>(std::round(static_cast<float>(data[1]) * 360.0f / 255.0f)));
}

namespace {

// The range is checked in int64 before narrowing: "-1" for uint16 gives "-1 outside range [0,
// 65535]".
template <class T>
PackResult PackRanged(std::string_view text, const char* range) {
  int64_t v = 0;
  Error err;
  if (!ParseInt64(text, v, err)) return Fail(err);
  if (v < std::numeric_limits<T>::min() || v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    return Fail(OutOfRange(text, range));
  }
  return Long(static_cast<T>(v));
}

template <class T>
UnpackResult UnpackLong(std::span<const uint8_t> data) {
  // The length must be exactly 1 + sizeof(T): 3 for 16-bit values and 5 for 32-bit values.
  if (data.size() != 1 + sizeof(T)) return FailU(ErrInvalidLength);
  return Text(LongValue<T>(data));
}

}  // namespace

size_t DPT_UInt16::Length() const { return 3; }
PackResult DPT_UInt16::Pack(std::string_view text) const { return PackRanged<uint16_t>(text, "[0, 65535]"); }
UnpackResult DPT_UInt16::Unpack(std::span<const uint8_t> data) { return UnpackLong<uint16_t>(data); }

size_t DPT_Int16::Length() const { return 3; }
PackResult DPT_Int16::Pack(std::string_view text) const { return PackRanged<int16_t>(text, "[-32768, 32767]"); }
UnpackResult DPT_Int16::Unpack(std::span<const uint8_t> data) { return UnpackLong<int16_t>(data); }

size_t DPT_UInt32::Length() const { return 5; }
PackResult DPT_UInt32::Pack(std::string_view text) const { return PackRanged<uint32_t>(text, "[0, 4294967295]"); }
UnpackResult DPT_UInt32::Unpack(std::span<const uint8_t> data) { return UnpackLong<uint32_t>(data); }

size_t DPT_Int32::Length() const { return 5; }
PackResult DPT_Int32::Pack(std::string_view text) const {
  return PackRanged<int32_t>(text, "[-2147483648, 2147483647]");
}
UnpackResult DPT_Int32::Unpack(std::span<const uint8_t> data) { return UnpackLong<int32_t>(data); }

size_t DPT_Float16::Length() const { return 3; }
// This has no clamp and no range check on unpack, so only EncodeFloat16's limits apply.
PackResult DPT_Float16::Pack(std::string_view text) const { return PackFloat16(text, 0, 0, false); }
UnpackResult DPT_Float16::Unpack(std::span<const uint8_t> data) { return UnpackFloat16(data, 0, 0, nullptr); }

size_t DPT_9001::Length() const { return 3; }
// Pack clamps while Unpack refuses: "-300" packs as -273, but a decoded value below -273 is an
// error.
PackResult DPT_9001::Pack(std::string_view text) const { return PackFloat16(text, -273, 670760, true); }
UnpackResult DPT_9001::Unpack(std::span<const uint8_t> data) {
  return UnpackFloat16(data, -273, 670760, "%.2f outside range [-273, 670760]");
}

size_t DPT_9002::Length() const { return 3; }
PackResult DPT_9002::Pack(std::string_view text) const { return PackFloat16(text, -670760, 670760, true); }
UnpackResult DPT_9002::Unpack(std::span<const uint8_t> data) {
  return UnpackFloat16(data, -670760, 670760, "%.2f outside range [-670760, 670760]");
}

size_t DPT_9005::Length() const { return 3; }
PackResult DPT_9005::Pack(std::string_view text) const { return PackFloat16(text, 0, 670760, true); }
UnpackResult DPT_9005::Unpack(std::span<const uint8_t> data) {
  return UnpackFloat16(data, 0, 670760, "%.2f outside range [0, 670760]");
}

size_t DPT_9027::Length() const { return 3; }
PackResult DPT_9027::Pack(std::string_view text) const { return PackFloat16(text, -459.6f, 670760, true); }
UnpackResult DPT_9027::Unpack(std::span<const uint8_t> data) {
  return UnpackFloat16(data, -459.6f, 670760, "rain amount %.2f outside range [-459.6, 670760]");
}

size_t DPT_Float32::Length() const { return 5; }
// This uses ParseFloat rather than ParseNumber, so NaN and infinities are packed as their IEEE bit
// patterns. memcpy moves the bits into an integer that Long then writes.
PackResult DPT_Float32::Pack(std::string_view text) const {
  float f = 0;
  Error err;
  if (!ParseFloat(text, f, err)) return Fail(err);
  uint32_t bits = 0;
  static_assert(sizeof bits == sizeof f);
  std::memcpy(&bits, &f, sizeof bits);
  return Long(bits);
}
UnpackResult DPT_Float32::Unpack(std::span<const uint8_t> data) {
  if (data.size() != 5) return FailU(ErrInvalidLength);
  const uint32_t bits = LongValue<uint32_t>(data);
  float f = 0;
  std::memcpy(&f, &bits, sizeof f);
  return {Fixed2(f), {}};
}

// Texts

namespace {

// 14 character bytes; a character above `max` becomes a space, as does a byte
// that is not UTF-8.
PackResult PackText(std::string_view text, uint32_t max) {
  // The output is always 15 bytes: 0x00 and then 14 character bytes, zero-padded. Characters after
  // the 14th are dropped, and each step takes one code point and writes one byte.
  std::vector<uint8_t> out(15, 0);
  for (size_t i = 1; i < 15 && !text.empty(); ++i) {
    const util::CodePoint c = util::NextCodePoint(text);
    out[i] = c.value <= max ? static_cast<uint8_t>(c.value) : 0x20;
    text.remove_prefix(c.length);
  }
  return {std::move(out), {}};
}

// The 14 limit counts bytes, not characters, so nine "é" (18 bytes) fail here even though PackText
// would pack them.
bool TextIsValid(std::string_view text, uint32_t max) {
  if (text.size() > 14) return false;
  while (!text.empty()) {
    const util::CodePoint c = util::NextCodePoint(text);
    if (c.value > max) return false;  // InvalidCodePoint included
    text.remove_prefix(c.length);
  }
  return true;
}

}  // namespace

PackResult DPT_16000::Pack(std::string_view in) const { return PackText(in, 0x7F); }
UnpackResult DPT_16000::Unpack(std::span<const uint8_t> data) {
  if (data.size() != 15) return FailU(ErrInvalidLength);
  std::string out;
  // Reading stops at the first zero byte, and each byte is cut to 7 bits.
  for (size_t i = 1; i < 15 && data[i] != 0; ++i) out.push_back(static_cast<char>(data[i] & 0x7F));
  // The text is kept so IsValid can check the last unpacked value.
  text = out;
  return {out, {}};
}
bool DPT_16000::IsValid() const { return TextIsValid(text, 0x7F); }

PackResult DPT_16001::Pack(std::string_view in) const { return PackText(in, 0xFF); }
UnpackResult DPT_16001::Unpack(std::span<const uint8_t> data) {
  if (data.size() != 15) return FailU(ErrInvalidLength);
  std::string out;
  // Each byte is taken as Latin-1 and appended as UTF-8.
  for (size_t i = 1; i < 15 && data[i] != 0; ++i) util::AppendUtf8(out, data[i]);
  text = out;
  return {out, {}};
}
bool DPT_16001::IsValid() const { return TextIsValid(text, 0xFF); }

// Scene, scene control, HVAC modes

size_t DPT_17001::Length() const { return 2; }
PackResult DPT_17001::Pack(std::string_view text) const {
  int64_t v = 0;
  Error err;
  if (!ParseInt64(text, v, err)) return Fail(err);
  if (v < 0) return Fail(OutOfRange(text, "[0, 63]"));
  // Negative input is refused, but values above 63 are clamped rather than refused: "100" packs as
  // 63.
  return Long(static_cast<uint8_t>(v > 63 ? 63 : v));
}
UnpackResult DPT_17001::Unpack(std::span<const uint8_t> data) {
  if (data.size() != 2) return FailU(ErrInvalidLength);
  if (data[1] > 63) return FailU(Error(std::to_string(data[1]) + " outside range [0, 63]"));
  return Text(data[1]);
}

namespace {
// Allows 0-63 and the same range with bit 7 set (128-191); bit 6 must be clear, so 64 fails and
// 130 passes.
bool SceneControl(int64_t v) { return (v >= 0 && v <= 63) || (v >= 128 && v <= 191); }
}  // namespace

size_t DPT_18001::Length() const { return 2; }
PackResult DPT_18001::Pack(std::string_view text) const {
  int64_t v = 0;
  Error err;
  if (!ParseInt64(text, v, err)) return Fail(err);
  if (!SceneControl(v)) return Fail(OutOfRange(text, "[0, 63],[128,191]"));
  return Long(static_cast<uint8_t>(v));
}
UnpackResult DPT_18001::Unpack(std::span<const uint8_t> data) {
  if (data.size() != 2) return FailU(ErrInvalidLength);
  if (!SceneControl(data[1])) return FailU(Error(std::to_string(data[1]) + " outside range [0, 63],[128,191]"));
  return Text(data[1]);
}

PackResult DPT_20102::Pack(std::string_view text) const {
  int64_t v = 0;
  Error err;
  if (!ParseInt64(text, v, err)) return Fail(err);
  if (v < 0 || v > 4) return Fail(OutOfRange(text, "[0,4]"));
  return Long(static_cast<uint8_t>(v));
}
UnpackResult DPT_20102::Unpack(std::span<const uint8_t> data) {
  if (data.size() != 2) return FailU(ErrInvalidLength);
  if (data[1] > 4) return FailU(Error(std::to_string(data[1]) + " outside range [0, 4]"));
  // The value is kept so String can name it.
  value = data[1];
  return Text(data[1]);
}
std::string DPT_20102::String() const {
  static const char* const kNames[] = {"Auto", "Comfort", "Standby", "Economy", "Building Protection"};
  // There are five names, one for each value 0-4 that Unpack accepts.
  return value <= 4 ? kNames[value] : "reserved";
}

namespace {
// Allows 0-17 and 20; 18, 19 and anything above 20 are refused.
bool HvacControlMode(int64_t v) { return (v >= 0 && v <= 17) || v == 20; }
}  // namespace

PackResult DPT_20105::Pack(std::string_view text) const {
  int64_t v = 0;
  Error err;
  if (!ParseInt64(text, v, err)) return Fail(err);
  if (!HvacControlMode(v)) return Fail(OutOfRange(text, "[0, 17],20"));
  return Long(static_cast<uint8_t>(v));
}
UnpackResult DPT_20105::Unpack(std::span<const uint8_t> data) {
  if (data.size() != 2) return FailU(ErrInvalidLength);
  if (!HvacControlMode(data[1])) return FailU(Error(std::to_string(data[1]) + " outside range [0, 17],20"));
  value = data[1];
  return Text(data[1]);
}
std::string DPT_20105::String() const {
  static const char* const kNames[] = {"Auto",
                                       "Heat",
                                       "Morning Warmup",
                                       "Cool",
                                       "Night Purge",
                                       "Precool",
                                       "Off",
                                       "Test",
                                       "Emergency Heat",
                                       "Fan only",
                                       "Free Cool",
                                       "Ice",
                                       "Maximum Heating Mode",
                                       "Economic Heat/Cool Mode",
                                       "Dehumidification",
                                       "Calibration Mode",
                                       "Emergency Cool Mode",
                                       "Emergency Steam Mode"};
  if (value <= 17) return kNames[value];
  return value == 20 ? "NoDem" : "reserved";
}

// Expects exactly three parts of 0-255 joined by ':': "50:100:200" gives {0x00, 50, 100, 200}. Any
// failure returns the same format error, not the part's own parse error.
PackResult DPT_232600::Pack(std::string_view text) const {
  const Error format("RGB Error Fromat: " + std::string(text) + ", e.g 50:100:200");
  uint8_t rgb[3];
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    const size_t colon = rest.find(':');
    const bool last = i == 2;
    // The first two parts must end at a colon and the last must not contain one, so "1:2" and
    // "1:2:3:4" both fail.
    if (last != (colon == std::string_view::npos)) return Fail(format);
    Error err;
    if (!ParseUint8(rest.substr(0, colon), rgb[i], err)) return Fail(format);
    if (!last) rest.remove_prefix(colon + 1);
  }
  return {{0x00, rgb[0], rgb[1], rgb[2]}, {}};
}
UnpackResult DPT_232600::Unpack(std::span<const uint8_t> data) {
  if (data.size() != 4) return FailU(ErrInvalidLength);
  Red = data[1], Green = data[2], Blue = data[3];
  return {std::to_string(Red) + ":" + std::to_string(Green) + ":" + std::to_string(Blue), {}};
}

// Registry

namespace {

using Factory = std::unique_ptr<DataPointType> (*)();

template <class T>
std::unique_ptr<DataPointType> Make() {
  return std::make_unique<T>();
}

// The map is a function-local static, built on first use; its keys view string literals, so they
// stay valid. Several names share one codec, e.g. "20.x" uses DPT_UInt8 and "3.008" uses DPT_3007.
const std::map<std::string_view, Factory>& dptTypes() {
  static const std::map<std::string_view, Factory> types = {
      {"1.x", Make<DPT_Bool>},       {"bool", Make<DPT_Bool>},       {"2.x", Make<DPT_2>},
      {"3.x", Make<DPT_3>},          {"3.007", Make<DPT_3007>},      {"3.008", Make<DPT_3007>},
      {"4.x", Make<DPT_4001>},       {"4.001", Make<DPT_4001>},      {"4.002", Make<DPT_4001>},
      {"5.x", Make<DPT_UInt8>},      {"5.004", Make<DPT_UInt8>},     {"5.005", Make<DPT_UInt8>},
      {"5.006", Make<DPT_UInt8>},    {"5.010", Make<DPT_UInt8>},     {"5.100", Make<DPT_UInt8>},
      {"20.x", Make<DPT_UInt8>},     {"uint8", Make<DPT_UInt8>},     {"5.001", Make<DPT_5001>},
      {"5.003", Make<DPT_5003>},     {"6.x", Make<DPT_Int8>},        {"int8", Make<DPT_Int8>},
      {"7.x", Make<DPT_UInt16>},     {"uint16", Make<DPT_UInt16>},   {"8.x", Make<DPT_Int16>},
      {"int16", Make<DPT_Int16>},    {"9.x", Make<DPT_Float16>},     {"float16", Make<DPT_Float16>},
      {"9.001", Make<DPT_9001>},     {"9.002", Make<DPT_9002>},      {"9.003", Make<DPT_9002>},
      {"9.010", Make<DPT_9002>},     {"9.011", Make<DPT_9002>},      {"9.020", Make<DPT_9002>},
      {"9.021", Make<DPT_9002>},     {"9.022", Make<DPT_9002>},      {"9.023", Make<DPT_9002>},
      {"9.024", Make<DPT_9002>},     {"9.025", Make<DPT_9002>},      {"9.026", Make<DPT_9002>},
      {"9.004", Make<DPT_9005>},     {"9.005", Make<DPT_9005>},      {"9.006", Make<DPT_9005>},
      {"9.007", Make<DPT_9005>},     {"9.008", Make<DPT_9005>},      {"9.028", Make<DPT_9005>},
      {"9.029", Make<DPT_9005>},     {"9.027", Make<DPT_9027>},      {"12.x", Make<DPT_UInt32>},
      {"uint32", Make<DPT_UInt32>},  {"13.x", Make<DPT_Int32>},      {"int32", Make<DPT_Int32>},
      {"14.x", Make<DPT_Float32>},   {"float32", Make<DPT_Float32>}, {"16.000", Make<DPT_16000>},
      {"16.001", Make<DPT_16001>},   {"17.x", Make<DPT_17001>},      {"18.x", Make<DPT_18001>},
      {"20.102", Make<DPT_20102>},   {"20.105", Make<DPT_20105>},    {"23.x", Make<DPT_23>},
      {"232.x", Make<DPT_232600>},
  };
  return types;
}

}  // namespace

std::unique_ptr<DataPointType> Produce(std::string_view name) {
  const auto& types = dptTypes();
  auto it = types.find(name);
  // An unknown name gives nullptr. Each call builds a new instance, so codecs that keep unpacked
  // values are never shared.
  return it == types.end() ? nullptr : it->second();
}

bool SupportedType(std::string_view name) { return dptTypes().contains(name); }

std::vector<std::string> TypeNames() {
  std::vector<std::string> names;
  // std::map yields keys in sorted byte order, so digit-led names such as "1.x" come before
  // "bool".
  for (const auto& [name, factory] : dptTypes()) names.emplace_back(name);
  return names;
}

}  // namespace left::inputs::knxip::dpt
