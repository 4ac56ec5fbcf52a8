// The gateway as a process with the IEC104 output and writable User tags: a
// single command and a set-point from the scapy master reach their User tags
// through the write pipeline, and the written values come back in the
// spontaneous, cyclic and interrogation data of points on the same tags.
// tshark decodes the exchange independently.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/appfolder.h"
#include "tests/support/iec104master.h"
#include "tests/support/process.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using testsupport::Iec104Master;

TEST(Iec104Process, CommandsReachUserTagsAndComeBack) {
  const int port = testsupport::FreeLoopbackPort();
  testsupport::AppFolder app;
  ASSERT_TRUE(app.WriteConfig({R"sql(
        CREATE TABLE user_tags (id TEXT, defaultValue TEXT, save BOOLEAN);
        INSERT INTO left_protocol VALUES ('User','user_tags','',NULL,NULL);
        INSERT INTO left_inputTag VALUES ('user.sw','user','sw','switch','AV');
        INSERT INTO left_inputTag VALUES ('user.sp','user','sp','set-point','AV');
        INSERT INTO user_tags VALUES ('user.sw','0',0);
        INSERT INTO user_tags VALUES ('user.sp','1.5',0);
        INSERT INTO right_protocol VALUES ('IEC104',0,'','',NULL,1);
        INSERT INTO right_IEC104_Service_Device(id,name,commaddress) VALUES (1,'station',1);
        INSERT INTO right_IEC104_Service_Points(deviceid,tagid,areaType,dataType,ioa) VALUES
          ('1','user.sw','DO','SingleCommand',1), ('1','user.sw','DI','SinglePoint',1),
          ('1','user.sp','AO','SetPointCommand',1), ('1','user.sp','AI','MeasureValue_NC',1);
      )sql",
                               "INSERT INTO right_IEC104_Service(name,port,advance,params,used) VALUES ('s'," +
                                   std::to_string(port) + ",'{}','{\"cycle\":true,\"cycleInterval\":500,\"spont\":true}',1)"}));
  ASSERT_TRUE(app.Start());
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = testsupport::CanConnect(port);
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << app.Output();

  const std::string pcap = (app.root() / "f.pcap").string();
  testsupport::Process tshark;
  bool capturing = tshark.Start({"tshark", "-i", "lo", "-f", "tcp port " + std::to_string(port), "-w", pcap},
                                (app.root() / "tshark.log").string());
  for (int i = 0; i < 100 && capturing; ++i) {
    if (testsupport::ReadFile(app.root() / "tshark.log").find("Capturing on") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
    capturing = tshark.Running();
  }

  const json on = {{"i", {{"type", 45}, {"cot", 6}, {"ca", 1}, {"io", "C_SC_NA_1"},
                          {"fields", {{"information_object_address", 0x6001}, {"scs", 1}}}}}};
  const json sp = {{"i", {{"type", 50}, {"cot", 6}, {"ca", 1}, {"io", "C_SE_NC_1"},
                          {"fields", {{"information_object_address", 0x6201}, {"scaled_value", 3.25}}}}}};
  const json gi = {{"i", {{"type", 100}, {"cot", 6}, {"ca", 1}, {"io", "C_IC_NA_1"},
                          {"fields", {{"information_object_address", 0}, {"qoi", 20}}}}}};
  auto lines = Iec104Master(port, json::array({{{"options", {{"autotest", true}}}},
                                               {{"u", "startdt_act"}}, {{"quiet", 2.5}}, {{"s", nullptr}},
                                               on, {{"quiet", 3}}, {{"s", nullptr}},
                                               sp, {{"quiet", 2}}, {{"s", nullptr}},
                                               gi, {{"quiet", 2}}, {{"s", nullptr}}}));
  std::this_thread::sleep_for(1s);
  if (capturing) tshark.Stop();
  app.Signal(SIGINT);
  app.Wait();

  // what arrived after each command
  double tOn = -1, tSp = -1, tGi = -1;
  bool confirmedOn = false, confirmedSp = false, spontOn = false, cyclic325 = false, gi325 = false, giOn = false;
  std::vector<double> floats;
  for (const json& l : lines) {
    if (l["kind"] != "I") continue;
    const int type = l["type"], cot = l["cot"];
    const double t = l["t"];
    if (type == 45 && cot == 7) confirmedOn = true, tOn = t;
    if (type == 50 && cot == 7) confirmedSp = true, tSp = t;
    if (type == 100 && cot == 7) tGi = t;
    const json& io = l["decoded"]["io"];
    if (type == 30 && tOn >= 0 && io[0]["spi_value"] == 1) spontOn = true;
    if (type == 36) {
      floats.push_back(io[0]["scaled_value"]);
      if (tSp >= 0 && io[0]["scaled_value"] == 3.25) cyclic325 = true;
    }
    if (type == 13 && cot == 20 && tGi >= 0 && io[0]["scaled_value"] == 3.25) gi325 = true;
    if (type == 1 && cot == 20 && tGi >= 0 && io[0]["spi_value"] == 1) giOn = true;
  }
  EXPECT_TRUE(confirmedOn) << json(lines).dump();
  EXPECT_TRUE(confirmedSp);
  EXPECT_TRUE(spontOn) << "the switched value in a spontaneous unit";
  EXPECT_TRUE(cyclic325) << "the set-point in a cyclic unit";
  EXPECT_TRUE(gi325 && giOn) << "both in the interrogation";
  const std::string output = app.Output();
  EXPECT_NE(output.find("write tag user.sw value 1"), std::string::npos) << output;
  EXPECT_NE(output.find("write tag user.sp value 3.250000"), std::string::npos) << output;

  if (!capturing) GTEST_SKIP() << "tshark cannot capture on lo here";
  std::string out;
  ASSERT_EQ(testsupport::TsharkFromServer(pcap, port, "(_ws.malformed || _ws.expert.severity==error)", {}, &out), 0);
  EXPECT_EQ(out, "");
  ASSERT_EQ(testsupport::TsharkFromServer(pcap, port, "iec60870_asdu.typeid==36",
                                          {"-T", "fields", "-e", "iec60870_asdu.float"}, &out),
            0);
  std::vector<double> tsharkFloats;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) tsharkFloats.push_back(std::stod(l));
  }
  ASSERT_FALSE(tsharkFloats.empty());
  for (double f : tsharkFloats) EXPECT_TRUE(f == 1.5 || f == 3.25) << f;  // the cached values only
  EXPECT_EQ(tsharkFloats.size(), floats.size());
}

}  // namespace
