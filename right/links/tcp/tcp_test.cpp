#include "right/links/tcp/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/timescale.h"

namespace right::links::tcp {
namespace {

using namespace std::chrono_literals;
using testsupport::kTimeScale;

// A listener on 127.0.0.1 whose connections take in a few KiB at most until
// they are read: the receive buffer is fixed small before listen().
int SmallBufferListener(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

class TcpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // `f` run on the client's strand, for what only the strand may read.
  template <class F>
  auto OnStrand(const TcpClient& c, F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto got = task.get_future();
    asio::post(c.GetStrand(), [&task] { task(); });
    return got.get();
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// A remote that accepts and then reads nothing holds at most one copy of the
// periodic message in the connection's queue, however many periods pass; once
// it reads again, the writer goes on.
TEST_F(TcpClientTest, PeerThatNeverReadsHoldsOneQueuedMessage) {
  int port = 0;
  int lfd = SmallBufferListener(&port);
  ASSERT_GE(lfd, 0) << strerror(errno);
  auto client = std::make_shared<TcpClient>(asio::make_strand(io_.get_executor()), "127.0.0.1", port);
  client->TcpConnect();
  int peer = testsupport::AcceptWithin(lfd, 5s * kTimeScale);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return client->Current() != nullptr; }, 5s));
  auto conn = client->Current();

  // Far more than the socket buffers of both sides take in: the first copy's
  // write never ends while the peer does not read.
  const size_t kSize = 8u << 20;
  client->TcpWrite(std::make_shared<const std::string>(kSize, 'H'), 1);
  std::this_thread::sleep_for(3500ms);  // four periods at least
  EXPECT_EQ(OnStrand(*client, [&] { return conn->Queued(); }), 1u);
  EXPECT_EQ(client->Current(), conn);

  // The peer reads again: the waiting copy arrives and later periods write
  // theirs.
  size_t got = 0;
  std::vector<char> buf(1 << 16);
  const auto deadline = std::chrono::steady_clock::now() + 10s * kTimeScale;
  while (got < 2 * kSize && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = recv(peer, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_GE(got, 2 * kSize);

  client->Stop();
  close(peer);
  close(lfd);
}

}  // namespace
}  // namespace right::links::tcp
