/*
 * Gives the name of each storing mode. A value outside the four enumerators falls back to
 * "changed".
 */
#include "right/outputs/rdb/infos/infos.h"

namespace right::outputs::rdb::infos {

const char* PatternName(PatternType p) {
  switch (p) {
    case Timer:
      return "timer";
    case Clock:
      return "clock";
    case Changed:
      return "changed";
    case Collect:
      return "collect";
  }
  return "changed";
}

}  // namespace right::outputs::rdb::infos
