// The two-way TCP bridges of table `right_dtu`.
#pragma once

#include <memory>
#include <stop_token>

#include "utils/sqldb/sqldb.h"

namespace right::links {

// Reads the configured bridges and starts one long-running task per bridge;
// returns at once. The database is used only before it returns.
void Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db);

}  // namespace right::links
