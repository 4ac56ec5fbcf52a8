// What the private servers for tests (MariaDB, PostgreSQL, Redis, InfluxDB)
// share: a data folder made once per build tree and copied for each server,
// and a start that waits until the server answers.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

// The template data folder `name` under the build tree's testdata/: made by
// `make` (into the folder it is given; it returns an error text, empty when it
// made the folder) when `marker` is not inside it yet, under a file lock so
// that parallel tests make it once. Throws std::runtime_error (`what` names
// the server) when it cannot be made.
std::string TemplateDataDir(const std::string& name, const std::string& marker, const std::string& what,
                            const std::function<std::string(const std::string& tmp)>& make);

// Starts `argv` in `proc` with its output appended to `log_path`, then polls
// `ready` every `poll` until it holds. Throws std::runtime_error ("`what`: ...",
// "`what` ended:" or "`what` did not come up:" with the log) when the server
// cannot start, ends first or is not ready within `limit`.
void StartPrivateServer(Process& proc, const std::string& what, const std::vector<std::string>& argv,
                        const std::string& log_path, const std::function<bool()>& ready,
                        std::chrono::milliseconds limit = std::chrono::seconds(120),
                        std::chrono::milliseconds poll = std::chrono::milliseconds(50));

}  // namespace testsupport
