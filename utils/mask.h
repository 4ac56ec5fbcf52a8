// Hiding secrets in texts bound for a log: connection texts and the errors
// of client libraries, in every form the gateway meets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

// What stands in for a hidden secret.
inline constexpr std::string_view kMaskText = "***";

// `text` with its secrets hidden, for texts of no known form (a client's
// error, a message):
//   - every occurrence of each text of `secrets` (known passwords);
//   - the password of a "user:password@" part of a URL
//     ("postgresql://u:***@host/db") or of a MySQL connection text
//     ("u:***@tcp(host:3306)/db", "@unix(", "@/"), the user kept;
//   - the value of a password key in key=value texts (password, pwd,
//     passwd; any letter case; separated by ";", "&" or blanks), plain, in
//     quotes or in ODBC braces: "password=***".
// A connection text whose form is known goes through MaskConnection.
std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets = {});

// The forms of connection text the gateway hands to its clients.
enum class ConnForm {
  // user[:password]@net(addr)/db[?params] (the MySQL storage, the SQL input):
  // the database after the last "/", the credentials before the last "@"
  // ahead of it, the password after the first ":" of those.
  kMySql,
  // What libpq reads (the PostgreSQL storage): keyword=value pairs separated
  // by blanks, a value in single quotes or with backslash escapes; or a
  // postgresql:// URI. Read by libpq itself (PQconninfoParse).
  kLibpq,
  // key=value pairs separated by ";", a value in double or single quotes
  // with the quote doubled inside (the SQL Server storage; see ReadKeyValues).
  kKeyValues,
  // The same with values in braces, "}}" inside for "}" (ODBC).
  kOdbc,
  // scheme://[user[:password]@]host[:port][/path][?query]: the authority up
  // to the first "/", "?" or "#", the user information before its last "@",
  // the password after the first ":" of that, percent-encoded (the Redis
  // storage).
  kUrl,
};

// `text` with its password(s) hidden, read the way the client of `form`
// reads it ("host=h user=u password=*** dbname=d"). A text that does not
// read as its form keeps only what comes before the user name (and before
// anything that looks like a password key), the rest is hidden:
// "host=h user=u ***". `secrets`, when given, gets each password as the
// client reads it (decoded), for MaskSecrets on the client's errors.
std::string MaskConnection(ConnForm form, std::string_view text, std::vector<std::string>* secrets = nullptr);

// One pair of a key=value text: the key trimmed and in lower case, the value
// as read (quotes taken off, doubled quotes single) and where its text
// (quotes included) stands in the whole.
struct KeyValue {
  std::string key;
  std::string value;
  size_t begin = 0, end = 0;
};

// Reads "key=value;key=value": pairs separated by ";" (empty parts skipped),
// the key before the first "=", a value trimmed of blanks; a value starting
// with a double or single quote (`braces` false) or a "{" (`braces` true) runs
// to its closing mark, a doubled closing mark standing for one, and may hold
// ";" and "=". False with `err` ("invalid connection text: ...") for a part
// without "=", an empty key, an unclosed quote or text after a closing mark.
bool ReadKeyValues(std::string_view text, bool braces, std::vector<KeyValue>& out, std::string* err);

}  // namespace utils
