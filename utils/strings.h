// Small text helpers.
#pragma once

#include <string_view>

namespace utils {

// Equal but for the letter case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace utils
