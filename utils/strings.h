// Small text helpers.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// Equal but for the letter case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// The ASCII letters in lower case; every other byte as it is.
char Lower(char c);
std::string Lower(std::string s);

}  // namespace utils
