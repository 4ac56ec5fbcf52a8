#include "left/leftdb/leftdb.h"

namespace left::leftdb {

const logger::Logger& Log() {
  static const logger::Logger& log = *new logger::Logger("LeftDB");  // never destroyed: tasks may log at exit
  return log;
}

}  // namespace left::leftdb
