// Local date and time as the gateway writes it in logs, records and files.
#pragma once

#include <cstdint>
#include <string>

namespace utils {

// The layout every local time of the gateway uses: "YYYY-MM-DD hh:mm:ss".
inline constexpr const char* kLocalTimeLayout = "%Y-%m-%d %H:%M:%S";

// `unix_seconds` (seconds since 1970) as local time in `layout` (strftime).
std::string FormatLocalTime(int64_t unix_seconds, const char* layout = kLocalTimeLayout);
// The current local time in `layout`.
std::string LocalTimeNow(const char* layout = kLocalTimeLayout);

}  // namespace utils
