/*
 * Runs a private mariadbd on the inherited port_ from a copy of a shared template data folder, and
 * drives it through the mariadb command-line client. TemplateDir builds the template through
 * TemplateDataDir by running mariadb-install-db. The constructor copies the template into
 * dir_/data, starts the server and creates the test user and the gwtest database as root. The same
 * ServerFlags go to both the install and every start. Kill, Pause and Resume signal the process,
 * and Start brings it back on the same port and data.
 */
#include "tests/support/mariadb.h"

#include <signal.h>

#include <stdexcept>

#include "tests/support/privateserver.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Small and fast. Commits reach the OS at once (a killed server keeps them),
// the disk about once a second.
const std::vector<std::string>& ServerFlags() {
  static const std::vector<std::string> f = {
      "--innodb-log-file-size=8M", "--innodb-buffer-pool-size=16M", "--innodb-flush-log-at-trx-commit=2",
      "--innodb-doublewrite=0",    "--skip-name-resolve",           "--skip-log-bin",
      "--performance-schema=OFF"};
  return f;
}

// The data folder with the system tables, made once per build tree.
std::string TemplateDir() {
  // The lambda fills `tmp` and returns "" on success or an error message otherwise.
  return TemplateDataDir("mariadb-template", "mysql", "MariaDB", [](const std::string& tmp) -> std::string {
    std::vector<std::string> argv = {"mariadb-install-db", "--user=root", "--datadir=" + tmp,
                                     "--auth-root-authentication-method=normal", "--skip-test-db"};
    argv.insert(argv.end(), ServerFlags().begin(), ServerFlags().end());
    std::string out;
    // The install gets up to 300 s, and its output is kept in the error message.
    if (RunCommand(argv, &out, 300s) != 0) return "mariadb-install-db failed:\n" + out;
    return "";
  });
}

}  // namespace

MariaDB::MariaDB() : PrivateServer("gwreader", "Pw;1@x:}y") {
  const std::string data = dir_ / "data";
  // cp -a keeps the modes and owners of the template files; a failed copy throws before any server
  // starts.
  if (RunCommand({"cp", "-a", TemplateDir(), data}) != 0) throw std::runtime_error("cannot copy the MariaDB template");
  Start();
  std::string out;
  // The password is placed between single quotes in the SQL.
  const std::string pw = "'" + password_ + "'";  // the password holds no quote
  if (!Exec("CREATE USER '" + user_ + "'@'127.0.0.1' IDENTIFIED BY " + pw + "; GRANT ALL ON *.* TO '" + user_ +
                "'@'127.0.0.1'; CREATE DATABASE gwtest;",
            &out))
    throw std::runtime_error("cannot make the test user: " + out);
}

MariaDB::~MariaDB() { proc_.Stop(10s); }

bool MariaDB::Exec(const std::string& sql, std::string* out) const {
  // --protocol=TCP sends the client through port_ rather than a socket file. The call succeeds
  // only when the client exits with 0 within 60 s.
  return RunCommand({"mariadb", "--protocol=TCP", "-h127.0.0.1", "-P" + std::to_string(port_), "-uroot", "-e", sql},
                    out, 60s) == 0;
}

void MariaDB::Kill() {
  proc_.Signal(SIGKILL);
  // Waiting for the exit after SIGKILL lets a later Start bind the same port and open the same
  // data folder.
  proc_.WaitExit(30s);
}

void MariaDB::Pause() {
  proc_.Signal(SIGSTOP);
  // Returns only once the process is actually stopped, so the next step of a test sees a frozen
  // server.
  WaitStopped(proc_.pid());
}

void MariaDB::Resume() { proc_.Signal(SIGCONT); }

void MariaDB::Start() {
  std::vector<std::string> argv = {"mariadbd",
                                   "--no-defaults",
                                   "--user=root",
                                   "--datadir=" + (dir_ / "data"),
                                   "--socket=" + (dir_ / "sock"),
                                   "--pid-file=" + (dir_ / "pid"),
                                   "--tmpdir=" + dir_.path(),
                                   "--port=" + std::to_string(port_),
                                   "--bind-address=127.0.0.1"};
  argv.insert(argv.end(), ServerFlags().begin(), ServerFlags().end());
  // The server counts as up only when the port accepts and SELECT 1 also runs through the client.
  StartServer("mariadbd", argv, [this] { return CanConnect(port_) && Exec("SELECT 1"); });
}

}  // namespace testsupport
