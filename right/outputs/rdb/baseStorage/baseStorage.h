// The SQL storages ("mysql", "postgreSQL", "sqlServer"): one implementation,
// the kinds differing only in their client library and parameter form. Each
// record is inserted through the row's statement template, in which "$Id",
// "$Status", "$Value" and "$Timestamp" stand for the record's values.
//
// A batch is one transaction: all of it is committed or none of it (on any
// failure it is rolled back and the connection stays in use). The statement
// runs over the whole batch in one round trip where the client can (MariaDB
// array binding, PostgreSQL pipeline mode), else once per record; which, is
// settled when the connection opens.
//
// Settings a row may give in `connectionJson` (all optional): "bulk" (true),
// "connectTimeout" (5), "readTimeout" (30), "writeTimeout" (30) in seconds,
// "queueSize" (1000 batches, the changed mode's queue).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "right/outputs/rdb/rdb.h"
#include "utils/sqlclient/sqlclient.h"

namespace right::outputs::rdb::baseStorage {

// The value kinds of the template names.
enum ValueKind : uint8_t { KindId = 0, KindStatus = 1, KindValue = 2, KindTimestamp = 3 };

// The statement and the value kind of each of its parameters, from a
// template. "mysql" and "mssql": each name (any letter case, matched as a
// prefix) becomes "?" in order of appearance; a "$" that starts no name stops
// the derivation there. "postgres": see PostgreParserSQL. Fails with "no such
// $ in SQL sentence" for a template without "$".
Error ParserSQL(const std::string& driverName, const std::string& tmpl, std::vector<uint8_t>& kinds,
                std::string& statement);
// PostgreSQL: the first occurrence of each name, written exactly so, becomes
// "$1" ("$Id") to "$4" ("$Timestamp"): parameters numbered by value kind.
Error PostgreParserSQL(const std::string& tmpl, std::vector<uint8_t>& kinds, std::string& statement);

struct SqlSettings {
  utils::sqlclient::Timeouts timeouts;
  bool bulk = true;
};

class BaseStorage : public Storage {
 public:
  // `driverName`: "mysql", "postgres" or "mssql"; `key`: the kind key.
  BaseStorage(std::string driverName, std::string key);
  ~BaseStorage() override;

  Error Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db, const infos::StorageConfig& cfg) override;

  // Writes one batch (one transaction); public for the benchmark.
  Error commitRecords(const model::Records& batch) override;
  // Closes and opens the connection; true when open and ping succeeded.
  bool openDb();
  // The watchdog: ping, else reopen; sets the online flag.
  void checkPing();
  // True when the open connection runs batches in one round trip.
  bool Bulk();
  const std::vector<uint8_t>& Sequence() const { return sequence_; }

 protected:
  bool Connect() override;
  void CheckConnection() override { checkPing(); }
  std::string MaskedConnection() const override;

 private:
  bool openDbLocked();
  std::string Mask(const std::string& text) const;

  std::string driverName_;
  std::vector<uint8_t> sequence_;
  SqlSettings sql_;
  std::vector<std::string> secrets_;  // the password of the connection text

  // The connection and its prepared statement: held by each write and each
  // check, so they never meet on the connection.
  std::mutex conn_mu_;
  std::unique_ptr<utils::sqlclient::Conn> db_;
  std::unique_ptr<utils::sqlclient::Stmt> stmt_;
  std::vector<utils::sqlclient::Param> params_;  // reused from batch to batch
};

}  // namespace right::outputs::rdb::baseStorage
