// Small helpers of the codec's tests: hex texts and calendar times.
#pragma once

#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "right/outputs/iec104service/asdu/time.h"

namespace right::outputs::iec104service::asdu::testing {

using Bytes = std::vector<std::uint8_t>;

// "64 01 06" or "640106" -> bytes.
inline Bytes H(std::string_view hex) {
  // Parses two digits per byte, high digit first. A trailing unpaired digit is dropped, and the
  // code has no path for characters other than digits and letters.
  Bytes out;
  int hi = -1;
  for (char ch : hex) {
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::toupper(ch) - 'A' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Bytes -> "64 01 06".
inline std::string Hex(std::span<const std::uint8_t> b) {
  // Each byte becomes two uppercase digits, high nibble first, separated by single spaces; an
  // empty span gives "".
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 0xF];
  }
  return s;
}

// A calendar time in UTC.
inline SysTime T(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  // A null zone makes FromCivil read the fields as UTC.
  return FromCivil(y, mo, d, h, mi, s, ms, nullptr);
}

inline const TimeZone& CST() {
  // A fixed offset of 8 hours east of UTC, 28800 seconds, built once on first use.
  static const TimeZone cst = FixedZone("CST", 8 * 3600);
  return cst;
}

}  // namespace right::outputs::iec104service::asdu::testing
