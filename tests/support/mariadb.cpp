#include "tests/support/mariadb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

namespace fs = std::filesystem;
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
  const std::string base = std::string(GW_BINARY_DIR) + "/testdata";
  const std::string dir = base + "/mariadb-template";
  fs::create_directories(base);
  int fd = ::open((base + "/mariadb-template.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open the MariaDB template lock");
  ::flock(fd, LOCK_EX);
  std::string err;
  if (!fs::exists(dir + "/mysql")) {
    const std::string tmp = dir + ".tmp" + std::to_string(::getpid());
    fs::remove_all(tmp);
    std::vector<std::string> argv = {"mariadb-install-db", "--user=root", "--datadir=" + tmp,
                                     "--auth-root-authentication-method=normal", "--skip-test-db"};
    argv.insert(argv.end(), ServerFlags().begin(), ServerFlags().end());
    std::string out;
    if (RunCommand(argv, &out, 300s) != 0) {
      err = "mariadb-install-db failed:\n" + out;
    } else {
      fs::remove_all(dir);
      fs::rename(tmp, dir);
    }
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (!err.empty()) throw std::runtime_error(err);
  return dir;
}

}  // namespace

MariaDB::MariaDB() {
  const std::string data = dir_ / "data";
  if (RunCommand({"cp", "-a", TemplateDir(), data}) != 0) throw std::runtime_error("cannot copy the MariaDB template");
  port_ = FreeLoopbackPort();
  Start();
  std::string out;
  const std::string pw = "'" + password_ + "'";  // the password holds no quote
  if (!Exec("CREATE USER '" + user_ + "'@'127.0.0.1' IDENTIFIED BY " + pw + "; GRANT ALL ON *.* TO '" + user_ +
                "'@'127.0.0.1'; CREATE DATABASE gwtest;",
            &out))
    throw std::runtime_error("cannot make the test user: " + out);
}

MariaDB::~MariaDB() { proc_.Stop(10s); }

bool MariaDB::Exec(const std::string& sql, std::string* out) const {
  return RunCommand({"mariadb", "--protocol=TCP", "-h127.0.0.1", "-P" + std::to_string(port_), "-uroot", "-e", sql},
                    out, 60s) == 0;
}

void MariaDB::Kill() {
  proc_.Signal(SIGKILL);
  proc_.WaitExit(30s);
}

bool MariaDB::Running() { return proc_.Running(); }

void MariaDB::Pause() {
  proc_.Signal(SIGSTOP);
  // wait until the kernel shows it stopped
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in("/proc/" + std::to_string(proc_.pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'T' || stat[close + 2] == 't'))
      return;
    std::this_thread::sleep_for(2ms);
  }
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
  std::string err;
  if (!proc_.Start(argv, dir_ / "server.log", &err)) throw std::runtime_error("mariadbd: " + err);
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    if (!proc_.Running()) throw std::runtime_error("mariadbd ended:\n" + Log());
    if (CanConnect(port_) && Exec("SELECT 1")) return;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("mariadbd did not come up:\n" + Log());
}

std::string MariaDB::Log() const {
  std::ifstream in(dir_ / "server.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testsupport
