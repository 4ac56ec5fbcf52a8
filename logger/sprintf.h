// printf-style formatting with the verbs used across the gateway's messages:
// %s text, %d integer, %f six decimals, %v a value's default text, %t boolean,
// %x / %X hexadecimal, "% x" bytes as blank-separated hex, %q quoted text,
// %c character, %e/%g floats, %% a percent sign, with flags, width and
// precision. Arguments left over after the last verb are not shown; a verb
// without an argument renders "%!v(MISSING)".
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

namespace logger {

// Bytes rendered by "% x" and friends.
struct Bytes {
  std::string_view data;
};

class Arg {
 public:
  using Value = std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, Bytes>;

  Arg(bool v) : v_(v) {}
  Arg(char v) : v_(static_cast<int64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>, int> = 0>
  Arg(T v) : v_(static_cast<int64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Arg(T v) : v_(static_cast<uint64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  Arg(T v) : v_(static_cast<int64_t>(v)) {}
  Arg(float v) : v_(static_cast<double>(v)), is_float32_(true) {}
  Arg(double v) : v_(v) {}
  Arg(const char* v) : v_(std::string(v ? v : "<nil>")) {}
  Arg(std::string_view v) : v_(std::string(v)) {}
  Arg(const std::string& v) : v_(v) {}
  Arg(Bytes v) : v_(v) {}
  Arg(const std::exception& e) : v_(std::string(e.what())) {}
  Arg(const std::error_code& e) : v_(e.message()) {}

  const Value& value() const { return v_; }
  bool is_float32() const { return is_float32_; }

 private:
  Value v_;
  bool is_float32_ = false;
};

std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfArgs(format, std::vector<Arg>{Arg(args)...});
}

// The default text of a number (%v): the shortest digits that read back to
// the same value, in exponent form when the exponent is below -4 or at least
// 6 (1500000 -> "1.5e+06", 123456 -> "123456", 0.0001 -> "0.0001").
std::string FormatFloatG(double v, bool float32 = false);
// The shortest text that reads back to the same value, never in exponent form.
std::string FormatFloatPlain(double v, bool float32 = false);
// A number as JSON writes it: plain form, exponent form below 1e-6 or from
// 1e21 on ("1e-07", "1e+21").
std::string FormatFloatJSON(double v, bool float32 = false);
// The backslash escape that quoted text (%q) and JSON strings share for '"',
// '\\', '\n', '\r' and '\t'; nullptr for any other byte.
const char* ShortEscape(unsigned char c);

}  // namespace logger
