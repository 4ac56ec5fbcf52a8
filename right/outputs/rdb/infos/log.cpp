/*
 * Guards the package logger with one mutex. Log creates the default "rdb" logger on first use, and
 * SetLogOutput installs a new one. Every logger ever created stays in a list that is never freed,
 * so a reference returned earlier stays valid after a switch. SkippedTags::Note logs each id at
 * most once per instance.
 */
#include "right/outputs/rdb/infos/log.h"

#include <memory>
#include <mutex>
#include <vector>

namespace right::outputs::rdb {
namespace {

std::mutex log_mu;
const logger::Logger* current_log = nullptr;
// Every logger made stays (a task may still hold an older one).
std::vector<std::unique_ptr<const logger::Logger>>& All() {
  // Allocated and never deleted, so the loggers outlive static destruction at exit.
  static auto* all = new std::vector<std::unique_ptr<const logger::Logger>>();
  return *all;
}

}  // namespace

const logger::Logger& Log() {
  std::lock_guard lk(log_mu);
  if (!current_log) current_log = All().emplace_back(std::make_unique<logger::Logger>("rdb")).get();
  return *current_log;
}

void SetLogOutput(std::ostream* out) {
  std::lock_guard lk(log_mu);
  current_log = All()
                    .emplace_back(out ? std::make_unique<logger::Logger>("rdb", out, logger::DEBUG)
                                      : std::make_unique<logger::Logger>("rdb"))
                    .get();
}

void SkippedTags::Note(const std::string& id, const std::string& why) {
  {
    std::lock_guard lk(mu_);
    // A duplicate id fails the insert and returns silently. The lock is released before the id is
    // escaped and logged, so logging does not hold `mu_`.
    if (!noted_.insert(id).second) return;
  }
  std::string quoted = "\"";
  // Example: the id a"b is logged as "a\"b", and a line break inside an id becomes \n.
  for (char c : id) {
    if (c == '\n') quoted += "\\n";
    else if (c == '\r') quoted += "\\r";
    else if (c == '"' || c == '\\') quoted += std::string("\\") + c;
    else quoted += c;
  }
  quoted += "\"";
  Log().Warningf("tag %s is left out of the writes: %s", quoted, why);
}

}  // namespace right::outputs::rdb
