// The gateway as a process with the OPC XML-DA server and writable User
// tags: a Read over HTTP answers the tag's value, a Write reaches the tag and
// reads back. Out of descriptors, the server pauses between accepts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/appfolder.h"
#include "tests/support/loopback.h"
#include "tests/support/timescale.h"

namespace {

using namespace std::chrono_literals;

std::string Soap(int port, const std::string& action, const std::string& op) {
  std::string body = "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" + op +
                     "</soap:Body></soap:Envelope>";
  std::string cmd = "curl -s -m 5 -H 'SOAPAction: \"http://opcfoundation.org/webservices/XMLDA/1.0/" + action +
                    "\"' --data-binary '" + body + "' http://127.0.0.1:" + std::to_string(port) + "/soap";
  return testsupport::ShellOutput(cmd);
}

std::string ReadTemp(int port) {
  return Soap(port, "Read",
              "<Read><Options ReturnItemName=\"true\"/><ItemList><Items ItemName=\"user.temp\"/></ItemList></Read>");
}

TEST(OpcXmlDaProcess, ReadAndWriteUserTag) {
  testsupport::AppFolder app;
  int port = testsupport::FreeLoopbackPort();
  std::string err;
  ASSERT_TRUE(app.WriteConfig(
      {"CREATE TABLE user_tags (id TEXT, defaultValue TEXT, save INTEGER)",
       "INSERT INTO left_protocol VALUES ('User','user_tags','',NULL,NULL)",
       "INSERT INTO left_Device VALUES ('user','user tags','','','',0)",
       "INSERT INTO left_inputTag VALUES ('user.temp','user','temp','temperature','AV')",
       "INSERT INTO user_tags VALUES ('user.temp','50',0)",
       "INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES ('OPCDAXML',0,NULL,'{\"port\":" +
           std::to_string(port) + "}',NULL,0)"},
      &err))
      << err;
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(app.WaitFor("OPCDAXMLServer port is " + std::to_string(port))) << app.Output();
  std::string r;
  for (int i = 0; i < 100; ++i) {
    r = ReadTemp(port);
    if (r.find(">50</Value>") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(r.find("<Value xsi:type=\"xsd:string\">50</Value>"), std::string::npos) << r << app.Output();
  EXPECT_NE(r.find("QualityField=\"good\""), std::string::npos) << r;

  r = Soap(port, "Write",
           "<Write><ItemList><Items ItemName=\"user.temp\"><Value>77</Value></Items></ItemList></Write>");
  EXPECT_NE(r.find("QualityField=\"good\""), std::string::npos) << r;
  for (int i = 0; i < 100; ++i) {
    r = ReadTemp(port);
    if (r.find(">77</Value>") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(r.find(">77</Value>"), std::string::npos) << r << app.Output();
  app.Signal(SIGINT);
  app.Wait();
}

// The CPU time (user and system) the process has used so far.
std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 14 and 15: utime, stime
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / sysconf(_SC_CLK_TCK));
}

int Descriptors(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// With its descriptor limit lowered to what it holds plus two, the gateway
// cannot take the connections waiting for it: it tries again after a pause
// instead of at once, so its loop stays nearly idle, and logs the failure.
// Once the limit is back, the waiting connections are taken and a request
// is answered.
TEST(OpcXmlDaProcess, AcceptOutOfDescriptorsPauses) {
  testsupport::AppFolder app;
  int port = testsupport::FreeLoopbackPort();
  std::string err;
  ASSERT_TRUE(app.WriteConfig({"INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES "
                               "('OPCDAXML',0,NULL,'{\"port\":" +
                               std::to_string(port) + "}',NULL,0)"},
                              &err))
      << err;
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(app.WaitFor("OPCDAXMLServer port is " + std::to_string(port))) << app.Output();
  std::string r;
  for (int i = 0; i < 50 && r.find("<GetStatusResponse") == std::string::npos; ++i) {
    r = Soap(port, "GetStatus", "<GetStatus/>");
    if (r.find("<GetStatusResponse") == std::string::npos) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(r.find("<GetStatusResponse"), std::string::npos) << r << app.Output();

  rlimit low{}, old{};
  ASSERT_EQ(prlimit(app.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  low = old;
  low.rlim_cur = static_cast<rlim_t>(Descriptors(app.pid()) + 2);
  ASSERT_EQ(prlimit(app.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<int> conns;
  for (int i = 0; i < 8; ++i) conns.push_back(testsupport::Connect(port));
  ASSERT_TRUE(app.WaitFor("accept failed", 10s)) << app.Output();
  const auto cpu0 = CpuTime(app.pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const auto cpu = CpuTime(app.pid()) - cpu0;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(cpu * 4, wall) << "CPU " << cpu.count() << " ms in " << wall.count() << " ms";

  for (int c : conns)
    if (c >= 0) ::close(c);
  ASSERT_EQ(prlimit(app.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_TRUE(app.WaitFor("accepting connections again", 10s)) << app.Output();
  r = Soap(port, "GetStatus", "<GetStatus/>");
  EXPECT_NE(r.find("<GetStatusResponse"), std::string::npos) << r << app.Output();
  app.Signal(SIGINT);
  app.Wait();
}

}  // namespace
