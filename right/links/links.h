// The two-way TCP bridges of table `right_dtu`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <stop_token>

#include "utils/sqldb/sqldb.h"

namespace right::links {

// Reads the configured bridges and starts one bridge per enabled row on the
// process's event loop; returns at once. The database is used only before it
// returns. An unreadable table or row starts no bridge at all (logged); a row
// whose remote or local port is outside 1..65535 is refused alone (logged). The
// bridges run for the life of the process; a stop of `ctx` ends them.
void Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db);

// The same on a given executor.
void StartOn(std::stop_token ctx, const std::shared_ptr<utils::sqldb::DB>& db, boost::asio::any_io_executor ex);

}  // namespace right::links
