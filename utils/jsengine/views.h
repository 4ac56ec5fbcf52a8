// Read views: system values handed to a script as objects whose members keep
// their order, so JSON.stringify prints them as the record lists its fields.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "utils/jsengine/jsengine.h"

namespace utils::jsengine {

// A view is an object whose enumerable members are `object`'s, in its order;
// each alias (field name -> member key) reads the same member and is not
// enumerable, so JSON.stringify prints every field once. An alias whose
// target is an object may carry aliases for that object's members.
struct Alias {
  std::string field;  // the name the alias is read under
  std::string key;    // the member it reads
  std::vector<Alias> members;
};

// Sets global `name` to a view of `object`. False with `err` set when the
// value cannot be handed to the interpreter.
bool SetView(Interpreter& vm, std::string_view name, const nlohmann::ordered_json& object,
             const std::vector<Alias>& aliases, std::string* err = nullptr);

// model::AlarmHistory: "EventName", "AlarmType", "TagId", "CurrentStatus",
// "CurrentValue", "Content", "OcuurTime", "Level" (number).
bool SetAlarmView(Interpreter& vm, std::string_view name, const model::AlarmHistory& a, std::string* err = nullptr);

}  // namespace utils::jsengine
