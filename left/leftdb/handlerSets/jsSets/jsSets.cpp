/*
 * Provides the enabled scripts of left_handler_js as model::JavascriptSet values under the key
 * "js".
 */
#include "left/leftdb/handlerSets/jsSets/jsSets.h"

#include <vector>

#include "left/leftdb/leftdb.h"
#include "model/model.h"

namespace left::leftdb::handlerSets::jsSets {

std::pair<std::any, Error> jsProvider::GetSets(utils::sqldb::DB& db) {
  return ReadList<model::JavascriptSet>(db, "SELECT name,runType,param,script FROM left_handler_js WHERE enable=1;",
                                        [](utils::sqldb::Rows& rows, model::JavascriptSet& s, std::string* err) {
                                          // The && chain stops at the first failed column.
                                          // ReadList logs that column's error and skips the row.
                                          return rows.Text(0, s.Name, err) && rows.Text(1, s.Type, err) &&
                                                 rows.Text(2, s.Parameter, err) && rows.Text(3, s.Script, err);
                                        });
}

void Register() {
  handlerSets::Add("js", [] { return std::make_shared<jsProvider>(); });
}

}  // namespace left::leftdb::handlerSets::jsSets
