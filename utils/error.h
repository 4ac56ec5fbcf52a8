// The outcome of a call that can fail: empty on success, otherwise the error
// text. Every package names it `Error` through this one type.
#pragma once

#include <optional>
#include <string>

namespace utils {

using Error = std::optional<std::string>;

}  // namespace utils
