// The collection side of start-up: handlers, alarm handlers, inputs,
// processors, aggregators and the read, write and write-result pipelines.
#pragma once

#include <memory>
#include <stop_token>

#include "utils/sqldb/sqldb.h"

namespace left::agent {

// Reads the collection-side configuration, wires the pipelines and starts
// the units; returns once they are started. The database is used only
// before it returns.
void Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db);

}  // namespace left::agent
