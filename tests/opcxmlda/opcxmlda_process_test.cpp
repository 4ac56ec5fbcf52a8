// The gateway as a process with the OPC XML-DA server and writable User
// tags: a Read over HTTP answers the tag's value, a Write reaches the tag and
// reads back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/support/appfolder.h"
#include "tests/support/loopback.h"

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

}  // namespace
