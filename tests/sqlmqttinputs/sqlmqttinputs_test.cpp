// The gateway as a process with the MQTT subscribing input and the SQL query
// input configured: both are registered by the program, take their task
// documents from the configuration and reach their peers (a private mosquitto
// broker and a private MariaDB server); the MQTT template is read from
// mqtt/receivData/ beside the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/configdb.h"
#include "tests/support/mariadb.h"
#include "tests/support/mosquitto.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The gateway's standard output, read as it comes.
class Gateway {
 public:
  explicit Gateway(const fs::path& app) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      std::string prog = (app / "gateway").string();
      ::execl(prog.c_str(), prog.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Gateway() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }
  // Reads until `text` has appeared (true) or `wait` has passed; `tick` runs
  // about every 500 ms meanwhile.
  bool WaitFor(const std::string& text, std::chrono::milliseconds wait, const std::function<void()>& tick = {}) {
    const auto end = std::chrono::steady_clock::now() + wait;
    auto next_tick = std::chrono::steady_clock::now();
    while (output_.find(text) == std::string::npos) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      if (tick && now >= next_tick) {
        tick();
        next_tick = now + 500ms;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
};

TEST(SqlMqttInputs, GatewayRunsBothInputs) {
  testsupport::Mosquitto broker;
  testsupport::MariaDB db;
  testsupport::TempDir tmp;
  fs::path app = fs::path(tmp.path()) / "app";
  fs::create_directories(app / "lib");
  fs::create_directories(app / "mqtt" / "receivData");
  fs::copy_file(fs::path(GW_APP_DIR) / "gateway", app / "gateway");
  fs::copy_file(fs::path(GW_APP_DIR) / "lib" / "platform.so", app / "lib" / "platform.so");
  std::ofstream(app / "mqtt" / "receivData" / "t.js")
      << "var b = JSON.parse(data); JSON.stringify([{id: tags.dev1.temp.id, status: 192, val: String(b.temp), "
         "timestamp: 1}]);";

  const std::string mq_adv = json{
      {"clientid", "gw-e2e-" + std::to_string(::getpid())},
      {"username", broker.User()},
      {"password", broker.Password()},
      {"clean_session", true},
      {"keep_alive", 10},
      {"timeout", 5}}.dump();
  const std::string sql_adv = json{{"user", db.User()}, {"pwd", db.Password()}}.dump();
  ASSERT_TRUE(
      testsupport::BuildConfigDb((app / "tervan.db").string(),
                                 {testsupport::SchemaSQL(),
                                  "CREATE TABLE mq_tags (id TEXT, attributes1 TEXT);"
                                  "INSERT INTO left_protocol VALUES ('MQTTClient','mq_tags','','network',NULL);"
                                  "INSERT INTO left_Channel VALUES ('mq1','MQTTClient'," +
                                      Quote(mq_adv) +
                                      ",NULL,NULL,1000);"
                                      "INSERT INTO left_network VALUES ('mq1','127.0.0.1'," +
                                      std::to_string(broker.PlainPort()) +
                                      ",5000);"
                                      "INSERT INTO left_Device (text,description,channelName,slaveID,advance) VALUES "
                                      "('dev1','','mq1','','{\"topic\":\"gw/e2e\",\"format\":\"t.js\",\"qos\":1}');"
                                      "INSERT INTO left_inputTag VALUES ('dev1.t1','dev1','t1','','AI');"
                                      "INSERT INTO mq_tags VALUES ('dev1.t1','temp');"
                                      "CREATE TABLE sql_tags (id TEXT, \"row\" INTEGER, \"column\" INTEGER);"
                                      "INSERT INTO left_protocol VALUES ('MySql','sql_tags','','network',NULL);"
                                      "INSERT INTO left_Channel VALUES ('db1','MySql'," +
                                      Quote(sql_adv) +
                                      ",NULL,NULL,500);"
                                      "INSERT INTO left_network VALUES ('db1','127.0.0.1'," +
                                      std::to_string(db.Port()) +
                                      ",5000);"
                                      "INSERT INTO left_Device (text,description,channelName,slaveID,advance) VALUES "
                                      "('q1','','db1','SELECT 42, CAST(0.5 AS DOUBLE)',NULL);"
                                      "INSERT INTO left_inputTag VALUES ('q1.v','q1','v','','AI');"
                                      "INSERT INTO sql_tags VALUES ('q1.v',1,2);"}));

  Gateway gw(app);
  EXPECT_TRUE(gw.WaitFor("db1 online", 60s)) << gw.Output();
  EXPECT_TRUE(gw.WaitFor("exec SELECT 42", 60s)) << gw.Output();
  EXPECT_TRUE(gw.WaitFor("MQTTClient connect success", 60s)) << gw.Output();
  // Published until the subscription is in place and the template has run.
  EXPECT_TRUE(gw.WaitFor("topic:gw/e2e data received", 60s, [&] { broker.Publish("gw/e2e", R"({"temp":21.5})"); }))
      << gw.Output();
  EXPECT_EQ(gw.Output().find("not found in packages"), std::string::npos) << gw.Output();
  EXPECT_EQ(gw.Output().find("query SELECT 42"), std::string::npos) << gw.Output();  // no query error
  EXPECT_EQ(gw.Output().find(db.Password()), std::string::npos);                     // never logged
  EXPECT_EQ(gw.Output().find(broker.Password()), std::string::npos);
}

}  // namespace
