/*
 * Names JSON types for parse errors and maps a row key to the index of the member it sets.
 */
#include "left/inputs/taskRows/taskRows.h"

#include "utils/strings.h"

namespace left::inputs::taskRows {

std::string JsonTypeName(const ojson& j) {
  switch (j.type()) {
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
    case ojson::value_t::number_float:
      return "number";
    case ojson::value_t::boolean:
      return "bool";
    case ojson::value_t::string:
      return "string";
    case ojson::value_t::array:
      return "array";
    case ojson::value_t::object:
      return "object";
    default:
      return "null";
  }
}

int FieldIndex(std::string_view key, const std::vector<std::string_view>& names) {
  for (size_t i = 0; i < names.size(); i++)
    if (key == names[i]) return static_cast<int>(i);
  // Runs only after a full exact pass, so an exact name wins over an earlier case-folded one; key
  // "SAVE" against {"id","defaultValue","save"} gives 2.
  for (size_t i = 0; i < names.size(); i++)
    if (utils::EqualFold(key, names[i])) return static_cast<int>(i);
  return -1;
}

}  // namespace left::inputs::taskRows
