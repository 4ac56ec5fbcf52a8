// The cache settings of the project: the precision in column `config` of
// table `Gw` and the substitution rules of table `left_handler_keeper`.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "leftcache/leftcache.h"
#include "utils/sqldb/sqldb.h"

namespace right::project {

struct ProjectSet {
  uint64_t Precision = 0;  // JSON key "precision"
};

// Decodes `config`: a JSON object (or null) whose "precision" (any letter
// case), when present, is a non-negative integer literal; other keys are
// ignored. False for anything else.
bool ParseProjectSet(const std::string& text, ProjectSet& out);

// Reads the settings and hands them to the cache. When `Gw` cannot be read,
// its `config` is empty or does not parse, a console line says so and the
// cache keeps its defaults (3 decimals, no rules). The context is not used.
void Start(std::stop_token ctx, const std::shared_ptr<utils::sqldb::DB>& db,
           leftcache::ICache& cache = leftcache::cache::Instance());

// The substitution rules by tag id; a later row of the same id wins. Empty
// when the table cannot be read; an unreadable row is skipped. Errors are
// printed on the console.
leftcache::KeepMap getKeeper(const std::shared_ptr<utils::sqldb::DB>& db);

}  // namespace right::project
