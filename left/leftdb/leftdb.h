// The configuration readers of the collection side.
#pragma once

#include "logger/logger.h"

namespace left::leftdb {

// The readers' module logger ("LeftDB").
const logger::Logger& Log();

}  // namespace left::leftdb
