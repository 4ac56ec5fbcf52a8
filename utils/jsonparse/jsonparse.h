// JSON from outside the gateway (MQTT payloads, template results,
// configuration columns, task documents, HTTP bodies) is parsed here. A text
// nested deeper than kMaxDepth arrays and objects is refused like a syntax
// error: the parser itself copes, but every recursive walk over the value
// afterwards (dumping it into an error text, masking secrets, copying,
// comparing) would run out of stack.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace utils::jsonparse {

inline constexpr std::size_t kMaxDepth = 128;

// 0 when no array or object in `text` is nested deeper than `limit` levels;
// otherwise the byte offset (1-based) of the bracket that goes deeper.
// Strings are skipped; the text need not be valid JSON.
std::size_t TooDeepAt(std::string_view text, std::size_t limit = kMaxDepth);

// nlohmann's parse with the depth limit: a text nested too deeply throws
// Json::parse_error (101, "nesting deeper than 128 levels"), or, with
// `allow_exceptions` false, gives a discarded value.
template <class Json = nlohmann::json>
Json Parse(std::string_view text, bool allow_exceptions = true) {
  if (std::size_t at = TooDeepAt(text)) {
    if (!allow_exceptions) return Json(Json::value_t::discarded);
    throw Json::parse_error::create(101, at, "nesting deeper than " + std::to_string(kMaxDepth) + " levels", nullptr);
  }
  return Json::parse(text, nullptr, allow_exceptions);
}

// True when `text` is valid JSON within the depth limit.
bool Accept(std::string_view text);

// `text` cut to at most `max` bytes (on a UTF-8 character boundary) with
// "..." after it, for an error line that quotes outside input.
std::string Cut(std::string_view text, std::size_t max = 256);

// A value's JSON text for an error line, cut like Cut.
template <class Json>
std::string Shown(const Json& v, std::size_t max = 256) {
  return Cut(v.dump(-1, ' ', false, Json::error_handler_t::replace), max);
}

}  // namespace utils::jsonparse
