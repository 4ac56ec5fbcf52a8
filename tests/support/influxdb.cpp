/*
 * Runs a private influxd from a config file it generates, and talks to the server over its HTTP
 * API. The constructor writes influxdb.conf, placing meta, data and WAL under the inherited dir_,
 * HTTP on port_ and the RPC bind on a second free port. It then starts the server and, with
 * `auth`, creates the admin from user_ and password_ through an unauthenticated CREATE USER. Query
 * sends form-encoded InfluxQL, adding basic credentials when auth is on. Rows parses Query's JSON
 * into '|'-joined lines.
 */
#include "tests/support/influxdb.h"

#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "utils/httpclient/httpclient.h"

namespace testsupport {

using namespace std::chrono_literals;
namespace http = utils::httpclient;

InfluxDB::InfluxDB(bool auth) : PrivateServer("gwadmin", "In;fl@x:}pw"), auth_(auth) {
  // The top-level bind-address needs a port of its own, apart from the HTTP port_.
  rpc_port_ = FreeLoopbackPort();
  std::ofstream conf(dir_ / "influxdb.conf");
  conf << "reporting-disabled = true\n"
       << "bind-address = \"127.0.0.1:" << rpc_port_ << "\"\n"
       << "[meta]\n  dir = \"" << (dir_ / "meta") << "\"\n  logging-enabled = false\n"
       << "[data]\n  dir = \"" << (dir_ / "data") << "\"\n  wal-dir = \"" << (dir_ / "wal")
       << "\"\n  query-log-enabled = false\n  cache-snapshot-write-cold-duration = \"1h\"\n"
       << "[monitor]\n  store-enabled = false\n"
       << "[continuous_queries]\n  enabled = false\n"
       << "[http]\n  bind-address = \"127.0.0.1:" << port_ << "\"\n  auth-enabled = " << (auth ? "true" : "false")
       << "\n  log-enabled = false\n";
  // Closing flushes the file before influxd reads it in Start.
  conf.close();
  Start();
  if (auth_) {
    // The first user may be made without credentials.
    http::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/query";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = "q=" + std::string("CREATE USER ") + user_ + " WITH PASSWORD '" + password_ + "' WITH ALL PRIVILEGES";
    // the password holds no character that the form needs encoded but ';', '@', ':', '}'
    std::string enc;
    // Form-encodes the statement: each space becomes '+', the listed punctuation becomes %XX, and
    // every other byte, including the '=' after "q", is passed through unchanged. For example,
    // "CREATE USER" becomes "CREATE+USER" and a quote becomes %27.
    for (char c : req.body) {
      if (c == ' ') enc += "+";
      else if (c == ';') enc += "%3B";
      else if (c == '@') enc += "%40";
      else if (c == ':') enc += "%3A";
      else if (c == '}') enc += "%7D";
      else if (c == '\'') enc += "%27";
      else enc.push_back(c);
    }
    req.body = enc;
    req.timeout = 10s;
    http::Response resp;
    // A transport error and a non-200 answer both throw; the message carries the error text or the
    // server's body.
    if (auto e = http::Do(req, resp); e || resp.status != 200)
      throw std::runtime_error("cannot make the InfluxDB admin: " + (e ? *e : resp.body));
  }
}

// The derived destructor runs before the base's members are destroyed, so the server is stopped
// first; the stop waits up to 10 s.
InfluxDB::~InfluxDB() { proc_.Stop(10s); }

void InfluxDB::Start() {
  StartServer(
      "influxd", {"influxd", "-config", dir_ / "influxdb.conf"},
      [this] {
        http::Request req;
        req.url = "http://127.0.0.1:" + std::to_string(port_) + "/ping";
        http::Response resp;
        // Do returns no error on success, and /ping answers 204 once the server is up; StartServer
        // retries this check for up to 60 s.
        return !http::Do(req, resp) && resp.status == 204;
      },
      60s);
}

void InfluxDB::Stop() { proc_.Stop(10s); }
// SIGSTOP freezes the process without closing its sockets, so clients hang rather than get
// refused.
void InfluxDB::Pause() { proc_.Signal(SIGSTOP); }
void InfluxDB::Resume() { proc_.Signal(SIGCONT); }

std::string InfluxDB::Query(const std::string& q, const std::string& db) const {
  http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port_) + "/query";
  std::string body = "q=";
  static const char* hex = "0123456789ABCDEF";
  // Every byte that is not alphanumeric is sent as % followed by two uppercase hex digits, high
  // nibble first: a space (0x20) becomes %20 and '"' (0x22) becomes %22.
  for (unsigned char c : q) {
    if (std::isalnum(c)) {
      body.push_back(static_cast<char>(c));
    } else {
      body += '%';
      body += hex[c >> 4];
      body += hex[c & 15];
    }
  }
  // `db` is appended without encoding, so it must be a plain name.
  if (!db.empty()) body += "&db=" + db;
  req.body = body;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  if (auth_) {
    req.username = user_;
    req.password = password_;
  }
  req.timeout = 10s;
  http::Response resp;
  // Every failure collapses to "", which Rows then reads as no rows.
  if (http::Do(req, resp) || resp.status != 200) return "";
  return resp.body;
}

std::vector<std::string> InfluxDB::Rows(const std::string& db, const std::string& measurement) const {
  std::vector<std::string> rows;
  // With exceptions turned off, parse returns a discarded value for "" or invalid JSON; that value
  // fails is_object, so the result is an empty vector.
  auto j = nlohmann::json::parse(Query("SELECT * FROM \"" + measurement + "\"", db), nullptr, false);
  if (!j.is_object() || !j.contains("results")) return rows;
  for (const auto& res : j["results"]) {
    if (!res.contains("series")) continue;
    for (const auto& s : res["series"]) {
      std::string head;
      // Each series adds its own header line, for example "time|value", so a result with two
      // series yields two headers.
      for (const auto& c : s["columns"]) head += (head.empty() ? "" : "|") + c.get<std::string>();
      rows.push_back(head);
      for (const auto& v : s["values"]) {
        std::string line;
        bool first = true;
        for (const auto& x : v) {
          if (!first) line += "|";
          first = false;
          // Strings are taken raw, null becomes empty, and other values become JSON text: 1.5
          // gives "1.5" and true gives "true".
          line += x.is_string() ? x.get<std::string>() : x.is_null() ? "" : x.dump();
        }
        rows.push_back(line);
      }
    }
  }
  return rows;
}

}  // namespace testsupport
