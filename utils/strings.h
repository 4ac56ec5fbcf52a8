// Small text helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// Equal but for the letter case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// The ASCII letters in lower case; every other byte as it is.
char Lower(char c);
std::string Lower(std::string s);

// `s` with each "%XX" (two hex digits) turned into its byte, as URLs carry
// their parts; false for a "%" without two hex digits after it.
bool PercentDecode(std::string_view s, std::string& out);

// Go's strconv.ParseFloat(s, 64) syntax: optional sign, decimal or "0x" hex
// mantissa (hex needs a "p" exponent), "_" between digits, "inf"/"nan".
// False for anything else and for a value beyond the float64 range.
bool ParseFloat64(std::string_view s, double& out);

// What ParseInt64 found wrong with a text.
enum class IntParse { kOk, kSyntax, kRange };

// The text rules of ParseInt64 that differ between callers.
struct IntRules {
  bool sign = true;       // one leading '+' or '-' is read
  bool fraction = false;  // the text ends at its first '.': "12.9" reads 12
};

// Go's strconv.ParseInt(s, 10, 64) syntax: one optional sign, then decimal
// digits only (leading zeros allowed), the whole text; no spaces, no "_".
// kSyntax for anything else (an empty text too), kRange for a value beyond
// int64 (whichever of the two comes first, as Go reports). `out` is set
// only on kOk.
IntParse ParseInt64(std::string_view s, int64_t& out, IntRules rules = {});

// The length of the valid UTF-8 sequence at s[i] and its code point in
// `cp`; 0 when the bytes there are not one (overlong forms, surrogates and
// anything past U+10FFFF are not).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp);

}  // namespace utils
