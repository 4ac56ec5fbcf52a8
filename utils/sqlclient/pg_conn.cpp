// The PostgreSQL back end on libpq. The connection runs non-blocking and
// every wait for the server goes through poll() with the read or write
// time-out, so a hung server cannot hold a caller; a connection that timed
// out is broken. Parameters travel as text (the server converts them to the
// column's type); results come back as text cells.
#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <chrono>

#include "utils/lazylib.h"
#include "utils/sqlclient/sqlclient.h"

namespace utils::sqlclient {
namespace {

// libpq is opened by the first PostgreSQL connection. These pointers stand
// in for the library's functions of the same names inside this file.
decltype(&::PQconnectdbParams) PQconnectdbParams = nullptr;
decltype(&::PQstatus) PQstatus = nullptr;
decltype(&::PQerrorMessage) PQerrorMessage = nullptr;
decltype(&::PQfinish) PQfinish = nullptr;
decltype(&::PQsetnonblocking) PQsetnonblocking = nullptr;
decltype(&::PQsocket) PQsocket = nullptr;
decltype(&::PQsendQuery) PQsendQuery = nullptr;
decltype(&::PQsendPrepare) PQsendPrepare = nullptr;
decltype(&::PQsendQueryPrepared) PQsendQueryPrepared = nullptr;
decltype(&::PQsendDescribePrepared) PQsendDescribePrepared = nullptr;
decltype(&::PQflush) PQflush = nullptr;
decltype(&::PQconsumeInput) PQconsumeInput = nullptr;
decltype(&::PQisBusy) PQisBusy = nullptr;
decltype(&::PQgetResult) PQgetResult = nullptr;
decltype(&::PQresultStatus) PQresultStatus = nullptr;
decltype(&::PQresultErrorMessage) PQresultErrorMessage = nullptr;
decltype(&::PQclear) PQclear = nullptr;
decltype(&::PQntuples) PQntuples = nullptr;
decltype(&::PQnfields) PQnfields = nullptr;
decltype(&::PQnparams) PQnparams = nullptr;
decltype(&::PQgetvalue) PQgetvalue = nullptr;
decltype(&::PQgetlength) PQgetlength = nullptr;
decltype(&::PQgetisnull) PQgetisnull = nullptr;
decltype(&::PQenterPipelineMode) PQenterPipelineMode = nullptr;
decltype(&::PQexitPipelineMode) PQexitPipelineMode = nullptr;
decltype(&::PQpipelineSync) PQpipelineSync = nullptr;

const std::string* OpenLib() {
  // Built once, on the first call; each pair fills one pointer above from the library's symbol of
  // that name.
  static const utils::LazyLib lib("libpq.so.5", {
                                                    {"PQconnectdbParams", &PQconnectdbParams},
                                                    {"PQstatus", &PQstatus},
                                                    {"PQerrorMessage", &PQerrorMessage},
                                                    {"PQfinish", &PQfinish},
                                                    {"PQsetnonblocking", &PQsetnonblocking},
                                                    {"PQsocket", &PQsocket},
                                                    {"PQsendQuery", &PQsendQuery},
                                                    {"PQsendPrepare", &PQsendPrepare},
                                                    {"PQsendQueryPrepared", &PQsendQueryPrepared},
                                                    {"PQsendDescribePrepared", &PQsendDescribePrepared},
                                                    {"PQflush", &PQflush},
                                                    {"PQconsumeInput", &PQconsumeInput},
                                                    {"PQisBusy", &PQisBusy},
                                                    {"PQgetResult", &PQgetResult},
                                                    {"PQresultStatus", &PQresultStatus},
                                                    {"PQresultErrorMessage", &PQresultErrorMessage},
                                                    {"PQclear", &PQclear},
                                                    {"PQntuples", &PQntuples},
                                                    {"PQnfields", &PQnfields},
                                                    {"PQnparams", &PQnparams},
                                                    {"PQgetvalue", &PQgetvalue},
                                                    {"PQgetlength", &PQgetlength},
                                                    {"PQgetisnull", &PQgetisnull},
                                                    {"PQenterPipelineMode", &PQenterPipelineMode},
                                                    {"PQexitPipelineMode", &PQexitPipelineMode},
                                                    {"PQpipelineSync", &PQpipelineSync},
                                                });
  // The error text lives inside the static, so the returned pointer stays valid for the program's
  // life.
  return lib.ok() ? nullptr : &lib.error();
}

using Clock = std::chrono::steady_clock;

// Cuts trailing newlines and spaces, and a null pointer gives an empty string: "ERROR:  x\n"
// becomes "ERROR:  x".
std::string Chomp(const char* s) {
  std::string out = s ? s : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Lets Result clear its PGresult with PQclear when it is reset or destroyed.
struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// Holds a complete result already in memory, so Next only moves an index and never waits or fails.
// row_ starts at -1, before the first row, and Scan before any Next reports an error.
class PgRows : public Rows {
 public:
  explicit PgRows(Result r) : r_(std::move(r)) {}
  bool Columns(size_t& n, std::string*) override {
    n = r_ ? static_cast<size_t>(PQnfields(r_.get())) : 0;
    return true;
  }
  int Next(std::string*) override {
    // With 3 tuples, Next moves row_ from -1 to 0, 1 and 2, returning 1 each time; then 2+1 >= 3
    // returns 0. A null result has no rows.
    if (!r_ || row_ + 1 >= PQntuples(r_.get())) return 0;
    ++row_;
    return 1;
  }
  bool Scan(std::vector<Cell>& cells, std::string* err) override {
    if (!r_ || row_ < 0) {
      *err = "no row to read";
      return false;
    }
    cells.clear();
    for (int c = 0; c < PQnfields(r_.get()); ++c) {
      if (PQgetisnull(r_.get(), row_, c)) {
        cells.emplace_back(Null{});
      } else {
        // Every non-null value is kept as the server's text, whatever the column type, with its
        // length from PQgetlength.
        cells.emplace_back(Text{std::string(PQgetvalue(r_.get(), row_, c), PQgetlength(r_.get(), row_, c))});
      }
    }
    return true;
  }

 private:
  Result r_;
  int row_ = -1;
};

// Parameter values as NUL-terminated texts, as libpq takes them in text form.
class TextParams {
 public:
  // Clears all three buffers for a new set of values; offs_ gets one entry per Add, so it is
  // reserved up front.
  void Reset(size_t values) {
    buf_.clear();
    offs_.clear();
    ptrs_.clear();
    offs_.reserve(values);
  }
  // A NULL is marked by SIZE_MAX, an offset no value reaches. Other values are appended with a
  // trailing zero: Add("ab"), Add(null), Add(7) gives buf_ "ab\0" "7\0" and offs_ {0, SIZE_MAX,
  // 3}.
  void Add(const Param& p) {
    if (std::holds_alternative<std::nullptr_t>(p)) {
      offs_.push_back(SIZE_MAX);
      return;
    }
    // Offsets are stored instead of pointers, because later appends may move buf_.
    offs_.push_back(buf_.size());
    if (auto* sv = std::get_if<std::string_view>(&p)) {
      buf_.append(*sv);
    } else {
      // 24 bytes hold any int64_t in decimal, which is at most 19 digits and a sign. to_chars
      // writes no terminating zero; the push_back below adds it.
      char tmp[24];
      auto r = std::to_chars(tmp, tmp + sizeof tmp, std::get<int64_t>(p));
      buf_.append(tmp, r.ptr);
    }
    buf_.push_back('\0');
  }
  // Call after the last Add: the buffer no longer moves.
  const char* const* Values() {
    ptrs_.resize(offs_.size());
    // Pointers are made only now, after the last Add; a later Add could move buf_ and leave them
    // dangling.
    for (size_t i = 0; i < offs_.size(); ++i) ptrs_[i] = offs_[i] == SIZE_MAX ? nullptr : buf_.data() + offs_[i];
    return ptrs_.data();
  }

 private:
  std::string buf_;
  std::vector<size_t> offs_;
  std::vector<const char*> ptrs_;
};

class PgConn;

// A server-side prepared statement named name_, run through the connection c_ that made it, so c_
// must outlive it. text_ is reused by every call and holds the parameter texts until the next call
// resets it.
class PgStmt : public Stmt {
 public:
  PgStmt(PgConn* c, std::string name, size_t n, bool bulk) : c_(c), name_(std::move(name)), n_(n), bulk_(bulk) {}
  size_t ParamCount() const override { return n_; }
  bool CanBulk() const override { return bulk_; }
  bool Exec(const Param* p, size_t n, std::string* err) override;
  bool ExecBulk(const Param* p, size_t rows, std::string* err) override;

 private:
  PgConn* c_;
  std::string name_;
  size_t n_;
  bool bulk_;
  TextParams text_;
};

// Owns the PGconn. Each command is sent and then collected through Flush, Wait and PQgetResult
// without blocking. broken_ is set on a time-out, a poll failure or a lost link; after that, Ready
// refuses every later command.
class PgConn : public Conn {
 public:
  PgConn(PGconn* c, Timeouts t, bool bulk) : c_(c), t_(t), bulk_(bulk) {}
  ~PgConn() override { PQfinish(c_); }

  bool Usable() const override { return !broken_; }

  bool Ping(std::string* err) override { return Exec("SELECT 1", err); }

  // Uses the simple query protocol, so sql may hold several statements; an error in any of their
  // results fails the call, and the results are discarded.
  bool Exec(const std::string& sql, std::string* err) override {
    Result last;
    return Simple(sql, last, err);
  }

  std::unique_ptr<Rows> Query(const std::string& sql, std::string* err) override {
    Result last;
    // Only the last non-error result is kept: for "SELECT 1; SELECT 2", the rows come from SELECT
    // 2.
    if (!Simple(sql, last, err)) return nullptr;
    return std::make_unique<PgRows>(std::move(last));
  }

  bool Begin(std::string* err) override { return Exec("BEGIN", err); }
  bool Commit(std::string* err) override {
    Result last;
    if (!Simple("COMMIT", last, err)) return false;
    return true;
  }
  bool Rollback(std::string* err) override { return Exec("ROLLBACK", err); }

  // A per-connection counter names the statements gw_stmt_1, gw_stmt_2 and so on. No parameter
  // types are given, so the server infers them.
  std::unique_ptr<Stmt> Prepare(const std::string& sql, std::string* err) override {
    if (!Ready(err)) return nullptr;
    const std::string name = "gw_stmt_" + std::to_string(++stmts_);
    if (!PQsendPrepare(c_, name.c_str(), sql.c_str(), 0, nullptr)) return FailNull(err);
    Result r;
    if (!Collect(r, err)) return nullptr;
    // The prepare's own result carries no parameter count; describing the statement gives a result
    // from which PQnparams reads it.
    if (!PQsendDescribePrepared(c_, name.c_str())) return FailNull(err);
    if (!Collect(r, err)) return nullptr;
    return std::make_unique<PgStmt>(this, name, static_cast<size_t>(PQnparams(r.get())), bulk_);
  }

  // One prepared execution, waited for.
  bool RunPrepared(const std::string& name, int n, const char* const* values, std::string* err) {
    if (!Ready(err)) return false;
    // All parameters are sent as text, with null lengths and formats, and the results are asked
    // for as text with the trailing 0.
    if (!PQsendQueryPrepared(c_, name.c_str(), n, values, nullptr, nullptr, 0)) return Fail(err);
    Result r;
    return Collect(r, err);
  }

  // Pipeline mode: every row sent, one sync, then every answer read. The
  // first failing row's error is returned; the server skips the rest.
  bool RunPipeline(const std::string& name, int n, size_t rows, const char* const* values, std::string* err) {
    if (!Ready(err)) return false;
    if (!PQenterPipelineMode(c_)) return Fail(err);
    bool ok = true;
    for (size_t r = 0; r < rows && ok; ++r) {
      if (!PQsendQueryPrepared(c_, name.c_str(), n, values + r * n, nullptr, nullptr, 0)) ok = Fail(err);
      // Hand what is queued to the socket now and then, reading answers as
      // they come, so neither side's buffers fill up.
      if (ok && (r & 63) == 63 && PQflush(c_) < 0) ok = Fail(err);
    }
    // The sync closes the batch: the server answers it with PGRES_PIPELINE_SYNC after every row's
    // results. Any failure while sending leaves unanswered rows queued, so the connection is given
    // up.
    if (ok && !PQpipelineSync(c_)) ok = Fail(err);
    if (!ok) {
      broken_ = true;  // the pipeline is in an unknown state
      return false;
    }
    if (!Flush(err)) return false;
    std::string first;
    for (;;) {
      PGresult* res = nullptr;
      if (!Wait(err)) return false;
      res = PQgetResult(c_);
      // In pipeline mode, a null from PQgetResult only separates one query's results from the
      // next; the loop ends at the sync result alone.
      if (!res) continue;  // the end of one query's results
      // Wrapping clears each result at the end of its iteration, the sync result included.
      Result r(res);
      const auto st = PQresultStatus(res);
      if (st == PGRES_PIPELINE_SYNC) break;
      // Only the first fatal error's message is kept; the results of later rows are read and
      // dropped.
      if (st == PGRES_FATAL_ERROR && first.empty()) first = Chomp(PQresultErrorMessage(res));
    }
    // Pipeline mode can be left only when every result has been read, which is why this comes
    // after the loop.
    if (!PQexitPipelineMode(c_)) {
      broken_ = true;
      return Fail(err);
    }
    if (!first.empty()) {
      *err = first;
      return false;
    }
    return true;
  }

 private:
  // Takes the connection's own error text. The connection is marked broken only when libpq says it
  // is no longer connected, so a rejected send on a live link leaves it usable.
  bool Fail(std::string* err) {
    *err = Chomp(PQerrorMessage(c_));
    if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
    return false;
  }
  std::unique_ptr<Stmt> FailNull(std::string* err) {
    Fail(err);
    return nullptr;
  }
  bool Ready(std::string* err) {
    if (broken_) {
      *err = "connection broken by an earlier failure";
      return false;
    }
    return true;
  }

  // Waits for the socket within `limit`; false (connection broken) on
  // time-out or failure.
  bool Poll(short events, std::chrono::seconds limit, std::string* err) {
    // The deadline is fixed once, so retries after EINTR share the same limit: with a 30 s limit
    // and a signal at 10 s, poll resumes with about 20000 ms.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        broken_ = true;
        *err = "timed out waiting for the server";
        return false;
      }
      pollfd p{PQsocket(c_), events, 0};
      // A return of 0 means poll's own time-out ran out; the next turn then finds left <= 0 and
      // reports the time-out.
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) {
        broken_ = true;
        *err = "poll failed";
        return false;
      }
    }
  }

  // Sends everything queued.
  bool Flush(std::string* err) {
    // PQflush returns 1 while output remains queued. Waiting for input too and consuming it drains
    // the server's replies, so neither side stalls writing to the other.
    for (;;) {
      int r = PQflush(c_);
      if (r == 0) return true;
      if (r < 0) return Fail(err);
      if (!Poll(POLLOUT | POLLIN, t_.write, err)) return false;
      if (!PQconsumeInput(c_)) return Fail(err);
    }
  }

  // Waits until a result can be had without blocking.
  bool Wait(std::string* err) {
    // Once PQisBusy is false, PQgetResult will not block; each readable wake-up feeds libpq
    // through PQconsumeInput.
    while (PQisBusy(c_)) {
      if (!Poll(POLLIN, t_.read, err)) return false;
      if (!PQconsumeInput(c_)) return Fail(err);
    }
    return true;
  }

  // Reads every result of one command; `last` keeps the last; false with the
  // first error.
  bool Collect(Result& last, std::string* err) {
    if (!Flush(err)) return false;
    std::string first;
    for (;;) {
      if (!Wait(err)) return false;
      PGresult* res = PQgetResult(c_);
      if (!res) break;
      const auto st = PQresultStatus(res);
      if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
        if (first.empty()) first = Chomp(PQresultErrorMessage(res));
        PQclear(res);
        continue;
      }
      last.reset(res);
    }
    // A command can finish with the link lost; marking it here makes the next command fail in
    // Ready.
    if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
    if (!first.empty()) {
      *err = first;
      return false;
    }
    return true;
  }

  // Sends one text command and collects all of its results, unless an earlier failure broke the
  // connection.
  bool Simple(const std::string& sql, Result& last, std::string* err) {
    if (!Ready(err)) return false;
    if (!PQsendQuery(c_, sql.c_str())) return Fail(err);
    return Collect(last, err);
  }

  PGconn* c_;
  Timeouts t_;
  bool bulk_;
  bool broken_ = false;
  unsigned stmts_ = 0;
};

// Converts the parameters to text in text_; Values then fixes the pointers, and RunPrepared sends
// them and waits.
bool PgStmt::Exec(const Param* p, size_t n, std::string* err) {
  if (n != n_) {
    *err = "statement takes " + std::to_string(n_) + " parameters, " + std::to_string(n) + " given";
    return false;
  }
  text_.Reset(n);
  for (size_t i = 0; i < n; ++i) text_.Add(p[i]);
  return c_->RunPrepared(name_, static_cast<int>(n), text_.Values(), err);
}

// Without pipelining, each row runs as one waited execution, stopping at the first failure. With
// it, all rows go into text_ at once: rows=3 and n_=2 give 6 Adds, and RunPipeline picks row r at
// values + r*2.
bool PgStmt::ExecBulk(const Param* p, size_t rows, std::string* err) {
  if (rows == 0) return true;
  if (!bulk_) {
    for (size_t r = 0; r < rows; ++r)
      if (!Exec(p + r * n_, n_, err)) return false;
    return true;
  }
  text_.Reset(rows * n_);
  for (size_t i = 0; i < rows * n_; ++i) text_.Add(p[i]);
  return c_->RunPipeline(name_, static_cast<int>(n_), rows, text_.Values(), err);
}

}  // namespace

std::unique_ptr<Conn> OpenPostgres(const std::string& conninfo, const Timeouts& t, std::string* err, bool bulk) {
  if (const std::string* e = OpenLib()) {
    *err = *e;
    return nullptr;
  }
  // Defaults first: the connection text, expanded in place of dbname, wins.
  const std::string connect = std::to_string(t.connect.count());
  // With expand_dbname 1, a dbname that is a connection string or URI is expanded, and its keys
  // override the ones listed before it: conninfo "host=h connect_timeout=5" with t.connect at 10
  // connects with 5.
  const char* keys[] = {"connect_timeout", "client_encoding", "dbname", nullptr};
  const char* values[] = {connect.c_str(), "UTF8", conninfo.c_str(), nullptr};
  // A null return means libpq could not allocate the connection object.
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (!c) {
    *err = "out of memory";
    return nullptr;
  }
  if (PQstatus(c) != CONNECTION_OK) {
    *err = Chomp(PQerrorMessage(c));
    PQfinish(c);
    return nullptr;
  }
  // The connect above blocks; non-blocking mode starts only after it, and from here every wait
  // goes through Poll with a time-out.
  if (PQsetnonblocking(c, 1) != 0) {
    *err = Chomp(PQerrorMessage(c));
    PQfinish(c);
    return nullptr;
  }
  return std::make_unique<PgConn>(c, t, bulk);
}

}  // namespace utils::sqlclient
