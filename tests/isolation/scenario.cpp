/*
 * Runs one gateway process per isolation scenario and measures how it behaves. Run fills an app
 * folder with templates and starts a mail sink when the scenario notifies. It writes the SQL that
 * ConfigSQL builds for the scenario, subscribes a stamping mosquitto_sub and only then starts the
 * gateway. Two threads then sample /proc every 200 ms and poll the OPC XML-DA server with
 * GetStatus, both writing into one Result under a shared mutex, while the caller's thread waits
 * out the duration. Afterwards message and mail arrival times are put on the run's timeline, and
 * the Result helpers and table functions turn them into rates, quantiles, thread counts and memory
 * figures.
 */
#include "tests/isolation/scenario.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include "tests/support/appfolder.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

namespace isolation {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A field of /proc/<pid>/status as a number; -1 when it cannot be read.
long StatusField(pid_t pid, const std::string& key) {
  // When the process is gone the file does not open, the loop reads nothing and -1 is returned.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    // The key includes its colon, as in "VmRSS:", so only that line's prefix matches. stol skips
    // the tab and spaces after the key and stops at the first character that is not a digit, so
    // "VmRSS:\t  20480 kB" gives 20480.
    if (l.rfind(key, 0) == 0) return std::stol(l.substr(key.size()));
  }
  return -1;
}

// Wall-clock time, because mosquitto_sub's %U stamps and the Maildir files' mtimes are wall-clock.
// Run subtracts this value taken at start to place them on the run's timeline.
double RealNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The SOAP body of a GetStatus request; GetStatus below wraps it in an HTTP POST to /soap.
const char kSoapBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
    "<GetStatus xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"/></soap:Body></soap:Envelope>";

// The configuration of scenario `name`: SQL texts after the schema.
// `dead_port` never accepts; `smtp_port` is the healthy group's mail server.
std::vector<std::string> ConfigSQL(const std::string& name, const Options& opt, const testsupport::Mosquitto& broker,
                                   int opc_port, int dead_port, int smtp_port) {
  // Each scenario uses its own client id, so gateways that share one broker do not take over each
  // other's sessions.
  const nlohmann::json link = {{"ip", "127.0.0.1"},
                               {"port", broker.PlainPort()},
                               {"username", broker.User()},
                               {"password", broker.Password()},
                               {"clientid", opt.clientId},
                               {"keep_alive", 5},
                               {"timeout", 3},
                               {"clean_session", true}};
  // The recursive CTE yields rows i = 1 to 80. It is put in front of an INSERT ... SELECT to make
  // numbered rows, and a "WHERE i <= n" trims it, as in the 70 storages.
  const std::string upto80 = "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 80) ";
  const std::string upto12 = "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 12) ";
  // Every dead kind-mate uses this URL: the HTTP uploaders, the collect channels and the SMS
  // endpoint all point at the port that never accepts.
  const std::string dead_url = "http://127.0.0.1:" + std::to_string(dead_port);
  // Every scenario gets the driver tag "drv.up", the calculated tag that doubles it, and 80
  // scripted driver tags drv.s1 to drv.s80. It also gets the MQTT link with two RealData topics
  // published on collection and the OPC XML-DA server. The drv_tags insert has to come after the
  // 80 tags, because it copies every tag of device "drv" at address 0.
  std::vector<std::string> sql = {
      R"sql(
        CREATE TABLE drv_tags (id TEXT, address INTEGER);
        INSERT INTO left_protocol VALUES ('Drv','drv_tags','',NULL,'libfxrw');
        INSERT INTO left_Device VALUES ('drv','driver tags','','','',0);
        INSERT INTO left_inputTag VALUES ('drv.up','drv','up','uploaded','AI');
        CREATE TABLE calc_tags (id TEXT, expression TEXT, A TEXT, B TEXT, C TEXT, D TEXT);
        INSERT INTO left_protocol VALUES ('Calculate','calc_tags','',NULL,NULL);
        INSERT INTO left_inputTag VALUES ('calculate.x','calculate','x','calculated','AV');
        INSERT INTO calc_tags VALUES ('calculate.x','[A]*2','drv.up','','','');
      )sql",
      upto80 + "INSERT INTO left_inputTag SELECT 'drv.s' || i, 'drv', 's' || i, 'scripted', 'AI' FROM k",
      "INSERT INTO drv_tags SELECT id, 0 FROM left_inputTag WHERE deviceCode = 'drv'",
      "INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES ('MQTT',0,NULL,NULL,NULL,1), "
      "('OPCDAXML',0,NULL,'{\"port\":" +
          std::to_string(opc_port) + "}',NULL,0)",
      "INSERT INTO right_mqtt_links VALUES (1,'L','MQTT','" + link.dump() + "',0,1)",
      "INSERT INTO right_mqtt_pubtopics (id,linkid,class,topic,qos,retain,config,template) VALUES (10,1,'RealData','" +
          opt.topic + "',1,0,'{\"publishType\":\"collection\"}','rt.js'), (11,1,'RealData','" + opt.topic +
          "/rc',1,0,'{\"publishType\":\"collection\"}','rc.js')",
      "INSERT INTO right_mqtt_points (topicId, tagId, advance) VALUES (10,'drv.up',NULL), (11,'calculate.x',NULL)",
  };
  // One change script for script1, 80 for script80 and cpu80, none otherwise. Script i fires on
  // changes of "drv.s" i. cpu80 busy-waits 2 s per run, while the others call Sleep(10000).
  const int scripts = name == "script1" ? 1 : name == "script80" || name == "cpu80" ? 80 : 0;
  if (scripts > 0) {
    const std::string body =
        name == "cpu80" ? "var end = Date.now() + 2000; while (Date.now() < end) {}" : "Sleep(10000);";
    sql.push_back(upto80 +
                  "INSERT INTO left_handler_js (name,runType,param,script) "
                  "SELECT 'slow' || i, 'change', 'drv.s' || i, '" +
                  body + "' FROM k WHERE i <= " + std::to_string(scripts));
  }
  // Seventy storages, each inserting into its own table t1 to t70, all connecting to the dead port
  // on a timer. Only "drv.up" is bound to them, through the shared name "mysql".
  if (name == "storages70") {
    const std::string conn = "u:p@tcp(127.0.0.1:" + std::to_string(dead_port) + ")/d";
    sql.push_back(
        "INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES "
        "('RDB',0,NULL,NULL,NULL,1)");
    sql.push_back(upto80 +
                  "INSERT INTO right_rdb(name,connection,SQL,pattern,param,used) "
                  "SELECT 'mysql', '" +
                  conn + "', 'INSERT INTO t' || i || ' VALUES($Id,$Value)', 'timer', '1', 1 FROM k WHERE i <= 70");
    sql.push_back("INSERT INTO right_rdb_point VALUES ('drv.up','mysql')");
  }
  // Twelve HTTP channels with ids 1 to 12. Each has its own device and a point for "drv.up", and
  // all post to the dead URL's "/gw".
  if (name == "http12") {
    const nlohmann::json adv = {
        {"base", {{"url", dead_url + "/gw"}, {"method", "POST"}, {"timeout", 5}, {"interval", 1}}}};
    sql.push_back(
        "INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES "
        "('HTTP',2,'right_channel_points',NULL,'',1)");
    sql.push_back(upto12 + "INSERT INTO right_channel SELECT i, 'up' || i, 'HTTP', 1, '" + adv.dump() + "' FROM k");
    sql.push_back(upto12 + "INSERT INTO right_device SELECT i, i, 'd' || i, NULL FROM k");
    sql.push_back(upto12 + "INSERT INTO right_channel_points SELECT i, i, 'drv.up', 'up' FROM k");
  }
  // Twelve collect channels, hc1 to hc12. Each has a network row and a device "hcd" i with one tag
  // "hcd" i ".t". The format template t.js is written by Run.
  if (name == "collect12") {
    const nlohmann::json adv = {{"url", dead_url + "/data"}, {"format", "t.js"}};
    sql.push_back(
        "CREATE TABLE http_tags (id TEXT, attributes1 TEXT);"
        "INSERT INTO left_protocol VALUES ('HTTP_Collect','http_tags','','network',NULL);");
    sql.push_back(upto12 + "INSERT INTO left_Channel SELECT 'hc' || i, 'HTTP_Collect', '" + adv.dump() +
                  "', NULL, NULL, 200 FROM k");
    sql.push_back(upto12 + "INSERT INTO left_network SELECT 'hc' || i, '', 0, 5000 FROM k");
    sql.push_back(upto12 +
                  "INSERT INTO left_Device (text,description,channelName,slaveID,advance) "
                  "SELECT 'hcd' || i, '', 'hc' || i, 'd' || i, NULL FROM k");
    sql.push_back(upto12 + "INSERT INTO left_inputTag SELECT 'hcd' || i || '.t', 'hcd' || i, 't', '', 'AI' FROM k");
    sql.push_back(upto12 + "INSERT INTO http_tags SELECT 'hcd' || i || '.t', 'temp' FROM k");
  }
  // Group 1 mails the MailSink and is linked to the alarm "load". notify5 links four more groups
  // to the same alarm.
  if (name == "notify1" || name == "notify5") {
    // "drv.up" counts up from 1: the alarm stays raised and, as the tag
    // changes every 20 ms, is raised again every 500 ms.
    sql.push_back(
        "INSERT INTO left_handler_alarm (name,content,range,interval,delay,tag,low,high,lowlow,highhigh,enable) "
        "VALUES ('load','drv.up above zero',1,500,0,'drv.up',-1,0,NULL,NULL,1)");
    // The mail settings point at the MailSink's port, which goes in as a string.
    const nlohmann::json mail = {{"emailSend", "gw@example.com"},
                                 {"emailRecv", "ops@example.com"},
                                 {"host", "127.0.0.1"},
                                 {"port", std::to_string(smtp_port)},
                                 {"password", ""},
                                 {"subject", "alarm"},
                                 {"message", "isolation"},
                                 {"tlsVerify", false}};
    sql.push_back("INSERT INTO left_handler_alarm_groups VALUES (1,'email','healthy','" + mail.dump() + "')");
    sql.push_back("INSERT INTO left_handler_alarm_relations VALUES (1,'load')");
    if (name == "notify5") {
      const nlohmann::json sms = {{"tel", nlohmann::json::array({"13800000000"})},
                                  {"endpoint", dead_url + "/"},
                                  {"accessKeyId", "k"},
                                  {"accessKeySecret", "s"}};
      // Groups 2 to 5 are four SMS groups whose endpoint is the dead URL, the four waiting lanes
      // in the scenario table.
      for (int g = 2; g <= 5; ++g) {
        sql.push_back("INSERT INTO left_handler_alarm_groups VALUES (" + std::to_string(g) + ",'sms','dead" +
                      std::to_string(g) + "','" + sms.dump() + "')");
        sql.push_back("INSERT INTO left_handler_alarm_relations VALUES (" + std::to_string(g) + ",'load')");
      }
    }
  }
  return sql;
}

// A private SMTP server (aiosmtpd) that keeps each mail in a Maildir.
class MailSink {
 public:
  // Starts aiosmtpd on a free loopback port, with the Mailbox handler writing into dir/mail. It
  // then polls every 50 ms for up to 20 s until the port takes a connection. If the process fails
  // to start, exits early or never listens, error_ says why, so callers check error() before using
  // Port().
  explicit MailSink(const std::filesystem::path& dir) : box_(dir / "mail"), port_(testsupport::FreeLoopbackPort()) {
    std::string err;
    if (!proc_.Start({"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port_), "-c",
                      "aiosmtpd.handlers.Mailbox", box_.string()},
                     (dir / "smtp.log").string(), &err)) {
      error_ = "aiosmtpd: " + err;
      return;
    }
    for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (!proc_.Running()) break;
      if (testsupport::CanConnect(port_)) return;
    }
    error_ = "aiosmtpd did not listen: " + testsupport::ReadFile(dir / "smtp.log");
  }

  int Port() const { return port_; }
  const std::string& error() const { return error_; }

  // Ends the server; when each mail came (wall-clock seconds: the time its
  // file was written).
  std::vector<double> Finish() {
    // The server is stopped first, so no new files appear while the directories are listed.
    proc_.Stop();
    std::vector<double> at;
    std::error_code ec;
    // A Maildir keeps delivered mail in "new" and mail already seen in "cur", and both count. With
    // the error_code overload, a missing directory gives an empty listing instead of an exception.
    for (const char* sub : {"new", "cur"}) {
      for (const auto& e : std::filesystem::directory_iterator(box_ / sub, ec)) {
        struct stat st {};
        // The mtime is taken with its nanoseconds. A file that cannot be stat'ed is skipped.
        if (::stat(e.path().c_str(), &st) == 0)
          at.push_back(static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
      }
    }
    return at;
  }

 private:
  std::filesystem::path box_;
  int port_;
  std::string error_;
  testsupport::Process proc_;
};

// A mosquitto_sub on the topics that stamps each message's arrival
// (wall-clock seconds), subscribed once the constructor returns.
class StampedSub {
 public:
  struct Message {
    double at;
    std::string topic;
    std::string payload;  // one line
  };

  // The format "%U %t %p" writes the Unix time with microseconds, then the topic, then the
  // payload, separated by spaces. The extra probe topic is derived from the first topic, so topics
  // must not be empty.
  StampedSub(const testsupport::Mosquitto& broker, const std::vector<std::string>& topics, const std::string& out)
      : out_(out), probe_(topics.front() + "/probe") {
    std::vector<std::string> argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.PlainPort())};
    argv.insert(argv.end(), {"-u", broker.User(), "-P", broker.Password(), "-q", "1", "-F", "%U %t %p"});
    argv.insert(argv.end(), {"-t", probe_});
    for (const auto& t : topics) argv.insert(argv.end(), {"-t", t});
    std::string err;
    if (!proc_.Start(argv, out_, &err)) {
      error_ = err;
      return;
    }
    // For up to 20 s: publish a probe, then look for it in the output for 300 ms (30 checks 10 ms
    // apart). Once a probe comes back the subscription is active, so anything published after the
    // constructor returns is caught. A probe sent before the subscription took effect is lost,
    // which is why the probe is published again.
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end && proc_.Running()) {
      broker.Publish(probe_, "probe", 0);
      for (int i = 0; i < 30; ++i, std::this_thread::sleep_for(10ms)) {
        if (testsupport::ReadFile(out_).find(" " + probe_ + " probe\n") != std::string::npos) return;
      }
    }
    error_ = "mosquitto_sub did not subscribe: " + testsupport::ReadFile(out_);
  }

  const std::string& error() const { return error_; }

  // Ends the subscriber; the messages of the topics, in arrival order.
  std::vector<Message> Finish() {
    proc_.Stop();
    std::vector<Message> got;
    std::istringstream in(testsupport::ReadFile(out_));
    // Lines with no space are skipped.
    for (std::string line; std::getline(in, line);) {
      const auto sp = line.find(' ');
      if (sp == std::string::npos) continue;
      const auto sp2 = line.find(' ', sp + 1);
      // strtod reads the leading stamp, the topic lies between the first two spaces and the
      // payload is the rest, or empty when there is no second space. For example, "12.5
      // iso/base/rc 2,4" gives 12.5, "iso/base/rc" and "2,4". Probe messages are dropped.
      Message m{std::strtod(line.c_str(), nullptr), line.substr(sp + 1, sp2 == std::string::npos ? sp2 : sp2 - sp - 1),
                sp2 == std::string::npos ? "" : line.substr(sp2 + 1)};
      if (m.topic != probe_) got.push_back(std::move(m));
    }
    return got;
  }

 private:
  std::string out_;
  std::string probe_;
  std::string error_;
  testsupport::Process proc_;
};

}  // namespace

// -1 when the process can no longer be read.
int Threads(pid_t pid) { return static_cast<int>(StatusField(pid, "Threads:")); }

long RssKb(pid_t pid) { return StatusField(pid, "VmRSS:"); }

long AnonKb(pid_t pid) { return StatusField(pid, "RssAnon:"); }

// Counts the threads by name: each task's comm, sorted and counted with uniq -c. The text goes
// into failure messages.
std::string ThreadNames(pid_t pid) {
  return testsupport::ShellOutput("cat /proc/" + std::to_string(pid) + "/task/*/comm | sort | uniq -c");
}

// Returns the seconds from before the connect to the end of the read. It returns -1 when the
// connect or the write fails, when the status is not 200, or when the body lacks
// GetStatusResponse, for example after a read that hit the limit.
double GetStatus(int port, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  const int fd = testsupport::Connect(port);
  if (fd < 0) return -1;
  const std::string body = kSoapBody;
  const std::string req = "POST /soap HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: text/xml; charset=utf-8\r\n"
                          "SOAPAction: \"http://opcfoundation.org/webservices/XMLDA/1.0/GetStatus\"\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // The server closes the connection after its answer.
  const std::string got =
      testsupport::WriteFull(fd, req.data(), req.size()) ? testsupport::ReadFor(fd, std::string::npos, limit) : "";
  ::close(fd);
  // Both HTTP/1.1 and HTTP/1.0 status lines count as an answer.
  if (got.rfind("HTTP/1.1 200", 0) != 0 && got.rfind("HTTP/1.0 200", 0) != 0) return -1;
  if (got.find("GetStatusResponse") == std::string::npos) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The vector is taken by value, so sorting leaves the caller's data alone. The index is
// floor(q·n), capped at n−1: with 30 values, q = 0.9 gives index 27 and q = 0.99 gives index 29,
// the slowest. No-answers sort as 1e18, so if they reach that index the result is -1. An empty
// vector also gives -1.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  // No-answers last, as the slowest.
  std::sort(v.begin(), v.end(), [](double a, double b) { return (a < 0 ? 1e18 : a) < (b < 0 ? 1e18 : b); });
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The third value matches the waiting components the scenario configures: 80 sleeping scripts, 70
// storages, 12 uploaders or collect channels, or 4 SMS groups. The fourth value is true only for
// the notifier scenarios, for which Run starts the MailSink.
const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> all = {
      {"base", "nothing else", 0, false},
      {"script1", "one change script Sleep(10000)", 1, false},
      {"script80", "80 change scripts Sleep(10000)", 80, false},
      {"storages70", "70 SQL storages, server never accepts", 70, false},
      {"http12", "12 HTTP uploaders, server never accepts", 12, false},
      {"collect12", "12 HTTP collect channels, device never accepts", 12, false},
      {"notify1", "a healthy e-mail notifier group", 0, true},
      {"notify5", "the healthy group and 4 SMS groups, service never accepts", 4, true},
      // Busy scripts wait on nothing: they hold the Scripts share, which
      // the margin covers.
      {"cpu80", "80 change scripts computing 2 s per run", 0, false},
  };
  // A function-local static is built once, and its initialization is thread-safe. Run looks
  // scenarios up from several async threads at once, and the pointers FindScenario hands out stay
  // valid.
  return all;
}

// A linear search that returns nullptr for an unknown name, which Run reports as its error.
const Scenario* FindScenario(const std::string& name) {
  for (const Scenario& s : Scenarios()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::vector<std::string> ScenarioNames() {
  std::vector<std::string> names;
  for (const Scenario& s : Scenarios()) names.push_back(s.name);
  return names;
}

// Counts the times in [from, to) and scales them to 10 s. For example, 45 times between 10 and 30
// s give 45 · 10 / 20 = 22.5. An empty or reversed window gives 0.
double Result::Per10s(const std::vector<double>& at, double from, double to) {
  if (to <= from) return 0;
  const auto n = std::count_if(at.begin(), at.end(), [&](double t) { return t >= from && t < to; });
  return static_cast<double>(n) * 10.0 / (to - from);
}

// Run sorts the payload times, so the front is the earliest arrival; -1 means none arrived.
double Result::FirstPayload() const { return payloads.empty() ? -1 : payloads.front(); }

// The fewest threads in any sample from 2 s on. Samples with a failed read, which hold -1, are
// skipped. -1 if no sample qualifies.
int Result::RestThreads() const {
  int rest = -1;
  for (const Sample& s : samples) {
    if (s.t >= 2 && s.threads > 0 && (rest < 0 || s.threads < rest)) rest = s.threads;
  }
  return rest;
}

// -1 when there are no samples.
int Result::PeakThreads() const {
  int peak = -1;
  for (const Sample& s : samples) peak = std::max(peak, s.threads);
  return peak;
}

namespace {

// The memory `field` of the last sample at or before `t` that has it, in MB.
double MbAt(const std::vector<Sample>& samples, double t, long Sample::*field) {
  long kb = -1;
  for (const Sample& s : samples) {
    if (s.t > t) break;
    if (s.*field > 0) kb = s.*field;
  }
  return kb < 0 ? -1 : static_cast<double>(kb) / 1024.0;
}

}  // namespace

double Result::RssMbAt(double t) const { return MbAt(samples, t, &Sample::rssKb); }

double Result::AnonMbAt(double t) const { return MbAt(samples, t, &Sample::anonKb); }

// The highest anonymous memory in [from, to). A -1 from a failed read never exceeds a real value;
// -1 when the window holds no readable sample.
double Result::AnonMbPeak(double from, double to) const {
  long kb = -1;
  for (const Sample& s : samples) {
    if (s.t >= from && s.t < to) kb = std::max(kb, s.anonKb);
  }
  return kb < 0 ? -1 : static_cast<double>(kb) / 1024.0;
}

// Counts the exact -1.0 entries, the value GetStatus returns for every failure.
size_t Result::NoAnswers() const { return static_cast<size_t>(std::count(soap.begin(), soap.end(), -1.0)); }

// A failure before the gateway starts returns at once, with only r.error, scenario, duration and
// notifier set.
Result Run(const Options& opt, const testsupport::Mosquitto& broker) {
  Result r;
  r.scenario = opt.scenario;
  r.duration = static_cast<double>(opt.duration.count());
  const Scenario* scenario = FindScenario(opt.scenario);
  if (!scenario) {
    r.error = "no scenario " + opt.scenario;
    return r;
  }
  r.notifier = scenario->notifier;
  testsupport::AppFolder app(opt.gateway);
  app.AddLibrary(opt.driver, "libfxrw.so");
  // rt.js sends the whole data as JSON, rc.js one line of values, default.js serves the HTTP
  // uploaders and t.js the collect channels.
  app.WriteFile("mqtt/realtime/rt.js", "JSON.stringify(data)");
  // The Good values of "calculate.x", one line.
  app.WriteFile("mqtt/realtime/rc.js",
                "data.filter(function(r) { return r.status === 192; }).map(function(r) { return r.val; }).join(',')");
  app.WriteFile("Format/http/default.js", "JSON.stringify(data.map(function(r){ return [r.id, r.val]; }))");
  app.WriteFile("Format/httpCollect/t.js", "JSON.stringify([])");
  // The never-accepting listener lives until Run returns, so the dead port stays stalled through
  // the whole run.
  testsupport::NeverAccepting dead;
  std::optional<MailSink> mail;
  if (scenario->notifier) {
    mail.emplace(app.root());
    if (!mail->error().empty()) {
      r.error = mail->error();
      return r;
    }
  }
  const int opc_port = testsupport::FreeLoopbackPort();
  std::string err;
  // The mail port is 0 when there is no notifier. ConfigSQL uses it only in the notify scenarios.
  if (!app.WriteConfig(ConfigSQL(opt.scenario, opt, broker, opc_port, dead.Port(), mail ? mail->Port() : 0), &err)) {
    r.error = "configuration: " + err;
    return r;
  }
  // Subscribed before the gateway starts, so even the first payload is stamped.
  StampedSub sub(broker, {opt.topic, opt.topic + "/rc"}, (app.root() / "sub.txt").string());
  if (!sub.error().empty()) {
    r.error = sub.error();
    return r;
  }

  // t0 is the wall-clock origin for arrival stamps, and start is the steady-clock origin for
  // samples. Both are taken just before the start, so the two timelines line up.
  const double t0 = RealNow();
  const auto start = Clock::now();
  const auto end = start + opt.duration;
  // The driver period is set to 20 through the environment, and stderr is captured in the output.
  if (!app.Start({.env = {{"FX_PERIOD_MS", "20"}}, .withStderr = true})) {
    r.error = "the gateway did not start";
    return r;
  }
  const pid_t pid = app.pid();
  auto since = [start] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  // mu guards r.samples and r.soap, which the two threads write. They are read only after both
  // joins.
  std::mutex mu;
  std::jthread sampler([&](std::stop_token st) {
    auto traced = Clock::now();
    // next advances 200 ms per pass however long the /proc reads take, so the samples stay on a
    // fixed grid. sleep_until a time already past returns at once.
    for (auto next = Clock::now(); !st.stop_requested() && Clock::now() < end; next += 200ms) {
      const Sample s{since(), Threads(pid), RssKb(pid), AnonKb(pid)};
      {
        std::lock_guard lk(mu);
        r.samples.push_back(s);
      }
      // With a positive opt.trace, a memory line is printed once per trace interval. traced
      // advances by whole intervals, so the prints keep their cadence.
      if (opt.trace.count() > 0 && Clock::now() - traced >= opt.trace) {
        traced += opt.trace;
        std::printf("memory %s %.0f s anon %ld kB rss %ld kB threads %d\n", opt.scenario.c_str(), s.t, s.anonKb,
                    s.rssKb, s.threads);
        std::fflush(stdout);
      }
      std::this_thread::sleep_until(next + 200ms);
    }
  });
  // GetStatus every 200 ms once the server first took a connection; a
  // request that overran is followed by the next one at once. The last one
  // may outlast the run by its time-out: the gateway runs until it ends.
  std::jthread poller([&](std::stop_token st) {
    // Waits until the OPC server accepts, so the start-up time is not counted as no-answers.
    while (!st.stop_requested() && Clock::now() < end && !testsupport::CanConnect(opc_port))
      std::this_thread::sleep_for(50ms);
    for (auto next = Clock::now(); !st.stop_requested() && Clock::now() < end;) {
      const double s = GetStatus(opc_port, 5s);
      {
        std::lock_guard lk(mu);
        r.soap.push_back(s);
      }
      // A request that took 350 ms leaves next + 200 ms already past, so the next request goes at
      // once. One that took 30 ms waits the remaining 170 ms.
      next = std::max(next + 200ms, Clock::now());
      std::this_thread::sleep_until(next);
    }
  });
  // When the optional stop flag is set, the run ends early. Its duration is floored to whole
  // elapsed seconds, so stopping at 12.7 s gives 12.
  auto stopped = [&opt] { return opt.stop && opt.stop->load() != 0; };
  while (Clock::now() < end && !stopped()) std::this_thread::sleep_until(std::min(end, Clock::now() + 100ms));
  if (stopped()) r.duration = std::floor(since());
  // Both stops are requested before either join, so the two threads wind down together and their
  // results can be read below.
  sampler.request_stop();
  poller.request_stop();
  sampler.join();
  poller.join();
  // Reaps the gateway when it has ended (-1 while it runs).
  const int status = app.Wait(0ms);
  r.exited = status != -1;
  // Thread names are read only while the process is still alive.
  if (!r.exited) r.threadNames = ThreadNames(pid);
  // Payloads on their way at the end still count when they left in time:
  // a short wait, then only arrivals within the run are kept.
  std::this_thread::sleep_for(300ms);
  // Killed after the short wait, before the subscriber and the mail sink are finished.
  app.Kill();
  std::set<std::string> values;
  for (const auto& m : sub.Finish()) {
    // Arrival stamps become seconds since the start, and those after the run's duration are
    // dropped.
    const double at = m.at - t0;
    if (at > r.duration) continue;
    // Every arrival on the main topic counts. On the "/rc" topic only the first arrival of each
    // distinct non-empty payload counts, so repeats of a calculated value are not new values. A
    // payload is empty when rc.js filters out every record.
    if (m.topic == opt.topic) {
      r.payloads.push_back(at);
    } else if (!m.payload.empty() && values.insert(m.payload).second) {
      r.calc.push_back(at);
    }
  }
  if (mail) {
    for (double at : mail->Finish()) {
      // Mail times are put on the same timeline and cut at the duration.
      if (at - t0 <= r.duration) r.alarms.push_back(at - t0);
    }
  }
  // Sorted so that FirstPayload and the windowed counts see times in order.
  std::sort(r.payloads.begin(), r.payloads.end());
  std::sort(r.calc.begin(), r.calc.end());
  std::sort(r.alarms.begin(), r.alarms.end());
  const std::string out = app.Output();
  // Keeps the last 3000 characters of the output for failure messages.
  r.outputTail = out.size() > 3000 ? out.substr(out.size() - 3000) : out;
  // Adds how the gateway ended, for example "signal 11", and then whatever fatal.log in the app
  // folder holds.
  if (r.exited) {
    char how[64];
    std::snprintf(how, sizeof how, "\nthe gateway ended: %s %d\n", WIFSIGNALED(status) ? "signal" : "exit status",
                  WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    r.outputTail += how + testsupport::ReadFile(app.root() / "fatal.log");
  }
  return r;
}

// With 30 s the third is 10, so the header reads "at 10 s / 30 s". The columns match TableRow's
// nine cells.
std::string TableHeader(std::chrono::seconds duration) {
  const long d = duration.count(), third = d / 3;
  char h[512];
  std::snprintf(h, sizeof h,
                "| scenario | RealData per 10 s (at %ld s / %ld s) | distinct calculated per 10 s | healthy group's "
                "alarms per 10 s | GetStatus p50 / p90 | no answer | threads rest / peak | RSS MB (%ld s / %ld s) | "
                "first RealData |\n"
                "| --- | --- | --- | --- | --- | --- | --- | --- | --- |",
                third, d, third, d);
  return h;
}

std::string TableRow(const Result& r) {
  // A scenario that did not run gets only its name and the error.
  if (!r.error.empty()) return "| " + r.scenario + " | not run: " + r.error + " |";
  // With a duration of 30, third is 10 and from is max(0, 0) = 0, so the first window is [0, 10)
  // and the last is [20, 30).
  const double third = std::floor(r.duration / 3), d = r.duration;
  auto ms = [](double s) {
    char b[32];
    if (s < 0) return std::string("no answer");
    std::snprintf(b, sizeof b, "%.1f ms", s * 1000);
    return std::string(b);
  };
  const double first = r.FirstPayload();
  char first_text[32];
  if (first < 0)
    std::snprintf(first_text, sizeof first_text, "none");
  else
    std::snprintf(first_text, sizeof first_text, "%.2f s", first);
  // Clamped to 0, so a run shorter than 30 s does not use a negative window start.
  const double from = std::max(0.0, third - 10);
  char alarms[64] = "-";
  // The alarm cell stays "-" except for notifier scenarios.
  if (r.notifier)
    std::snprintf(alarms, sizeof alarms, "%.0f / %.0f", r.AlarmsPer10s(from, third), r.AlarmsPer10s(d - 10, d));
  char row[640];
  std::snprintf(
      row, sizeof row, "| %s | %.0f / %.0f | %.0f / %.0f | %s | %s / %s | %zu of %zu | %d / %d | %.1f / %.1f | %s |%s",
      r.scenario.c_str(), r.RatePer10s(from, third), r.RatePer10s(d - 10, d), r.CalcPer10s(from, third),
      r.CalcPer10s(d - 10, d), alarms, r.soap.empty() ? "-" : ms(Quantile(r.soap, 0.5)).c_str(),
      r.soap.empty() ? "-" : ms(Quantile(r.soap, 0.9)).c_str(), r.NoAnswers(), r.soap.size(), r.RestThreads(),
      r.PeakThreads(), r.RssMbAt(third), r.RssMbAt(d), first_text, r.exited ? " the gateway ended during the run" : "");
  return row;
}

// Adds checkpoint columns at 10, 30, 60 and 120 minutes up to the duration, then one column per
// hour started. A 5400 s run gets checkpoints at 10, 30 and 60 min (7200 s is past it), plus hours
// 1 and 2.
std::string MemoryHeader(std::chrono::seconds duration) {
  std::string h = "| scenario |";
  std::string line = "| --- |";
  for (long m : {10, 30, 60, 120}) {
    if (m * 60 > duration.count()) break;
    h += " anon MB at " + std::to_string(m) + " min |";
    line += " --- |";
  }
  for (long hour = 0; hour * 3600 < duration.count(); ++hour) {
    h += " highest in hour " + std::to_string(hour + 1) + " |";
    line += " --- |";
  }
  return h + "\n" + line;
}

// Chooses columns as MemoryHeader does, from the run's duration: anonymous memory at each
// checkpoint, then the peak of each hour.
std::string MemoryRow(const Result& r) {
  if (!r.error.empty()) return "| " + r.scenario + " | not run: " + r.error + " |";
  auto mb = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    // A value of -1, meaning no sample, is shown as "-".
    return std::string(v < 0 ? "-" : b);
  };
  std::string row = "| " + r.scenario + " |";
  for (long m : {10, 30, 60, 120}) {
    if (m * 60 > r.duration) break;
    row += " " + mb(r.AnonMbAt(static_cast<double>(m * 60))) + " |";
  }
  for (long hour = 0; hour * 3600 < r.duration; ++hour)
    row += " " + mb(r.AnonMbPeak(static_cast<double>(hour * 3600), static_cast<double>((hour + 1) * 3600))) + " |";
  return row;
}

}  // namespace isolation
