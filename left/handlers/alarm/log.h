// The alarm engine's logger (module "Alarm").
#pragma once

#include "logger/logger.h"

namespace left::handlers::alarm {

const logger::Logger& Log();

}  // namespace left::handlers::alarm
