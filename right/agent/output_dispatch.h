// The output-side dispatcher: hands every protocol of `right_protocol` to the
// output unit by its kind, loads the output libraries and starts the outputs.
#pragma once

#include <memory>
#include <stop_token>

#include "right/outputs/outputsUnit/output_unit.h"
#include "utils/sqldb/sqldb.h"

namespace right::agent {

class agent {
 public:
  // Kind 0: the output reads its own tables; 1: its task rows (none: "output
  // [%s] tags is nil" and skipped); 2: its channel tree (none: skipped);
  // other kinds are skipped.
  void taskDispatch(const std::shared_ptr<utils::sqldb::DB>& db);
  // taskDispatch, then DriverLaunch, then Start when an output is left.
  void Run(std::stop_token ctx, const std::shared_ptr<utils::sqldb::DB>& db);

  outputs::outputsUnit::OutputUnit outputs;
};

// Makes the output unit the output side of Start: each Start runs a new
// dispatcher that lives for the rest of the process.
void UseOutputUnit();

}  // namespace right::agent
