// Decoding a group's configuration into a notifier's record the strict way:
// a member given with another JSON type makes the record undecodable; a
// missing member (or null) leaves the field empty; other members are ignored.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "utils/error.h"

namespace left::alarmhandlers::decode {

using utils::Error;

inline Error NotObject(const nlohmann::json& doc, const char* what) {
  return std::string("json: cannot unmarshal ") + doc.type_name() + " into " + what;
}

// `key` of object `doc` as text.
inline Error Text(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    return std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key + " of type string";
  }
  out = it->get<std::string>();
  return std::nullopt;
}

// `key` of object `doc` as a list of texts.
inline Error Texts(const nlohmann::json& doc, const char* key, std::vector<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) {
    return std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key + " of type []string";
  }
  for (const auto& v : *it) {
    if (!v.is_string()) {
      return std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key + " of type string";
    }
    out.push_back(v.get<std::string>());
  }
  return std::nullopt;
}

}  // namespace left::alarmhandlers::decode
