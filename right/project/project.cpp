/*
 * Loads the project's cache settings from the configuration database and hands them to a cache.
 * Start reads `config` from the first row of `Gw`, decodes it with ParseProjectSet, then collects
 * the substitution rules with getKeeper and passes both to SetCacheParam. Any failure before that
 * point prints one console line and returns without touching the cache, so the rules are read only
 * once the config has parsed.
 */
#include "right/project/project.h"

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "logger/sprintf.h"
#include "utils/jsonparse/jsonparse.h"

namespace right::project {
namespace {

// Only A to Z are folded, so "PRECISION" and "Precision" match "precision", while other bytes must
// be equal as they are.
bool EqualFoldASCII(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

}  // namespace

bool ParseProjectSet(const std::string& text, ProjectSet& out) {
  nlohmann::ordered_json j = utils::jsonparse::Parse<nlohmann::ordered_json>(text, false);
  if (j.is_discarded()) return false;
  ProjectSet p;
  // A JSON null config counts as an empty object: the result is precision 0.
  if (j.is_null()) {
    out = p;
    return true;
  }
  if (!j.is_object()) return false;
  // Keys in document order; each key that names the field sets it, so the
  // last one wins. A null leaves the field as it is.
  for (const auto& [key, value] : j.items()) {
    if (!EqualFoldASCII(key, "precision") || value.is_null()) continue;
    // Negative numbers, floats such as 3.0 or 1e2, and strings reject the whole config here rather
    // than being skipped.
    if (!value.is_number_unsigned()) return false;
    p.Precision = value.get<uint64_t>();
  }
  out = p;
  return true;
}

leftcache::KeepMap getKeeper(const std::shared_ptr<utils::sqldb::DB>& db) {
  leftcache::KeepMap rules;
  utils::sqldb::Rows rows;
  std::string err;
  if (!db || !db->Query("SELECT id,lastValue,defaultValue,goodStatus from left_handler_keeper", rows, &err)) {
    logger::Console(db ? err : "sql: database is closed");
    return rules;
  }
  while (rows.Next()) {
    std::string id, def;
    bool last = false, good = false;
    // A row with a column that cannot be converted is logged and skipped; the rows after it still
    // load.
    if (!rows.Text(0, id, &err) || !rows.Bool(1, last, &err) || !rows.Text(2, def, &err) || !rows.Bool(3, good, &err)) {
      logger::Console(err);
      continue;
    }
    rules[id] = leftcache::KeepConf{good, last, def};
  }
  if (!rows.Err().empty()) logger::Console(rows.Err());
  rows.Close();
  return rules;
}

void Start(std::stop_token, const std::shared_ptr<utils::sqldb::DB>& db, leftcache::ICache& cache) {
  utils::sqldb::Rows rows;
  std::string err;
  std::optional<std::string> config;
  // The query runs only when there is a database; without one, the next line gives err its own
  // text so the console line below still names a cause.
  bool ok = db && db->Query("SELECT config FROM Gw", rows, &err);
  if (!db) err = "sql: database is closed";
  if (ok) {
    // Only the first row of Gw is read; any further rows are ignored.
    if (rows.Next()) {
      ok = rows.NullableText(0, config, &err);
    } else {
      err = rows.Err().empty() ? "sql: no rows in result set" : rows.Err();
      ok = false;
    }
  }
  rows.Close();
  if (!ok) {
    logger::Console(logger::Sprintf("查询Gw表的config字段失败%v", err));
    return;
  }
  if (!config || config->empty()) {
    logger::Console("查询Gw中的config字段为空");
    return;
  }
  ProjectSet set;
  if (!ParseProjectSet(*config, set)) {
    logger::Console(logger::Sprintf("查询Gw中的config解析出错:%s", *config));
    return;
  }
  leftcache::KeepMap rules = getKeeper(db);
  // Only the low 8 bits count: 259 is 3.
  cache.SetCacheParam(static_cast<uint8_t>(set.Precision & 0xFF), std::move(rules));
}

}  // namespace right::project
