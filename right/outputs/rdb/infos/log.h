// The package logger "rdb", shared by the output, its readers and every
// storage kind.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <unordered_set>

#include "logger/logger.h"

namespace right::outputs::rdb {

const logger::Logger& Log();
// For tests: lines go to `out` (nullptr: back to standard output).
void SetLogOutput(std::ostream* out);

// The tag ids a storage leaves out of its writes while it stores the rest of
// each batch: each is logged once at WARNING, "tag %s is left out of the
// writes: %s" (the id in double quotes, line breaks, quotes and backslashes
// escaped; the reason), however many batches carry it.
class SkippedTags {
 public:
  void Note(const std::string& id, const std::string& why);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> noted_;
};

}  // namespace right::outputs::rdb
