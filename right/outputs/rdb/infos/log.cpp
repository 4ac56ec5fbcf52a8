#include "right/outputs/rdb/infos/log.h"

#include <mutex>

namespace right::outputs::rdb {
namespace {

std::mutex log_mu;
const logger::Logger* current_log = nullptr;

}  // namespace

const logger::Logger& Log() {
  std::lock_guard lk(log_mu);
  if (!current_log) current_log = new logger::Logger("rdb");
  return *current_log;
}

void SetLogOutput(std::ostream* out) {
  std::lock_guard lk(log_mu);
  // Loggers are small and few: the old one is kept, as a task may still use it.
  current_log = out ? new logger::Logger("rdb", out, logger::DEBUG) : new logger::Logger("rdb");
}

}  // namespace right::outputs::rdb
