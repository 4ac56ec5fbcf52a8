#include "utils/echo/echo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "utils/runtime.h"

namespace utils::echo {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

using testsupport::ThreadCount;
using testsupport::WaitFor;

// A blocking client with a receive time-out, so that a fault fails the test
// instead of hanging it.
struct Client {
  explicit Client(uint16_t port) {
    fd = testsupport::Connect(port);
    connected = fd >= 0;
    timeval tv{5, 0};
    if (connected) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  bool Send(const std::string& s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // Reads exactly `n` bytes (less on EOF, error or time-out).
  std::string Read(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, size_t(r));
    }
    return out;
  }
  // 0 on an orderly close, -1 with errno on an error, else bytes read.
  ssize_t ReadOnce() {
    char c;
    return ::recv(fd, &c, 1, 0);
  }
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    fd = -1;
  }
  int fd = -1;
  bool connected = false;
};

std::unique_ptr<Server> StartServer(std::chrono::milliseconds idle, size_t max_connections = 1024) {
  Options o;
  o.idle = idle;
  o.max_connections = max_connections;
  std::string err;
  auto s = Server::Start(o, &err);
  EXPECT_TRUE(s) << err;
  return s;
}

TEST(EchoServerTest, EchoesAndHalfCloses) {
  auto srv = StartServer(5s);
  ASSERT_TRUE(srv);
  Client c(srv->Port());
  ASSERT_TRUE(c.connected);
  ASSERT_TRUE(c.Send("hello"));
  EXPECT_EQ(c.Read(5), "hello");
  // a large message crosses several reads and writes
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  std::thread writer([&] { EXPECT_TRUE(c.Send(big)); });
  EXPECT_EQ(c.Read(big.size()), big);
  writer.join();
  // half-close: what was sent before comes back, then the server closes too
  ASSERT_TRUE(c.Send("last words"));
  ::shutdown(c.fd, SHUT_WR);
  EXPECT_EQ(c.Read(10), "last words");
  EXPECT_EQ(c.ReadOnce(), 0);
  EXPECT_TRUE(WaitFor([&] { return srv->Connections() == 0; }));
}

TEST(EchoServerTest, IdleConnectionIsClosedActiveOneIsNot) {
  auto srv = StartServer(200ms);
  ASSERT_TRUE(srv);
  Client idle(srv->Port()), active(srv->Port());
  ASSERT_TRUE(idle.connected && active.connected);
  auto t0 = clock::now();
  for (int i = 0; i < 8; ++i) {  // 400 ms of traffic, a message every 50 ms
    ASSERT_TRUE(active.Send("x"));
    ASSERT_EQ(active.Read(1), "x") << i;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(idle.ReadOnce(), 0);  // closed by the server meanwhile
  EXPECT_GE(clock::now() - t0, 150ms);
  ASSERT_TRUE(active.Send("still here"));
  EXPECT_EQ(active.Read(10), "still here");
  EXPECT_EQ(active.ReadOnce(), 0);  // then idle in turn
  EXPECT_TRUE(WaitFor([&] { return srv->Connections() == 0; }));
}

TEST(EchoServerTest, ManyConnectionsNoThreadGrowthAndResetsAreHarmless) {
  auto srv = StartServer(10s);
  ASSERT_TRUE(srv);
  { Client warm(srv->Port()); ASSERT_TRUE(warm.Send("w")); ASSERT_EQ(warm.Read(1), "w"); }
  const size_t before = ThreadCount();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(std::make_unique<Client>(srv->Port()));
    ASSERT_TRUE(clients.back()->connected) << i;
  }
  for (size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(clients[i]->Send("m" + std::to_string(i)));
  for (size_t i = 0; i < clients.size(); ++i) {
    std::string want = "m" + std::to_string(i);
    EXPECT_EQ(clients[i]->Read(want.size()), want);
  }
  EXPECT_TRUE(WaitFor([&] { return srv->Connections() == 300; })) << srv->Connections();
  EXPECT_EQ(ThreadCount(), before);
  // half of them reset, in the middle of a message for some
  for (size_t i = 0; i < clients.size(); i += 2) {
    if (i % 4 == 0) clients[i]->Send(std::string(100000, 'r'));
    clients[i]->Reset();
  }
  EXPECT_TRUE(WaitFor([&] { return srv->Connections() == 150; })) << srv->Connections();
  for (size_t i = 1; i < clients.size(); i += 2) {
    ASSERT_TRUE(clients[i]->Send("again"));
    EXPECT_EQ(clients[i]->Read(5), "again");
  }
  EXPECT_EQ(ThreadCount(), before);
  // Stop closes the remaining connections and returns once they are gone
  srv->Stop();
  EXPECT_EQ(srv->Connections(), 0u);
  EXPECT_EQ(clients[1]->ReadOnce(), 0);
  Client late(srv->Port());
  EXPECT_FALSE(late.connected);
}

TEST(EchoServerTest, ConnectionsBeyondTheLimitAreClosed) {
  auto srv = StartServer(10s, 2);
  ASSERT_TRUE(srv);
  Client a(srv->Port()), b(srv->Port());
  ASSERT_TRUE(a.Send("a") && b.Send("b"));
  ASSERT_EQ(a.Read(1), "a");
  ASSERT_EQ(b.Read(1), "b");
  Client c(srv->Port());
  ASSERT_TRUE(c.connected);  // accepted by the kernel, then closed by the server
  c.Send("c");
  EXPECT_LE(c.ReadOnce(), 0);
  a.Reset();
  ASSERT_TRUE(WaitFor([&] { return srv->Connections() == 1; }));
  Client d(srv->Port());
  ASSERT_TRUE(d.Send("d"));
  EXPECT_EQ(d.Read(1), "d");
}

TEST(EchoServerTest, BadAddressIsAnError) {
  Options o;
  o.host = "not an address";
  std::string err;
  EXPECT_FALSE(Server::Start(o, &err));
  EXPECT_EQ(err.rfind("listen not an address:0: ", 0), 0u) << err;
  auto first = StartServer(1s);
  ASSERT_TRUE(first);
  o.host = "127.0.0.1";
  o.port = first->Port();
  EXPECT_FALSE(Server::Start(o, &err));  // in use
  EXPECT_NE(err.find(std::to_string(o.port)), std::string::npos) << err;
}

}  // namespace
}  // namespace utils::echo
