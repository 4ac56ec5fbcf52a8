// The value masks of HJ 212 pollutant items: "N<digits>[.<decimals>]" for
// numbers and "C<length>" for text. Apply checks one value against its mask
// and formats it for the data segment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace right::outputs::hj212pusher::uitls {

// Error texts.
extern const char* const ErrValue;     // "invalid value"
extern const char* const ErrMask;      // "invalid data type mask"
extern const char* const ErrOutBound;  // "value is outbound mask"

enum MaskKind : int { kNumber = 0, kText = 1, kInvalid = 100 };

// A plain decimal number: optional sign, digits with an optional point, an
// optional exponent. Infinities, NaN and hexadecimal forms are refused, as is
// a number beyond the double range.
bool ParseDecimal(std::string_view s, double& out);
// A decimal integer with an optional sign that fits 64 bits.
bool ParseInteger(std::string_view s, int64_t& out);

// The kind of a mask; kInvalid with ErrMask (in `err`) when it is none.
MaskKind checkMask(std::string_view mask, const char** err = nullptr);
// The integer digits and decimals of an "N" mask; false with ErrMask when
// the mask does not give them.
bool splitNumberMask(std::string_view mask, int64_t& digits, int64_t& decimals);

// `value` checked against and formatted by `mask`. On failure the result is
// empty and `err` names ErrMask, ErrValue or ErrOutBound. Two cases print a
// plain warning line on standard error (see the implementation).
std::string Apply(std::string_view mask, std::string_view value, const char** err);

// A plain diagnostic line on standard error: "yyyy/mm/dd hh:mm:ss <text>".
void PrintPlain(std::string_view text);

}  // namespace right::outputs::hj212pusher::uitls
