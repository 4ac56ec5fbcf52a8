// The task document of the inputs whose task is a bare JSON list of tag rows
// ("User", "Calculate"): rows of text (and other) members matched by name.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "utils/jsonparse/jsonparse.h"

namespace left::inputs::taskRows {

using ojson = nlohmann::ordered_json;

// The JSON type as the errors name it: "number", "bool", "string", "array",
// "object", else "null".
std::string JsonTypeName(const ojson& j);

// Which of `names` a key sets: an exact name first, else one equal but for
// letter case; -1 for none.
int FieldIndex(std::string_view key, const std::vector<std::string_view>& names);

// What the rows are, for the errors: "cannot use <type> as an array of
// <list>", "row <i>: cannot use <type> as <row>".
struct Kind {
  std::string_view list;  // "user tags"
  std::string_view row;   // "a user tag"
};

// Sets member `field` (an index into the names) of a row from a value that is
// not null; the name of the wanted type when `v` is of another type (the
// parse then fails with "row <i>: cannot use <type> as <want> for "<key>""),
// else nullptr.
template <class Row>
using SetMember = std::function<const char*(Row& row, int field, const ojson& v)>;

// Parses a task into `out`: null is no rows, anything but a list fails; a
// null row is a row of defaults, any other row must be an object. Keys of
// other names, and null members, are ignored. False with `err` set (when
// given) on a failure; errors name the JSON types as JsonTypeName does.
template <class Row>
bool Parse(const std::string& task, const Kind& kind, const std::vector<std::string_view>& names,
           const SetMember<Row>& set, std::vector<Row>& out, std::string* err) {
  out.clear();
  ojson doc;
  try {
    doc = utils::jsonparse::Parse<ojson>(task);
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
  if (doc.is_null()) return true;
  if (!doc.is_array()) {
    if (err) *err = "cannot use " + JsonTypeName(doc) + " as an array of " + std::string(kind.list);
    return false;
  }
  for (size_t i = 0; i < doc.size(); i++) {
    const ojson& r = doc[i];
    Row row;
    if (!r.is_null() && !r.is_object()) {
      if (err) *err = "row " + std::to_string(i) + ": cannot use " + JsonTypeName(r) + " as " + std::string(kind.row);
      return false;
    }
    if (r.is_object()) {
      for (const auto& [key, v] : r.items()) {
        int f = FieldIndex(key, names);
        if (f < 0 || v.is_null()) continue;
        if (const char* want = set(row, f, v)) {
          if (err)
            *err = "row " + std::to_string(i) + ": cannot use " + JsonTypeName(v) + " as " + want + " for \"" + key + "\"";
          return false;
        }
      }
    }
    out.push_back(std::move(row));
  }
  return true;
}

}  // namespace left::inputs::taskRows
