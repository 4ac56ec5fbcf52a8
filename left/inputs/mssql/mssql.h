// The SQL query input: each channel of the task document is one database
// server (SQL Server or MySQL / MariaDB, by the channel's "protocol"); each
// device is one query, run as configured; each tag reads one cell of the
// result by row and column (both counted from 1).
//
// Per channel a read task opens the database (after Start has returned),
// then polls the queries every "comInterval" ms, and a supervision task pings
// the server every 5 s and reopens it after a failure.
// One lock per channel is held around every query, ping and reopen, so the
// connection is never used by two tasks at once.
//
// Registered under "MsSql" and "MySql". No write operation.
#pragma once

#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "left/inputs/inputs.h"
#include "utils/every.h"
#include "utils/sqlclient/sqlclient.h"

namespace left::inputs::mssql {

using utils::sqlclient::Bytes;
using utils::sqlclient::Cell;
using utils::sqlclient::Conn;
using utils::sqlclient::DateTime;
using utils::sqlclient::MsSqlConnString;
using utils::sqlclient::Null;
using utils::sqlclient::OdbcConnString;
using utils::sqlclient::OdbcQuote;
using utils::sqlclient::OpenMySql;
using utils::sqlclient::OpenOdbc;
using utils::sqlclient::Rows;
using utils::sqlclient::Text;
using utils::sqlclient::Timeouts;

// The text of one result cell:
//   integers                 decimal digits
//   64-bit real              fixed, 6 decimals
//   32-bit real              fixed, 6 decimals of the single-precision value
//   boolean                  "1" / "0"
//   text                     without leading and trailing white space
//   byte string              unchanged
//   date-time                "2006-01-02 15:04:05.999999999 -0700 MST"
//                            (fraction only when not zero)
//   NULL                     "0"
//   anything else            its JSON encoding
struct MetalScanner {
  std::string Value;
  void Scan(const Cell& c);
};
std::string FormatCell(const Cell& c);

struct MsSqlTag {
  std::string TagId;    // "id"
  uint64_t Row = 1;     // "row"
  uint64_t Column = 1;  // "column"
};

struct MsSqlDevice {
  std::string SQL;  // "slaveID"
  std::vector<MsSqlTag> MsSqlTags;
};

// The connection text for the log, password masked (utils::MaskSecrets):
// "server=%s;user id=%s;password=***;port=%d;encrypt=disable" (SQL Server) or
// "%s:***@tcp(%s:%d)/" (MySQL).
std::string MsSqlLogText(const std::string& host, int64_t port, const std::string& user, const std::string& password);
std::string MySqlLogText(const std::string& host, int64_t port, const std::string& user, const std::string& password);

// It hands over through its driver's hand-over.
class MsSqlChannel : public IHandsOver {
 public:
  std::string Name;
  uint64_t CommInterval = 5000;  // ms between two read cycles
  std::string RemoteIP;
  int64_t RemotePort = 1433;
  std::string UserName = "sa";
  std::string Password;
  std::string Protocol = "MsSql";  // "MsSql" or "MySql"
  std::vector<MsSqlDevice> MsDevices;

  MsSqlChannel() = default;
  ~MsSqlChannel() { Stop(); }
  MsSqlChannel(const MsSqlChannel&) = delete;
  MsSqlChannel& operator=(const MsSqlChannel&) = delete;

  // Starts the read task, which opens the database first, then starts the
  // supervision and reads; returns at once.
  void Run();
  // Ends both tasks and closes the connection.
  void Stop();

  bool Connected();

 private:
  bool openDb();  // the channel lock held
  void armPing(std::chrono::steady_clock::time_point at);
  void readLoop(std::stop_token st);
  void read(const MsSqlDevice& dev);

  std::mutex mu_;  // the connection and the status
  std::unique_ptr<Conn> db_;
  bool connected_ = false;
  utils::Timer ping_;
  std::jthread reader_;
};

// Parses the task array; channels and devices of the wrong shape are logged
// and skipped.
void parseChannelConfig(const nlohmann::json& task, std::vector<std::unique_ptr<MsSqlChannel>>& out);

class MsSqlDriver : public IInputPlugin {
 public:
  ~MsSqlDriver() override { Stop(); }
  Error Start(const std::string& task) override;
  void Stop() override;

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<MsSqlChannel>> channels_;
};

// Enters the input under "MsSql" and "MySql".
void Register();

}  // namespace left::inputs::mssql
