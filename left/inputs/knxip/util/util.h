// Field packer of the KNXnet/IP and cEMI codecs: big-endian integers, byte
// strings, nested records and fixed-width ISO-8859-1 texts.
//
// Packing writes at the front of a caller's buffer that the caller sized from
// the record's Size(); a buffer shorter than the field is a programming error
// and throws std::length_error (nothing is ever written past a buffer).
// Unpacking reads from the front of the received bytes and never reads past
// them: a field that needs more bytes than remain fails with "unexpected EOF".
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace left::inputs::knxip::util {

// An error value; a default-constructed one means success.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit operator bool() const { return !message_.empty(); }
  const std::string& message() const { return message_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

inline const Error ErrBadRead{"bad read"};
inline const Error ErrBadWrite{"bad write"};
inline const Error ErrUnexpectedEOF{"unexpected EOF"};

// What an unpack reports: the bytes consumed and the error (callers ignore the
// count when there is an error).
struct Result {
  size_t n = 0;
  Error err;
};

// A record that packs itself into the front of a buffer of at least Size() bytes.
class Packable {
 public:
  virtual ~Packable() = default;
  virtual void Pack(std::span<uint8_t> buffer) const = 0;
  virtual size_t Size() const = 0;
};

// A record that parses itself from the front of the data.
class Unpackable {
 public:
  virtual ~Unpackable() = default;
  virtual Result Unpack(std::span<const uint8_t> data) = 0;
};

template <class T>
concept PackableRecord = requires(const T& v, std::span<uint8_t> b) {
  v.Pack(b);
  { v.Size() } -> std::convertible_to<size_t>;
};

template <class T>
concept UnpackableRecord = requires(T& v, std::span<const uint8_t> d) {
  { v.Unpack(d) } -> std::same_as<Result>;
};

// The integer kinds: 8, 16, 32 and 64 bits, signed or unsigned (bool and
// character types are not integers of the wire format).
template <class T>
concept WireInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                      !std::same_as<T, wchar_t> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

[[noreturn]] void ThrowShortBuffer(size_t have, size_t need);

// Throws std::length_error when `buffer` holds fewer than `need` bytes.
inline void RequireRoom(std::span<uint8_t> buffer, size_t need) {
  if (buffer.size() < need) ThrowShortBuffer(buffer.size(), need);
}

// Integer field, most significant byte first, two's complement for signed values.
template <WireInteger T>
size_t Pack(std::span<uint8_t> buffer, T value) {
  RequireRoom(buffer, sizeof(T));
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) {
    buffer[i] = static_cast<uint8_t>(u >> (8 * (sizeof(T) - 1 - i)));
  }
  return sizeof(T);
}

// Byte string: copies as many bytes as fit (the shorter of the two lengths).
inline size_t Pack(std::span<uint8_t> buffer, std::span<const uint8_t> bytes) {
  size_t n = bytes.size() < buffer.size() ? bytes.size() : buffer.size();
  for (size_t i = 0; i < n; ++i) buffer[i] = bytes[i];
  return n;
}
inline size_t Pack(std::span<uint8_t> buffer, const std::vector<uint8_t>& bytes) {
  return Pack(buffer, std::span<const uint8_t>(bytes));
}

// Nested record: its Pack, then its Size.
template <PackableRecord T>
size_t Pack(std::span<uint8_t> buffer, const T& record) {
  size_t size = record.Size();
  RequireRoom(buffer, size);
  record.Pack(buffer);
  return size;
}

template <WireInteger T>
Result Unpack(std::span<const uint8_t> data, T& target) {
  if (data.size() < sizeof(T)) return {0, ErrUnexpectedEOF};
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>((u << 8) | data[i]);
  target = static_cast<T>(u);
  return {sizeof(T), {}};
}

// Byte string of the target's length n: exactly n bytes are copied.
inline Result Unpack(std::span<const uint8_t> data, std::span<uint8_t> target) {
  if (data.size() < target.size()) return {0, ErrUnexpectedEOF};
  for (size_t i = 0; i < target.size(); ++i) target[i] = data[i];
  return {target.size(), {}};
}
inline Result Unpack(std::span<const uint8_t> data, std::vector<uint8_t>& target) {
  return Unpack(data, std::span<uint8_t>(target));
}
template <size_t N>
Result Unpack(std::span<const uint8_t> data, std::array<uint8_t, N>& target) {
  return Unpack(data, std::span<uint8_t>(target));
}

template <UnpackableRecord T>
Result Unpack(std::span<const uint8_t> data, T& record) {
  return record.Unpack(data);
}

// Reads the targets one after the other. At the first error: the offset
// reached (with what the failing target reported) and that error.
template <class... T>
Result UnpackSome(std::span<const uint8_t> data, T&... targets) {
  Result total;
  auto one = [&](auto& target) {
    if (total.err) return;
    Result r = Unpack(data.subspan(total.n), target);
    total.n += r.n;
    total.err = r.err;
  };
  (one(targets), ...);
  return total;
}

// Fixed-width ISO-8859-1 text of exactly `max_len` bytes, padded with 0 bytes;
// a longer text keeps its first max_len - 1 bytes and a 0 byte. `text` is
// UTF-8; a character above U+00FF (or a byte that is not UTF-8) fails with
// "unable to encode string: %s". Returns max_len. max_len is at least 1.
struct StringResult {
  size_t n = 0;
  Error err;
};
StringResult PackString(std::span<uint8_t> buffer, size_t max_len, std::string_view text);

// Reads `max_len` bytes, drops the trailing 0 bytes and decodes ISO-8859-1
// into UTF-8 `target`.
Result UnpackString(std::span<const uint8_t> data, size_t max_len, std::string& target);

// ISO-8859-1 conversions between the gateway's UTF-8 texts and the wire.
// Latin1FromUtf8 fails (returns false, `err` set) at the first character above
// U+00FF or the first byte that is not part of valid UTF-8.
bool Latin1FromUtf8(std::string_view utf8, std::string& latin1, std::string* err = nullptr);
std::string Utf8FromLatin1(std::string_view latin1);

// UTF-8 decoding one character at a time: returns the code point of the
// character at the front of `text` and its byte length; a byte that does not
// start a valid UTF-8 sequence gives InvalidCodePoint with length 1.
inline constexpr uint32_t InvalidCodePoint = 0xFFFFFFFF;
struct CodePoint {
  uint32_t value;
  size_t length;
};
CodePoint NextCodePoint(std::string_view text);
// Appends the UTF-8 form of `cp` (at most U+10FFFF) to `out`.
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace left::inputs::knxip::util
