#pragma once

#include <string>

namespace utils {

// Tolerant numeric equality: both texts parse as numbers, their integer parts
// agree, and the shorter text is a prefix of the longer one ("1.5" == "1.50",
// "1" == "1.9", "01" != "1"). On a non-number: false with
// "convert failure:<left>,<right>" in `err`.
bool CompareValue(const std::string& left, const std::string& right, std::string* err = nullptr);

// Parses a whole text as a 64-bit float the way the configuration and devices
// write numbers (leading/trailing junk rejected); false when it is not one.
bool ParseFloat(const std::string& s, double& out);

}  // namespace utils
