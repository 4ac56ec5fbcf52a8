#include "tests/isolation/scenario.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(key, 0) == 0) return std::stol(l.substr(key.size()));
  }
  return -1;
}

double RealNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const char kSoapBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
    "<GetStatus xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"/></soap:Body></soap:Envelope>";

// The configuration of scenario `name`: SQL texts after the schema.
std::vector<std::string> ConfigSQL(const std::string& name, const Options& opt, const testsupport::Mosquitto& broker,
                                   int opc_port, int dead_port) {
  const nlohmann::json link = {{"ip", "127.0.0.1"},
                               {"port", broker.PlainPort()},
                               {"username", broker.User()},
                               {"password", broker.Password()},
                               {"clientid", opt.clientId},
                               {"keep_alive", 5},
                               {"timeout", 3},
                               {"clean_session", true}};
  const std::string upto80 = "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 80) ";
  std::vector<std::string> sql = {
      R"sql(
        CREATE TABLE drv_tags (id TEXT, address INTEGER);
        INSERT INTO left_protocol VALUES ('Drv','drv_tags','',NULL,'libfxrw');
        INSERT INTO left_Device VALUES ('drv','driver tags','','','',0);
        INSERT INTO left_inputTag VALUES ('drv.up','drv','up','uploaded','AI');
      )sql",
      upto80 + "INSERT INTO left_inputTag SELECT 'drv.s' || i, 'drv', 's' || i, 'scripted', 'AI' FROM k",
      "INSERT INTO drv_tags SELECT id, 0 FROM left_inputTag WHERE deviceCode = 'drv'",
      "INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES ('MQTT',0,NULL,NULL,NULL,1), "
      "('OPCDAXML',0,NULL,'{\"port\":" +
          std::to_string(opc_port) + "}',NULL,0)",
      "INSERT INTO right_mqtt_links VALUES (1,'L','MQTT','" + link.dump() + "',0,1)",
      "INSERT INTO right_mqtt_pubtopics (id,linkid,class,topic,qos,retain,config,template) VALUES (10,1,'RealData','" +
          opt.topic + "',1,0,'{\"publishType\":\"collection\"}','rt.js')",
      "INSERT INTO right_mqtt_points (topicId, tagId, advance) VALUES (10,'drv.up',NULL)",
  };
  const int scripts = name == "script1" ? 1 : name == "script80" ? 80 : 0;
  if (scripts > 0) {
    sql.push_back(upto80 +
                  "INSERT INTO left_handler_js (name,runType,param,script) "
                  "SELECT 'slow' || i, 'change', 'drv.s' || i, 'Sleep(10000);' FROM k WHERE i <= " +
                  std::to_string(scripts));
  }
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
  return sql;
}

// A mosquitto_sub on the topic that stamps each message's arrival
// (wall-clock seconds), subscribed once the constructor returns.
class StampedSub {
 public:
  StampedSub(const testsupport::Mosquitto& broker, const std::string& topic, const std::string& out)
      : out_(out), probe_(topic + "/probe") {
    std::string err;
    if (!proc_.Start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.PlainPort()), "-u", broker.User(),
                      "-P", broker.Password(), "-q", "1", "-F", "%U %t", "-t", topic, "-t", probe_},
                     out_, &err)) {
      error_ = err;
      return;
    }
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end && proc_.Running()) {
      broker.Publish(probe_, "probe", 0);
      for (int i = 0; i < 30; ++i, std::this_thread::sleep_for(10ms)) {
        if (testsupport::ReadFile(out_).find(" " + probe_ + "\n") != std::string::npos) return;
      }
    }
    error_ = "mosquitto_sub did not subscribe: " + testsupport::ReadFile(out_);
  }

  const std::string& error() const { return error_; }

  // Ends the subscriber; the arrival times of the topic's messages.
  std::vector<double> Finish() {
    proc_.Stop();
    std::vector<double> at;
    std::istringstream in(testsupport::ReadFile(out_));
    for (std::string line; std::getline(in, line);) {
      const auto sp = line.find(' ');
      if (sp == std::string::npos || line.substr(sp + 1) == probe_) continue;
      at.push_back(std::strtod(line.c_str(), nullptr));
    }
    return at;
  }

 private:
  std::string out_;
  std::string probe_;
  std::string error_;
  testsupport::Process proc_;
};

}  // namespace

int Threads(pid_t pid) { return static_cast<int>(StatusField(pid, "Threads:")); }

long RssKb(pid_t pid) { return StatusField(pid, "VmRSS:"); }

std::string ThreadNames(pid_t pid) {
  return testsupport::ShellOutput("cat /proc/" + std::to_string(pid) + "/task/*/comm | sort | uniq -c");
}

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
  if (got.rfind("HTTP/1.1 200", 0) != 0 && got.rfind("HTTP/1.0 200", 0) != 0) return -1;
  if (got.find("GetStatusResponse") == std::string::npos) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  // No-answers last, as the slowest.
  std::sort(v.begin(), v.end(), [](double a, double b) { return (a < 0 ? 1e18 : a) < (b < 0 ? 1e18 : b); });
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

double Result::RatePer10s(double from, double to) const {
  if (to <= from) return 0;
  const auto n = std::count_if(payloads.begin(), payloads.end(), [&](double t) { return t >= from && t < to; });
  return static_cast<double>(n) * 10.0 / (to - from);
}

double Result::FirstPayload() const { return payloads.empty() ? -1 : payloads.front(); }

int Result::RestThreads() const {
  int rest = -1;
  for (const Sample& s : samples) {
    if (s.t >= 2 && s.threads > 0 && (rest < 0 || s.threads < rest)) rest = s.threads;
  }
  return rest;
}

int Result::PeakThreads() const {
  int peak = -1;
  for (const Sample& s : samples) peak = std::max(peak, s.threads);
  return peak;
}

double Result::RssMbAt(double t) const {
  long kb = -1;
  for (const Sample& s : samples) {
    if (s.t > t) break;
    if (s.rssKb > 0) kb = s.rssKb;
  }
  return kb < 0 ? -1 : static_cast<double>(kb) / 1024.0;
}

size_t Result::NoAnswers() const { return static_cast<size_t>(std::count(soap.begin(), soap.end(), -1.0)); }

Result Run(const Options& opt, const testsupport::Mosquitto& broker) {
  Result r;
  r.scenario = opt.scenario;
  r.duration = static_cast<double>(opt.duration.count());
  if (std::find(ScenarioNames().begin(), ScenarioNames().end(), opt.scenario) == ScenarioNames().end()) {
    r.error = "no scenario " + opt.scenario;
    return r;
  }
  testsupport::AppFolder app(opt.gateway);
  app.AddLibrary(opt.driver, "libfxrw.so");
  app.WriteFile("mqtt/realtime/rt.js", "JSON.stringify(data)");
  testsupport::NeverAccepting dead;
  const int opc_port = testsupport::FreeLoopbackPort();
  std::string err;
  if (!app.WriteConfig(ConfigSQL(opt.scenario, opt, broker, opc_port, dead.Port()), &err)) {
    r.error = "configuration: " + err;
    return r;
  }
  StampedSub sub(broker, opt.topic, (app.root() / "sub.txt").string());
  if (!sub.error().empty()) {
    r.error = sub.error();
    return r;
  }

  const double t0 = RealNow();
  const auto start = Clock::now();
  const auto end = start + opt.duration;
  if (!app.Start({.env = {{"FX_PERIOD_MS", "20"}}, .withStderr = true})) {
    r.error = "the gateway did not start";
    return r;
  }
  const pid_t pid = app.pid();
  auto since = [start] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  std::mutex mu;
  std::jthread sampler([&](std::stop_token st) {
    for (auto next = Clock::now(); !st.stop_requested() && Clock::now() < end; next += 200ms) {
      const Sample s{since(), Threads(pid), RssKb(pid)};
      {
        std::lock_guard lk(mu);
        r.samples.push_back(s);
      }
      std::this_thread::sleep_until(next + 200ms);
    }
  });
  // GetStatus every 200 ms once the server first took a connection; a
  // request that overran is followed by the next one at once. The last one
  // may outlast the run by its time-out: the gateway runs until it ends.
  std::jthread poller([&](std::stop_token st) {
    while (!st.stop_requested() && Clock::now() < end && !testsupport::CanConnect(opc_port))
      std::this_thread::sleep_for(50ms);
    for (auto next = Clock::now(); !st.stop_requested() && Clock::now() < end;) {
      const double s = GetStatus(opc_port, 5s);
      {
        std::lock_guard lk(mu);
        r.soap.push_back(s);
      }
      next = std::max(next + 200ms, Clock::now());
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_until(end);
  sampler.join();
  poller.join();
  r.exited = !app.Running();
  if (!r.exited) r.threadNames = ThreadNames(pid);
  // Payloads on their way at the end still count when they left in time:
  // a short wait, then only arrivals within the run are kept.
  std::this_thread::sleep_for(300ms);
  app.Kill();
  for (double at : sub.Finish()) {
    if (at - t0 <= r.duration) r.payloads.push_back(at - t0);
  }
  std::sort(r.payloads.begin(), r.payloads.end());
  const std::string out = app.Output();
  r.outputTail = out.size() > 3000 ? out.substr(out.size() - 3000) : out;
  return r;
}

std::string TableHeader(std::chrono::seconds duration) {
  const long d = duration.count(), third = d / 3;
  char h[512];
  std::snprintf(h, sizeof h,
                "| scenario | RealData per 10 s (at %ld s / %ld s) | GetStatus p50 / p90 | no answer | threads rest / "
                "peak | RSS MB (%ld s / %ld s) | first RealData |\n"
                "| --- | --- | --- | --- | --- | --- | --- |",
                third, d, third, d);
  return h;
}

std::string TableRow(const Result& r) {
  if (!r.error.empty()) return "| " + r.scenario + " | not run: " + r.error + " |";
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
  char row[512];
  std::snprintf(row, sizeof row, "| %s | %.0f / %.0f | %s / %s | %zu of %zu | %d / %d | %.1f / %.1f | %s |%s",
                r.scenario.c_str(), r.RatePer10s(std::max(0.0, third - 10), third), r.RatePer10s(d - 10, d),
                r.soap.empty() ? "-" : ms(Quantile(r.soap, 0.5)).c_str(),
                r.soap.empty() ? "-" : ms(Quantile(r.soap, 0.9)).c_str(), r.NoAnswers(), r.soap.size(), r.RestThreads(),
                r.PeakThreads(), r.RssMbAt(third), r.RssMbAt(d), first_text,
                r.exited ? " the gateway ended during the run" : "");
  return row;
}

}  // namespace isolation
