/*
 * Binds GetProtocols to the process-wide tag structure registry instance.
 */
#include "left/leftdb/inputsSets/inputsSets.h"

namespace left::leftdb::inputsSets {

std::vector<StructProtocol> GetProtocols(utils::sqldb::DB& db) {
  return GetProtocols(db, leftcache::structure::Instance());
}

}  // namespace left::leftdb::inputsSets
