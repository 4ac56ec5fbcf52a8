#include "tests/support/postgres.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/privateserver.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Debian keeps the server programs off PATH.
std::string Bin(const std::string& name) {
  for (const char* dir : {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin", "/usr/lib/postgresql/17/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

// Runs as the user "postgres", in place of this process (no shell, no PAM),
// from the folder `cwd`: the caller's working folder may be one that user
// cannot enter (psql then warns on its output, which the tests read).
std::vector<std::string> AsPostgres(const std::string& cwd, std::vector<std::string> argv) {
  std::vector<std::string> out = {"env",           "-C", cwd, "setpriv", "--reuid=postgres", "--regid=postgres",
                                  "--init-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Makes the cluster in `data`, a new folder owned by and private to the user
// "postgres", who must be able to reach it: it lies in the server's temporary
// folder, not in the build tree, which may sit in a folder only root enters.
void InitCluster(const std::string& data) {
  fs::create_directory(data);
  if (RunCommand({"chown", "postgres:postgres", data}) != 0)
    throw std::runtime_error("cannot give the PostgreSQL data folder to the user postgres");
  fs::permissions(data, fs::perms::owner_all);
  std::string out;
  if (RunCommand(AsPostgres(data, {Bin("initdb"), "-D", data, "-U", "postgres", "--auth-local=trust",
                                   "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync", "--no-instructions"}),
                 &out, 300s) != 0)
    throw std::runtime_error("initdb failed:\n" + out);
}

// The server's processes: the postmaster and its children.
std::vector<pid_t> Family(pid_t root) {
  std::vector<pid_t> out{root};
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string stat;
    try {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // the process ended while it was read
    }
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == root) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

}  // namespace

PostgreSQL::PostgreSQL() : PrivateServer("gwwriter", "Pg;1@x:}y z") {
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  InitCluster(dir_ / "data");
  // initdb takes a while: the port probed when this object was made may be
  // another test's by now. A port is taken right before each start, and the
  // start is tried again on another when the one taken is in use.
  for (int attempt = 1;; ++attempt) {
    port_ = FreeLoopbackPort();
    const size_t logged = Log().size();
    try {
      Start();
      break;
    } catch (const std::runtime_error&) {
      if (attempt == 6 || Log().substr(logged).find("Address already in use") == std::string::npos) throw;
    }
  }
  std::string out;
  // The password holds no quote.
  if (!ExecOn("postgres", "CREATE ROLE " + user_ + " LOGIN PASSWORD '" + password_ + "'", &out) ||
      !ExecOn("postgres", "CREATE DATABASE gwtest OWNER " + user_, &out))
    throw std::runtime_error("cannot make the test user: " + out);
}

PostgreSQL::~PostgreSQL() { Stop(); }

std::string PostgreSQL::ConnInfo() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + user_ + " password='" + password_ +
         "' dbname=gwtest sslmode=disable";
}

bool PostgreSQL::Exec(const std::string& sql, std::string* out) const { return ExecOn("gwtest", sql, out); }

bool PostgreSQL::ExecOn(const std::string& db, const std::string& sql, std::string* out) const {
  return RunCommand(
             AsPostgres(dir_.path(), {"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", dir_ / "data",
                                      "-p", std::to_string(port_), "-U", "postgres", "-d", db, "-c", sql}),
             out, 60s) == 0;
}

void PostgreSQL::Start() {
  std::vector<std::string> argv =
      AsPostgres(dir_.path(), {Bin("postgres"), "-D", dir_ / "data", "-p", std::to_string(port_), "-k", dir_ / "data",
                               "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off",
                               "-c", "full_page_writes=off", "-c", "shared_buffers=16MB", "-c", "max_connections=40"});
  StartServer("postgres", argv, [this] { return CanConnect(port_) && ExecOn("postgres", "SELECT 1"); });
}

void PostgreSQL::Stop() {
  if (!proc_.Running()) return;
  Resume();
  proc_.Signal(SIGINT);  // fast shutdown
  if (!proc_.WaitExit(30s)) proc_.Stop(1s);
}

void PostgreSQL::Pause() {
  for (pid_t p : Family(proc_.pid())) ::kill(p, SIGSTOP);
}

void PostgreSQL::Resume() {
  for (pid_t p : Family(proc_.pid())) ::kill(p, SIGCONT);
}

}  // namespace testsupport
