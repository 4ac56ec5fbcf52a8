/*
 * Depth scanning, validation and truncation of outside JSON. TooDeepAt tracks bracket depth in one
 * pass outside strings, and Accept adds nlohmann's syntax check to it. Cut trims quoted input on a
 * UTF-8 boundary.
 */
#include "utils/jsonparse/jsonparse.h"

namespace utils::jsonparse {

std::size_t TooDeepAt(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // Returns a 1-based offset: with limit 128, the 129th '[' at index 128 gives 129.
        if (++depth > limit) return i + 1;
        break;
      case ']':
      case '}':
        // Stray closers are ignored, so depth never goes below zero.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return 0;
}

bool Accept(std::string_view text) { return TooDeepAt(text) == 0 && nlohmann::json::accept(text); }

std::string Cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  // Back off continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace utils::jsonparse
