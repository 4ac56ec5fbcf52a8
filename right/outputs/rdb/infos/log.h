// The package logger "rdb", shared by the output, its readers and every
// storage kind.
#pragma once

#include <ostream>

#include "logger/logger.h"

namespace right::outputs::rdb {

const logger::Logger& Log();
// For tests: lines go to `out` (nullptr: back to standard output).
void SetLogOutput(std::ostream* out);

}  // namespace right::outputs::rdb
