// The script handler's logger (module "JavaScript").
#pragma once

#include "logger/logger.h"

namespace left::handlers::js {

const logger::Logger& Log();

}  // namespace left::handlers::js
