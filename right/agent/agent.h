// The output side of start-up: reads the output protocols, hands them to the
// output unit, loads the output libraries and starts the outputs.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "utils/sqldb/sqldb.h"

namespace right::agent {

// The output framework's part of Start: configure every protocol of
// `right_protocol` (taskDispatch), load the output libraries and start the
// unit when at least one output is running. Registered by the output
// framework at start-up; the database may only be used during the call.
using OutputDispatcher = std::function<void(std::stop_token ctx, const std::shared_ptr<utils::sqldb::DB>& db)>;
void SetOutputDispatcher(OutputDispatcher dispatcher);

// Configures, loads and starts the outputs; returns once they are started.
// With no dispatcher registered nothing starts.
void Start(std::stop_token ctx, const std::shared_ptr<utils::sqldb::DB>& db);

}  // namespace right::agent
