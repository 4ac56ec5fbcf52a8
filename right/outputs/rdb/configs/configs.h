// The readers of the storage tables `right_rdb` and `right_rdb_point`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "right/outputs/rdb/infos/infos.h"
#include "utils/sqldb/sqldb.h"

namespace right::outputs::rdb::configs {

// The rows with `used` = 1, in the database's order. A row that cannot be
// read (NULL in `name`, `SQL`, `pattern` or `param`) is logged and skipped; an
// unknown pattern is logged and read as "changed". A failing query: logged,
// no rows.
std::vector<infos::StorageConfig> GetStorageConfig(utils::sqldb::DB& db);

// The tag ids listed under the storage kind `key`, in the database's order.
// A failing query or an unreadable row: the error on standard output and no
// ids at all.
std::vector<std::string> GetStoragePoint(utils::sqldb::DB& db, const std::string& key);

// The first column of every row of `sql` as text, in the database's order.
// A failing query or an unreadable row: the error on standard output and no
// texts at all.
std::vector<std::string> QueryTexts(utils::sqldb::DB& db, const std::string& sql,
                                    const std::vector<utils::sqldb::Param>& params = {});

}  // namespace right::outputs::rdb::configs
