// Configuration providers of the left handlers, by handler key. Each
// handler package adds its provider at start-up.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/sqldb/sqldb.h"

namespace left::leftdb::handlerSets {

using utils::Error;

// An ERROR line on the readers' logger ("LeftDB").
void LogError(const std::string& text);

class IHandlerSets {
 public:
  virtual ~IHandlerSets() = default;
  // The handler's configuration value (empty any: none) or the error.
  virtual std::pair<std::any, Error> GetSets(utils::sqldb::DB& db) = 0;
};

using Creator = std::function<std::shared_ptr<IHandlerSets>()>;

// A provider's list read from one query: `read(rows, item, &err)` fills an
// item from the current row; a row it refuses is logged (LeftDB) and
// skipped, a failed query is logged and returned.
template <class T, class Read>
std::pair<std::any, Error> ReadList(utils::sqldb::DB& db, const char* sql, Read read) {
  utils::sqldb::Rows rows;
  std::string err;
  if (!db.Query(sql, rows, &err)) {
    LogError(err);
    return {std::any{}, err};
  }
  std::vector<T> out;
  while (rows.Next()) {
    T item;
    std::string rerr;
    if (!read(rows, item, &rerr)) {
      LogError(rerr);
      continue;
    }
    out.push_back(std::move(item));
  }
  if (!rows.Err().empty()) LogError(rows.Err());
  return {std::any(std::move(out)), std::nullopt};
}

// The registry (HandlersProvider).
void Add(const std::string& key, Creator creator);
Creator Lookup(const std::string& key);
std::vector<std::string> Keys();

}  // namespace left::leftdb::handlerSets
