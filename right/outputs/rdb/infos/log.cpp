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

}  // namespace right::outputs::rdb
