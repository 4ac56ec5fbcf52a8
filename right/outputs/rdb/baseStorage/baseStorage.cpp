#include "right/outputs/rdb/baseStorage/baseStorage.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "utils/mask.h"

namespace right::outputs::rdb::baseStorage {
namespace {

namespace sc = utils::sqlclient;

struct Name {
  const char* text;
  ValueKind kind;
};
constexpr Name kNames[] = {
    {"$Id", KindId}, {"$Status", KindStatus}, {"$Value", KindValue}, {"$Timestamp", KindTimestamp}};

bool MatchesAt(const std::string& s, size_t pos, const std::string& name) {
  if (s.size() - pos < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[pos + i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// The form of the connection text each driver's client reads.
utils::ConnForm ConnectionForm(const std::string& driverName) {
  if (driverName == "mysql") return utils::ConnForm::kMySql;
  if (driverName == "postgres") return utils::ConnForm::kLibpq;
  return utils::ConnForm::kKeyValues;
}

}  // namespace

Error ParserSQL(const std::string& driverName, const std::string& tmpl, std::vector<uint8_t>& kinds,
                std::string& statement) {
  if (driverName == "postgres") return PostgreParserSQL(tmpl, kinds, statement);
  statement = tmpl;
  const size_t n = static_cast<size_t>(std::count(tmpl.begin(), tmpl.end(), '$'));
  kinds.assign(n, KindId);
  if (n == 0) return "no such $ in SQL sentence";
  for (size_t i = 0; i < n; ++i) {
    const size_t pos = statement.find('$');
    if (pos == std::string::npos) break;
    for (const auto& name : kNames) {
      const std::string nm = name.text;
      if (MatchesAt(statement, pos, nm)) {
        kinds[i] = name.kind;
        statement.replace(pos, nm.size(), "?");
        break;
      }
    }
  }
  return {};
}

Error PostgreParserSQL(const std::string& tmpl, std::vector<uint8_t>& kinds, std::string& statement) {
  statement = tmpl;
  const size_t n = static_cast<size_t>(std::count(tmpl.begin(), tmpl.end(), '$'));
  kinds.assign(n, KindId);
  if (n == 0) return "no such $ in SQL sentence";
  for (size_t k = 0; k < 4 && k < n; ++k) {
    const std::string nm = kNames[k].text;
    const size_t pos = statement.find(nm);
    if (pos == std::string::npos) continue;
    kinds[k] = static_cast<uint8_t>(k);
    statement.replace(pos, nm.size(), "$" + std::to_string(k + 1));
  }
  return {};
}

BaseStorage::BaseStorage(std::string driverName, std::string key)
    : Storage(std::move(key), Family{true, &SqlCommitLock()}), driverName_(std::move(driverName)) {}

BaseStorage::~BaseStorage() { Stop(); }

std::string BaseStorage::Mask(const std::string& text) const { return utils::MaskSecrets(text, secrets_); }

std::string BaseStorage::MaskedConnection() const {
  return utils::MaskConnection(ConnectionForm(driverName_), storageInfo_.Connection);
}

Error BaseStorage::Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db, const infos::StorageConfig& cfg) {
  storageInfo_ = cfg;
  if (!cfg.ConnectionJson.empty()) {
    auto j = nlohmann::json::parse(cfg.ConnectionJson, nullptr, false);
    if (j.is_object()) {
      auto secs = [&](const char* k, std::chrono::seconds& out) {
        if (j.contains(k) && j[k].is_number_unsigned() && j[k].get<uint64_t>() > 0 && j[k].get<uint64_t>() < 86400)
          out = std::chrono::seconds(j[k].get<int64_t>());
      };
      secs("connectTimeout", sql_.timeouts.connect);
      secs("readTimeout", sql_.timeouts.read);
      secs("writeTimeout", sql_.timeouts.write);
      if (j.contains("bulk") && j["bulk"].is_boolean()) sql_.bulk = j["bulk"].get<bool>();
    }
  }
  // The password of the connection text, to be hidden wherever it shows up.
  utils::MaskConnection(ConnectionForm(driverName_), cfg.Connection, &secrets_);
  std::string statement;
  if (Error e = ParserSQL(driverName_, cfg.SQL, sequence_, statement)) {
    Log().Errorf("parser SQL sentence:%s has error %v", statement, *e);
    return e;
  }
  storageInfo_.SQL = statement;
  return buildCrontab(ctx, std::move(db));
}

bool BaseStorage::Connect() {
  std::lock_guard lk(conn_mu_);
  // Online as soon as the first open succeeds: changes of the first seconds
  // are stored too.
  const bool ok = openDbLocked();
  connStatus_.store(ok);
  return ok;
}

bool BaseStorage::openDb() {
  std::lock_guard lk(conn_mu_);
  return openDbLocked();
}

bool BaseStorage::openDbLocked() {
  const auto& log = Log();
  bool ok = false;
  auto open = [&] {
    stmt_.reset();
    db_.reset();
    std::string err;
    std::unique_ptr<sc::Conn> conn;
    if (driverName_ == "mysql") {
      sc::MySqlTarget t;
      std::vector<std::pair<std::string, std::string>> params;
      if (sc::ParseMySqlDsn(storageInfo_.Connection, t, params, &err)) {
        for (const auto& [k, v] : params) log.Warningf("mysql connection parameter %s is not used", k);
        conn = sc::OpenMySql(t, sql_.timeouts, &err, sql_.bulk);
      }
    } else if (driverName_ == "postgres") {
      conn = sc::OpenPostgres(storageInfo_.Connection, sql_.timeouts, &err, sql_.bulk);
    } else {
      std::string odbc;
      std::vector<std::string> ignored;
      if (sc::MsSqlOdbcFromKeyValues(storageInfo_.Connection, odbc, ignored, &err)) {
        for (const auto& k : ignored) log.Warningf("sqlServer connection parameter %s is not used", k);
        conn = sc::OpenOdbc(odbc, sql_.timeouts, &err);
      }
    }
    if (!conn) {
      log.Error(Mask(err));
      return;
    }
    db_ = std::move(conn);
    if (!db_->Ping(&err)) {
      log.Errorf("%s offline:%s", driverName_, Mask(err));
      return;
    }
    log.Infof("%s online", driverName_);
    ok = true;
  };
  try {
    open();
  } catch (const std::exception& e) {
    log.Errorf("打开数据库有错误：%s", Mask(e.what()));
    return false;
  } catch (...) {
    log.Errorf("打开数据库有错误：%s", "unknown fault");
    return false;
  }
  return ok;
}

void BaseStorage::checkPing() {
  // A write that holds the connection shows it in use: nothing to check now.
  std::unique_lock lk(conn_mu_, std::try_to_lock);
  if (!lk.owns_lock()) return;
  std::string err;
  if (db_ && db_->Usable() && db_->Ping(&err)) {
    connStatus_.store(true);
    return;
  }
  connStatus_.store(openDbLocked());
}

bool BaseStorage::Bulk() {
  std::lock_guard lk(conn_mu_);
  std::string err;
  if (db_ && !stmt_) stmt_ = db_->Prepare(storageInfo_.SQL, &err);
  return stmt_ && stmt_->CanBulk();
}

Error BaseStorage::commitRecords(const model::Records& batch) {
  const auto& log = Log();
  std::lock_guard lk(conn_mu_);
  std::string err;
  auto fail = [&](bool rollback) -> Error {
    err = Mask(err);
    log.Error(err);
    if (rollback && db_->Usable()) {
      std::string e2;
      if (!db_->Rollback(&e2)) log.Error(Mask(e2));
    }
    return err;
  };
  if (!db_ || !db_->Usable()) {
    err = "database connection is not open";
    log.Error(err);
    return err;
  }
  if (!db_->Begin(&err)) return fail(false);
  if (!stmt_) {
    stmt_ = db_->Prepare(storageInfo_.SQL, &err);
    if (!stmt_) return fail(true);
  }
  const size_t n = sequence_.size();
  if (stmt_->ParamCount() != n) {
    err = "statement takes " + std::to_string(stmt_->ParamCount()) + " parameters, the template gives " +
          std::to_string(n);
    return fail(true);
  }
  params_.clear();
  params_.reserve(batch.size() * n);
  for (const auto& r : batch) {
    for (uint8_t k : sequence_) {
      switch (k) {
        case KindStatus:
          params_.emplace_back(model::QualityString(r.Status));
          break;
        case KindValue:
          params_.emplace_back(std::string_view(r.Val));
          break;
        case KindTimestamp:
          params_.emplace_back(static_cast<int64_t>(r.Timestamp));
          break;
        default:
          params_.emplace_back(std::string_view(r.Id));
          break;
      }
    }
  }
  if (n == 0) {
    // No parameters: the statement once per record.
    for (size_t i = 0; i < batch.size(); ++i)
      if (!stmt_->Exec(nullptr, 0, &err)) return fail(true);
  } else if (!stmt_->ExecBulk(params_.data(), batch.size(), &err)) {
    return fail(true);
  }
  if (!db_->Commit(&err)) {
    err = Mask(err);
    if (db_->Usable()) {
      std::string e2;
      db_->Rollback(&e2);
    }
    return err;
  }
  return {};
}

}  // namespace right::outputs::rdb::baseStorage
