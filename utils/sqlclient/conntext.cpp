// Connection texts as configuration databases hold them, read into the
// clients' own arguments.
#include <algorithm>
#include <cctype>

#include "utils/mask.h"
#include "utils/sqlclient/sqlclient.h"

namespace utils::sqlclient {

// Runs Query and pulls every row until Next stops, so a statement that returns rows works too. A
// Query failure leaves its own message in `err`; a drain that ended with an error message copies
// it into `err`.
bool Conn::Exec(const std::string& sql, std::string* err) {
  auto rows = Query(sql, err);
  if (!rows) return false;
  std::string e;
  while (rows->Next(&e) > 0) {
  }
  if (!e.empty()) {
    *err = e;
    return false;
  }
  return true;
}

namespace {

// Takes only one to five decimal digits, so stoi cannot overflow, and then keeps 1-65535. "0",
// "65536" and "+80" are all rejected.
bool ReadPort(const std::string& s, int& port) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  port = std::stoi(s);
  return port > 0 && port < 65536;
}

// "host", "host:port", "[v6]" or "[v6]:port".
bool ReadHostPort(const std::string& addr, std::string& host, int& port, std::string* err) {
  // `h` starts as the whole address and `p` as empty, so an address without a port leaves the
  // caller's `port` unchanged.
  std::string h = addr, p;
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos) {
      *err = "missing \"]\" in address";
      return false;
    }
    // "[::1]:3306" gives close = 4, host "::1" and port text "3306". "[::1]x" is a bad address,
    // and "[::1]:" leaves `p` empty.
    h = addr.substr(1, close - 1);
    if (close + 1 < addr.size()) {
      if (addr[close + 1] != ':') {
        *err = "bad address";
        return false;
      }
      p = addr.substr(close + 2);
    }
  } else if (auto colon = addr.rfind(':'); colon != std::string::npos) {
    // Splits at the last colon, so "h:1:2" gives host "h:1" and port "2". An IPv6 address
    // therefore needs brackets.
    h = addr.substr(0, colon);
    p = addr.substr(colon + 1);
  }
  if (!p.empty() && !ReadPort(p, port)) {
    *err = "bad port in address";
    return false;
  }
  // An empty host, as in ":3306", keeps the caller's `host`.
  if (!h.empty()) host = h;
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // A text of only blanks gives an empty string.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

// Reads user[:password]@net(addr)/database?k=v&..., for example "u:p@tcp(h:3307)/db?a=1" gives
// user u, password p, host h, port 3307, database db and the parameter a=1. `out` and `params` are
// reset first, so a failed parse can leave them partly filled.
bool ParseMySqlDsn(const std::string& dsn, MySqlTarget& out, std::vector<std::pair<std::string, std::string>>& params,
                   std::string* err) {
  out = MySqlTarget{};
  params.clear();
  // The database name follows the last "/" (a password may hold "/").
  const size_t slash = dsn.rfind('/');
  if (slash == std::string::npos) {
    *err = "invalid DSN: missing the slash separating the database name";
    return false;
  }
  std::string head = dsn.substr(0, slash);
  std::string tail = dsn.substr(slash + 1);
  if (auto q = tail.find('?'); q != std::string::npos) {
    std::string query = tail.substr(q + 1);
    tail.resize(q);
    size_t pos = 0;
    // `pos <= size` lets an empty query run once. Empty pieces from "&&" or a trailing "&" are
    // skipped, while a piece without "=" fails the whole text.
    while (pos <= query.size()) {
      size_t amp = query.find('&', pos);
      std::string kv = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (!kv.empty()) {
        auto eq = kv.find('=');
        if (eq == std::string::npos) {
          *err = "invalid DSN: parameter without \"=\"";
          return false;
        }
        params.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
      }
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
  }
  out.database = tail;
  // user[:password] before the last "@" (a password may hold "@").
  if (auto at = head.rfind('@'); at != std::string::npos) {
    std::string cred = head.substr(0, at);
    head = head.substr(at + 1);
    // The first colon splits the credentials: a user cannot hold ":", but a password can.
    auto colon = cred.find(':');
    out.user = cred.substr(0, colon);
    if (colon != std::string::npos) out.password = cred.substr(colon + 1);
  }
  // net[(addr)]
  if (!head.empty()) {
    std::string net = head, addr;
    if (auto open = head.find('('); open != std::string::npos) {
      if (head.back() != ')') {
        *err = "invalid DSN: network address not terminated (missing closing brace)";
        return false;
      }
      net = head.substr(0, open);
      // Takes the text between "(" and the final ")". "tcp()" and a bare "tcp" leave `addr` empty,
      // which keeps the defaults.
      addr = head.substr(open + 1, head.size() - open - 2);
    }
    if (net == "tcp") {
      if (!addr.empty() && !ReadHostPort(addr, out.host, out.port, err)) {
        *err = "invalid DSN: " + *err;
        return false;
      }
    } else if (net == "unix") {
      if (addr.empty()) {
        *err = "invalid DSN: unix socket without a path";
        return false;
      }
      out.unix_socket = addr;
    } else {
      *err = "invalid DSN: unknown network \"" + net + "\"";
      return false;
    }
  }
  return true;
}

// Reads key=value pairs and maps the accepted spellings of each key onto host, port, user,
// password and database, building the ODBC text with MsSqlConnString. Unknown keys go to
// `ignored`. Later pairs overwrite earlier ones, and the port defaults to 1433.
bool MsSqlOdbcFromKeyValues(const std::string& text, std::string& odbc, std::vector<std::string>& ignored,
                            std::string* err) {
  ignored.clear();
  std::vector<utils::KeyValue> pairs;
  if (!utils::ReadKeyValues(text, false, pairs, err)) return false;
  std::string host, user, password, database;
  int port = 1433;
  for (const auto& [key, value, begin, end] : pairs) {
    if (key == "server" || key == "data source" || key == "address" || key == "addr" || key == "network address") {
      std::string h = value;
      // "host,1444" sets the port after the comma. A colon counts only when the value has exactly
      // one, so "db:1500" sets port 1500 but "fe80::1" stays whole as the host.
      if (auto comma = h.find(','); comma != std::string::npos) {
        if (!ReadPort(Trim(h.substr(comma + 1)), port)) {
          *err = "invalid connection text: bad port in server";
          return false;
        }
        h.resize(comma);
      } else if (auto colon = h.rfind(':'); colon != std::string::npos && h.find(':') == colon) {
        if (!ReadPort(h.substr(colon + 1), port)) {
          *err = "invalid connection text: bad port in server";
          return false;
        }
        h.resize(colon);
      }
      host = Trim(h);
    } else if (key == "port") {
      // Pairs are handled in order, so whichever comes last, a port inside the server or this key,
      // sets the port.
      if (!ReadPort(value, port)) {
        *err = "invalid connection text: bad port";
        return false;
      }
    } else if (key == "user id" || key == "uid" || key == "user") {
      user = value;
    } else if (key == "password" || key == "pwd") {
      password = value;
    } else if (key == "database" || key == "initial catalog") {
      database = value;
    } else {
      ignored.push_back(key);
    }
  }
  // `ignored` may already be filled when this fails.
  if (pairs.empty() || host.empty()) {
    *err = "invalid connection text: no server";
    return false;
  }
  odbc = MsSqlConnString(host, port, user, password, database);
  return true;
}

}  // namespace utils::sqlclient
