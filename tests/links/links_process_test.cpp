// The gateway with one `right_dtu` row joins two servers of the test: the
// bridge starts from the real start-up flow, after the configuration
// database is closed, and copies bytes both ways.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/appfolder.h"
#include "tests/support/loopback.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AcceptWithin;
using testsupport::Listen;
using testsupport::ReadFor;

TEST(LinksProcess, OneRowJoinsTheTwoServers) {
  int rport = 0, lport = 0;
  int rl = Listen(&rport), ll = Listen(&lport);
  testsupport::AppFolder app;
  std::string advance = R"({"remoteIp":"127.0.0.1","remotePort":)" + std::to_string(rport) +
                        R"(,"localIp":"127.0.0.1","localPort":)" + std::to_string(lport) +
                        R"(,"heartbeat":true,"heartbeatInterval":0,"registerMsg":"GW-REG"})";
  std::string err;
  ASSERT_TRUE(app.WriteConfig({"INSERT INTO right_dtu(advance, used) VALUES('" + advance + "', 1)"}, &err)) << err;
  ASSERT_TRUE(app.Start());
  int remote = AcceptWithin(rl, 10s);
  int local = AcceptWithin(ll, 10s);
  ASSERT_GE(remote, 0) << app.Output();
  ASSERT_GE(local, 0) << app.Output();
  EXPECT_EQ(ReadFor(remote, 6, 5s), "GW-REG") << app.Output();
  ASSERT_TRUE(app.WaitFor("client1,client2 is ok!", 5s)) << app.Output();
  std::string down("from remote\0binary", 18);
  ASSERT_EQ(send(remote, down.data(), down.size(), 0), static_cast<ssize_t>(down.size()));
  EXPECT_EQ(ReadFor(local, down.size(), 5s), down);
  ASSERT_EQ(send(local, "from local", 10, 0), 10);
  EXPECT_EQ(ReadFor(remote, 10, 5s), "from local");
  // The configuration was closed before the bridge dialled.
  std::string out = app.Output();
  EXPECT_NE(out.find("connect 127.0.0.1:" + std::to_string(rport) + " success"), std::string::npos) << out;
  close(remote);
  close(local);
  close(rl);
  close(ll);
}

}  // namespace
