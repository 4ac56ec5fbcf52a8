#include "utils/mask.h"

#include <cctype>

namespace utils {
namespace {

bool IsUserChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '%' || c == '+';
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void MaskLiterals(std::string& s, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t p = s.find(secret); p != std::string::npos; p = s.find(secret, p + kMaskText.size()))
      s.replace(p, secret.size(), kMaskText);
  }
}

// The end of a key=value value that starts at `i`.
size_t ValueEnd(const std::string& s, size_t i) {
  if (i >= s.size()) return i;
  const char open = s[i];
  if (open == '{' || open == '"' || open == '\'') {
    const char close = open == '{' ? '}' : open;
    for (size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] != close) continue;
      if (j + 1 < s.size() && s[j + 1] == close) {
        ++j;  // doubled: part of the value
        continue;
      }
      return j + 1;
    }
    return s.size();
  }
  size_t j = i;
  while (j < s.size() && s[j] != ';' && s[j] != '&' && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
  return j;
}

void MaskKeyValues(std::string& s) {
  static const std::string_view keys[] = {"password", "passwd", "pwd"};
  for (size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_')) continue;
    for (auto key : keys) {
      if (s.size() - i < key.size() || !IEquals(std::string_view(s).substr(i, key.size()), key)) continue;
      size_t j = i + key.size();
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      if (j >= s.size() || s[j] != '=') continue;
      ++j;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      const size_t end = ValueEnd(s, j);
      if (std::string_view(s).substr(j, end - j) != kMaskText) s.replace(j, end - j, kMaskText);
      i = j + kMaskText.size() - 1;
      break;
    }
  }
}

// "user:password@" ending at the "@" at `at`: the password between the
// first ":" after a user name that starts the word and `at`.
void MaskUserInfo(std::string& s, size_t at, size_t floor) {
  for (size_t c = at; c-- > floor;) {
    if (s[c] != ':') continue;
    size_t u = c;
    while (u > floor && IsUserChar(s[u - 1])) --u;
    if (u == c) continue;  // no user name before this colon
    if (u > floor) {
      const char before = s[u - 1];
      if (!(std::isspace(static_cast<unsigned char>(before)) || before == '"' || before == '\'' || before == '(' ||
            before == '[' || before == '=' || before == ','))
        continue;  // inside the password
    }
    if (std::string_view(s).substr(c + 1, at - c - 1) != kMaskText) s.replace(c + 1, at - c - 1, kMaskText);
    return;
  }
}

void MaskUrls(std::string& s) {
  for (size_t p = s.find("://"); p != std::string::npos; p = s.find("://", p + 3)) {
    const size_t auth = p + 3;
    size_t end = s.find_first_of("/?# \t\n", auth);
    if (end == std::string::npos) end = s.size();
    const size_t at = s.rfind('@', end);
    if (at == std::string::npos || at < auth) continue;
    MaskUserInfo(s, at, auth);
  }
}

void MaskDsn(std::string& s) {
  static const std::string_view nets[] = {"@tcp(", "@unix(", "@/"};
  for (auto net : nets) {
    size_t at = s.rfind(net);
    if (at == std::string::npos) continue;
    if (s.rfind("://", at) != std::string::npos) continue;  // a URL: done above
    MaskUserInfo(s, at, 0);
    return;
  }
}

}  // namespace

std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s(text);
  MaskLiterals(s, secrets);
  MaskUrls(s);
  MaskDsn(s);
  MaskKeyValues(s);
  return s;
}

}  // namespace utils
