#include "left/inputs/taskRows/taskRows.h"

#include "utils/gojson.h"
#include "utils/strings.h"

namespace left::inputs::taskRows {

std::string JsonTypeName(const ojson& j) { return utils::JSONKind(j); }

int FieldIndex(std::string_view key, const std::vector<std::string_view>& names) {
  for (size_t i = 0; i < names.size(); i++)
    if (key == names[i]) return static_cast<int>(i);
  for (size_t i = 0; i < names.size(); i++)
    if (utils::EqualFold(key, names[i])) return static_cast<int>(i);
  return -1;
}

}  // namespace left::inputs::taskRows
