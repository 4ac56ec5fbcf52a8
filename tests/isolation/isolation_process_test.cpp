// The gateway as a process beside peers that stall: two SQL storages whose
// database port takes no connection (a listener whose backlog is full) and
// an MQTT broker stopped with SIGSTOP. The healthy components beside them -
// the OPC XML-DA server, the IEC 104 station and an HTTP uploader - keep the
// timing they have without the faults, the process starts no more threads
// than the stalls need, and when the faults end everything goes on and the
// thread count comes back to its resting value.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "right/outputs/HTTP/manager/testserver.h"
#include "tests/isolation/scenario.h"
#include "tests/support/appfolder.h"
#include "tests/support/iec104master.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using right::outputs::HTTP::testing::RecordingServer;

using isolation::ThreadNames;
using isolation::Threads;

// Seconds a SOAP GetStatus took, or -1 when it got no answer.
double GetStatus(int port) { return isolation::GetStatus(port, 10s); }

struct Latencies {
  std::vector<double> soap;  // seconds each
  std::vector<double> gi;    // seconds from the request to its confirmation
  double P(const std::vector<double>& v, double q) const {
    if (v.empty()) return 1e9;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<size_t>(q * static_cast<double>(s.size())))];
  }
};

// 30 GetStatus requests 100 ms apart and 5 general interrogations.
Latencies Measure(int opc_port, int iec_port) {
  Latencies l;
  std::thread soap([&] {
    for (int i = 0; i < 30; ++i) {
      l.soap.push_back(GetStatus(opc_port));
      std::this_thread::sleep_for(100ms);
    }
  });
  const json gi = {{"i",
                    {{"type", 100},
                     {"cot", 6},
                     {"ca", 1},
                     {"io", "C_IC_NA_1"},
                     {"fields", {{"information_object_address", 0}, {"qoi", 20}}}}}};
  json steps = json::array({{{"options", {{"autotest", true}}}}, {{"u", "startdt_act"}}, {{"expect", 1}}});
  for (int i = 0; i < 5; ++i) {
    steps.push_back({{"mark", "gi"}});
    steps.push_back(gi);
    steps.push_back({{"quiet", 0.5}});
    steps.push_back({{"s", nullptr}});
  }
  double sent = -1;
  for (const json& line : testsupport::Iec104Master(iec_port, steps)) {
    if (line["kind"] == "mark") sent = line["t"];
    if (line["kind"] == "I" && line["type"] == 100 && line["cot"] == 7 && sent >= 0) {
      l.gi.push_back(line["t"].get<double>() - sent);
      sent = -1;
    }
  }
  soap.join();
  return l;
}

class IsolationProcess : public ::testing::Test {
 protected:
  // The configuration; with `dead_port` the two SQL storages that never connect.
  void Configure(testsupport::AppFolder& app, int dead_port) {
    app.WriteFile("Format/http/default.js", "JSON.stringify(data.map(function(r){ return [r.id, r.val]; }))");
    app.WriteFile("mqtt/realtime/rt.js", "JSON.stringify(data)");
    const json link = {{"ip", "127.0.0.1"},
                       {"port", broker_.PlainPort()},
                       {"username", broker_.User()},
                       {"password", broker_.Password()},
                       {"clientid", "iso-gw"},
                       {"keep_alive", 2},
                       {"timeout", 3},
                       {"clean_session", true}};
    std::vector<std::string> sql = {
        R"sql(
        CREATE TABLE user_tags (id TEXT, defaultValue TEXT, save BOOLEAN);
        INSERT INTO left_protocol VALUES ('User','user_tags','',NULL,NULL);
        INSERT INTO left_Device VALUES ('user','user tags','','','',0);
        INSERT INTO left_inputTag VALUES ('user.a','user','a','a','AV');
        INSERT INTO user_tags VALUES ('user.a','1.5',0);
        INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable)
          VALUES ('HTTP',2,'right_channel_points',NULL,'',1), ('MQTT',0,NULL,NULL,NULL,1), ('IEC104',0,'','',NULL,1);
        INSERT INTO right_device VALUES (1,1,'d',NULL);
        INSERT INTO right_channel_points VALUES (1,1,'user.a','a');
        INSERT INTO right_IEC104_Service_Device(id,name,commaddress) VALUES (1,'station',1);
        INSERT INTO right_IEC104_Service_Points(deviceid,tagid,areaType,dataType,ioa)
          VALUES ('1','user.a','AI','MeasureValue_NC',1);
        INSERT INTO right_mqtt_pubtopics (id,linkid,class,topic,qos,retain,config,template)
          VALUES (10,1,'RealData','iso/rt',1,0,'{"publishType":"timer","freq":1,"filter":[]}','rt.js');
        INSERT INTO right_mqtt_points (topicId, tagId, advance) VALUES (10,'user.a',NULL);
      )sql",
        "INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES ('OPCDAXML',0,NULL,'{\"port\":" +
            std::to_string(opc_port_) + "}',NULL,0)",
        "INSERT INTO right_IEC104_Service(name,port,advance,params,used) VALUES ('s'," + std::to_string(iec_port_) +
            ",'{}','{\"spont\":true}',1)",
        "INSERT INTO right_channel VALUES (1,'up','HTTP',1,'{\"base\":{\"url\":\"" + http_.HostPort("/gw") +
            "\",\"method\":\"POST\",\"timeout\":5,\"interval\":1}}')",
        "INSERT INTO right_mqtt_links VALUES (1,'L','MQTT','" + link.dump() + "',0,1)"};
    if (dead_port) {
      const std::string conn = "u:p@tcp(127.0.0.1:" + std::to_string(dead_port) + ")/d";
      sql.push_back(
          "INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES ('RDB',0,NULL,NULL,NULL,1)");
      sql.push_back(
          "INSERT INTO right_rdb(name,connection,SQL,pattern,param,used) VALUES "
          "('mysql','" +
          conn +
          "','INSERT INTO t VALUES($Id,$Value)','timer','1',1),"
          "('mysql','" +
          conn + "','INSERT INTO t2 VALUES($Id,$Value)','timer','1',1)");
      sql.push_back("INSERT INTO right_rdb_point VALUES ('user.a','mysql')");
    }
    std::string err;
    ASSERT_TRUE(app.WriteConfig(sql, &err)) << err;
  }

  void StartAndWait(testsupport::AppFolder& app) {
    ASSERT_TRUE(app.Start());
    ASSERT_TRUE(app.WaitFor("OPCDAXMLServer port is " + std::to_string(opc_port_))) << app.Output();
    bool up = false;
    for (int i = 0; i < 300 && !(up = testsupport::CanConnect(iec_port_)); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(up) << app.Output();
  }

  testsupport::Mosquitto broker_;
  RecordingServer http_;
  const int opc_port_ = testsupport::FreeLoopbackPort();
  const int iec_port_ = testsupport::FreeLoopbackPort();
};

TEST_F(IsolationProcess, StalledPeersHoldUpNoOtherComponent) {
  // Without the faults: the healthy figures and the resting thread count.
  Latencies healthy;
  int rest = 0;
  {
    testsupport::AppFolder app;
    Configure(app, 0);
    StartAndWait(app);
    std::this_thread::sleep_for(3s);
    healthy = Measure(opc_port_, iec_port_);
    // At rest: a worker started for the start-up's burst ends after ten
    // seconds without shortage.
    rest = Threads(app.pid());
    for (int i = 0; i < 30; ++i, std::this_thread::sleep_for(500ms)) rest = std::min(rest, Threads(app.pid()));
    app.Kill();
  }

  testsupport::NeverAccepting dead;
  testsupport::AppFolder app;
  Configure(app, dead.Port());
  StartAndWait(app);
  broker_.Pause();
  std::this_thread::sleep_for(6s);  // the storages' connects and the link's publishes are stuck by now
  const size_t uploads_before = http_.Requests().size();
  const auto t0 = std::chrono::steady_clock::now();
  // The most threads seen while the faults last, and their names then.
  int peak = Threads(app.pid());
  std::string peak_names = ThreadNames(app.pid());
  std::jthread sampler([&](std::stop_token st) {
    while (!st.stop_requested()) {
      if (const int n = Threads(app.pid()); n > peak) {
        peak = n;
        peak_names = ThreadNames(app.pid());
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  Latencies faulty = Measure(opc_port_, iec_port_);
  sampler.request_stop();
  sampler.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const size_t uploads = http_.Requests().size() - uploads_before;

  std::printf(
      "GetStatus p50/p99 healthy %.4f/%.4f s, faulty %.4f/%.4f s; GI p99 healthy %.4f s, faulty %.4f s; "
      "threads at rest %d, at the faults' peak %d\n",
      healthy.P(healthy.soap, 0.5), healthy.P(healthy.soap, 0.99), faulty.P(faulty.soap, 0.5),
      faulty.P(faulty.soap, 0.99), healthy.P(healthy.gi, 0.99), faulty.P(faulty.gi, 0.99), rest, peak);

  // p99 within 50 ms of the healthy run (the bound is the same for both
  // components); every request answered.
  for (double s : faulty.soap) EXPECT_GE(s, 0) << "a GetStatus got no answer";
  EXPECT_LE(faulty.P(faulty.soap, 0.99), healthy.P(healthy.soap, 0.99) + 0.050)
      << "healthy p99 " << healthy.P(healthy.soap, 0.99) << " s";
  EXPECT_EQ(faulty.gi.size(), 5u) << "general interrogations confirmed";
  EXPECT_LE(faulty.P(faulty.gi, 0.99), healthy.P(healthy.gi, 0.99) + 0.050)
      << "healthy p99 " << healthy.P(healthy.gi, 0.99) << " s";
  // The stalls hold a bounded number of threads: one for each lane that
  // waits (the two storages, the link and its topic) and the margin.
  EXPECT_LE(peak, rest + 4 + isolation::kThreadMargin) << "threads at the faults' peak:\n" << peak_names;
  // The uploader posts once a second throughout.
  EXPECT_GE(uploads + 2, static_cast<size_t>(secs)) << uploads << " uploads in " << secs << " s";

  // The faults end: the broker reads again and the port refuses at once.
  // The link publishes again, and the threads started for the stalls end.
  broker_.Resume();
  dead.Close();
  testsupport::Process sub;
  const std::string sub_log = (app.root() / "sub.log").string();
  ASSERT_TRUE(sub.Start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.PlainPort()), "-u",
                         broker_.User(), "-P", broker_.Password(), "-t", "iso/rt", "-C", "1"},
                        sub_log));
  EXPECT_TRUE(sub.WaitExit(30s)) << "no upload after the broker came back";
  bool back = false;
  for (int i = 0; i < 600 && !(back = Threads(app.pid()) <= rest); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(back) << Threads(app.pid()) << " threads a minute after the faults, " << rest << " at rest:\n"
                    << ThreadNames(app.pid());
  app.Kill();
}

}  // namespace
