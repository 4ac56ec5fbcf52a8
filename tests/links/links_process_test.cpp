// The gateway with one `right_dtu` row joins two servers of the test: the
// bridge starts from the real start-up flow, after the configuration
// database is closed, and copies bytes both ways.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/appfolder.h"

namespace {

using namespace std::chrono_literals;

int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts one connection within `ms`; -1 when none comes.
int AcceptWithin(int lfd, int ms) {
  pollfd p{lfd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return accept(lfd, nullptr, nullptr);
}

// Reads until `want` bytes came or `ms` passed.
std::string ReadSome(int fd, size_t want, int ms) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(LinksProcess, OneRowJoinsTheTwoServers) {
  int rport, lport;
  int rl = Listen(&rport), ll = Listen(&lport);
  testsupport::AppFolder app;
  std::string advance = R"({"remoteIp":"127.0.0.1","remotePort":)" + std::to_string(rport) +
                        R"(,"localIp":"127.0.0.1","localPort":)" + std::to_string(lport) +
                        R"(,"heartbeat":true,"heartbeatInterval":0,"registerMsg":"GW-REG"})";
  std::string err;
  ASSERT_TRUE(app.WriteConfig({"INSERT INTO right_dtu(advance, used) VALUES('" + advance + "', 1)"}, &err)) << err;
  ASSERT_TRUE(app.Start());
  int remote = AcceptWithin(rl, 10000);
  int local = AcceptWithin(ll, 10000);
  ASSERT_GE(remote, 0) << app.Output();
  ASSERT_GE(local, 0) << app.Output();
  EXPECT_EQ(ReadSome(remote, 6, 5000), "GW-REG") << app.Output();
  ASSERT_TRUE(app.WaitFor("client1,client2 is ok!", 5s)) << app.Output();
  std::string down("from remote\0binary", 18);
  ASSERT_EQ(send(remote, down.data(), down.size(), 0), static_cast<ssize_t>(down.size()));
  EXPECT_EQ(ReadSome(local, down.size(), 5000), down);
  ASSERT_EQ(send(local, "from local", 10, 0), 10);
  EXPECT_EQ(ReadSome(remote, 10, 5000), "from local");
  // The configuration was closed before the bridge dialled.
  std::string out = app.Output();
  EXPECT_NE(out.find("connect 127.0.0.1:" + std::to_string(rport) + " success"), std::string::npos) << out;
  close(remote);
  close(local);
  close(rl);
  close(ll);
}

}  // namespace
