// Hiding secrets in texts bound for a log: connection texts and the errors
// of client libraries, in every form the gateway meets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace utils {

// What stands in for a hidden secret.
inline constexpr std::string_view kMaskText = "***";

// `text` with its secrets hidden:
//   - every occurrence of each text of `secrets` (known passwords);
//   - the password of a "user:password@" part of a URL
//     ("postgresql://u:***@host/db") or of a MySQL connection text
//     ("u:***@tcp(host:3306)/db", "@unix(", "@/"), the user kept;
//   - the value of a password key in key=value texts (password, pwd,
//     passwd; any letter case; separated by ";", "&" or blanks), plain, in
//     quotes or in ODBC braces: "password=***".
std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets = {});

}  // namespace utils
