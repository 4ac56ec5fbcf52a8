/*
 * Hands a system value to a script as a global object whose members keep their order. SetView
 * dumps the ordered JSON to text and passes it to the interpreter as the global `name`. When
 * aliases are given, it then runs kAliasScript on that global. The script walks the nested arrays
 * that AliasesJSON builds from the Alias tree and defines non-enumerable getters. SetAlarmView
 * fills the ordered object from an alarm record and passes no aliases.
 */
#include "utils/jsengine/views.h"

namespace utils::jsengine {
namespace {

nlohmann::json AliasesJSON(const std::vector<Alias>& aliases) {
  nlohmann::json a = nlohmann::json::array();
  // Each alias becomes [field, key, members], with members converted recursively, because the
  // script reads a[i][0], a[i][1] and a[i][2].
  for (const auto& x : aliases) a.push_back(nlohmann::json::array({x.field, x.key, AliasesJSON(x.members)}));
  return a;
}

// Defines the aliases as non-enumerable getters on the global `name`.
constexpr std::string_view kAliasScript = R"JS((function (o, a) {
  function def(o, a) {
    for (var i = 0; i < a.length; i++) {
      (function (f, k, m) {
        if (f !== k) {
          Object.defineProperty(o, f, {get: function () { return o[k]; }, enumerable: false, configurable: true});
        }
        if (m.length && o[k] !== null && typeof o[k] === 'object') def(o[k], m);
      })(a[i][0], a[i][1], a[i][2]);
    }
  }
  if (o !== null && typeof o === 'object') def(o, a);
}))JS";

}  // namespace

bool SetView(Interpreter& vm, std::string_view name, const nlohmann::ordered_json& object,
             const std::vector<Alias>& aliases, std::string* err) {
  // Through JSON text, so the members keep their order.
  std::string text;
  try {
    // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing; any exception
    // that is still thrown ends up in err.
    text = object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
  if (!vm.SetGlobalJSON(name, text, err)) return false;
  // With no aliases the global is already complete, so no script runs.
  if (aliases.empty()) return true;
  std::string script(kAliasScript);
  script += "(this[";
  // The name is written as a JSON string literal so that any characters form a valid JS string,
  // e.g. alarm gives this["alarm"].
  script += nlohmann::json(std::string(name)).dump();
  script += "], ";
  script += AliasesJSON(aliases).dump();
  script += ");";
  auto r = vm.Run(script);
  if (!r) {
    if (err) *err = r.error;
    return false;
  }
  return true;
}

bool SetAlarmView(Interpreter& vm, std::string_view name, const model::AlarmHistory& a, std::string* err) {
  // This list order is the order JSON.stringify prints the members in.
  return SetView(vm, name,
                 {{"EventName", a.EventName},
                  {"AlarmType", a.AlarmType},
                  {"TagId", a.TagId},
                  {"CurrentStatus", a.CurrentStatus},
                  {"CurrentValue", a.CurrentValue},
                  {"Content", a.Content},
                  {"OcuurTime", a.OcuurTime},
                  {"Level", a.Level}},
                 {}, err);
}

}  // namespace utils::jsengine
