#include "left/leftdb/leftdb.h"

namespace left::leftdb {

const logger::Logger& Log() {
  static const logger::Logger log("LeftDB");
  return log;
}

}  // namespace left::leftdb
