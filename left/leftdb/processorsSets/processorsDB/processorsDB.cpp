/*
 * Reads a processor's settings by key: looks up its creator, builds a fresh provider and asks it
 * for the value; out is cleared first.
 */
#include "left/leftdb/processorsSets/processorsDB/processorsDB.h"

#include "left/leftdb/processorsSets/processorsSets.h"

namespace left::leftdb::processorsSets::processorsDB {

bool AcquireSets(utils::sqldb::DB& db, const std::string& key, std::any& out, std::string* err) {
  out.reset();
  Creator creator = FilterProvider().Lookup(key);
  if (!creator) {
    if (err) *err = "not found this [" + key + "] filter sets in db";
    return false;
  }
  return creator()->GetSets(db, out, err);
}

}  // namespace left::leftdb::processorsSets::processorsDB
