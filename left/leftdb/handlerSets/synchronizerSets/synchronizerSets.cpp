/*
 * Provides the source and destination tag pairs of left_handler_synchronizer as model::SyncSet
 * values under the key "synchronizer".
 */
#include "left/leftdb/handlerSets/synchronizerSets/synchronizerSets.h"

#include <vector>

#include "left/leftdb/leftdb.h"
#include "model/model.h"

namespace left::leftdb::handlerSets::synchronizerSets {

std::pair<std::any, Error> synchronizerProvider::GetSets(utils::sqldb::DB& db) {
  // In SQL a NULL destTag also fails destTag!='', so only a NULL sourceTag can reach the reader
  // and fail a row.
  return ReadList<model::SyncSet>(db, "SELECT sourceTag, destTag FROM left_handler_synchronizer where destTag!='';",
                                  [](utils::sqldb::Rows& rows, model::SyncSet& s, std::string* err) {
                                    return rows.Text(0, s.SourceTag, err) && rows.Text(1, s.DestTag, err);
                                  });
}

void Register() {
  handlerSets::Add("synchronizer", [] { return std::make_shared<synchronizerProvider>(); });
}

}  // namespace left::leftdb::handlerSets::synchronizerSets
