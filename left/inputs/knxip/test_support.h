// Test helpers of the KNX routing tests: an in-memory socket on a test's own
// io_context and a log sink that tests can read while the package writes.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "left/inputs/knxip/knxnet/router_socket.h"
#include "left/inputs/knxip/router.h"
#include "logger/logger.h"

namespace left::inputs::knxip::testing {

// One loop thread for a test.
class TestLoop {
 public:
  // Members are built in declaration order, so the thread starts only after io_ and the guard
  // exist. The guard keeps run() from returning while no work is queued.
  TestLoop() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~TestLoop() {
    // Dropping the guard and stopping io_ ends run() even with handlers still queued. The join
    // must come before io_ is destroyed.
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor Executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Lines the package logs, readable from the test thread.
class LogSink : private std::streambuf {
 public:
  // out_ writes into this object's own overflow and xsputn. The logger is installed at DEBUG for
  // the test's lifetime and removed in the destructor.
  LogSink() : out_(this), log_("KNX_IP_Multicast", &out_, logger::DEBUG) { SetLogger(&log_); }
  ~LogSink() { SetLogger(nullptr); }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Forgets what was logged so far.
  void Clear() {
    std::lock_guard lk(mu_);
    text_.clear();
  }
  // The search resumes one byte past each hit, so overlapping matches count: "aa" in "aaa" gives
  // 2. It scans a copy, so the lock is not held while searching.
  size_t Count(const std::string& needle) const {
    std::string t = Text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }
  // Polls every 2 ms and returns false once the timeout passes without the text appearing.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  // Single characters arrive here; EOF is passed back without being stored.
  int overflow(int c) override {
    if (c != EOF) {
      std::lock_guard lk(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lk(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

  mutable std::mutex mu_;
  std::string text_;
  std::ostream out_;
  logger::Logger log_;
};

// An in-memory KNXnet/IP socket: datagrams go in through Inject, frames sent
// are kept with the time they left.
class FakeSocket final : public knxnet::Socket, public std::enable_shared_from_this<FakeSocket> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Sent {
    std::vector<uint8_t> bytes;
    Clock::time_point at;
  };

  // on_body_, on_end_ and ended_ are touched only on the strand. sent_ and fail_sends_ are guarded
  // by mu_, because Send runs on the caller's thread.
  explicit FakeSocket(boost::asio::any_io_executor ex) : strand_(boost::asio::make_strand(ex)) {}

  void Close() override {
    // The object must be owned by a shared_ptr for shared_from_this. The captured pointer keeps it
    // alive until End runs.
    boost::asio::post(strand_, [self = shared_from_this()] { self->End(); });
  }
  // Handlers are installed by a posted task. A datagram injected after this call is queued behind
  // that task on the same strand, so it sees the handlers.
  void Inbound(BodyHandler on_body, EndHandler on_end) override {
    boost::asio::post(strand_, [self = shared_from_this(), on_body = std::move(on_body), on_end = std::move(on_end)]() mutable {
      self->on_body_ = std::move(on_body);
      self->on_end_ = std::move(on_end);
    });
  }
  std::string LocalAddr() const override { return "0.0.0.0:3671"; }
  // Each frame is stamped with its send time so tests can measure pauses. While sends fail,
  // nothing is recorded and waiters are not woken.
  util::Error Send(const knxnet::ServicePackable& body) override {
    std::lock_guard lk(mu_);
    if (fail_sends_) return util::Error("send failed");
    sent_.push_back(Sent{knxnet::Pack(body), Clock::now()});
    cv_.notify_all();
    return {};
  }
  boost::asio::strand<boost::asio::any_io_executor> Strand() const override { return strand_; }

  // A datagram as the socket would receive it (unparsable ones are dropped).
  void Inject(std::vector<uint8_t> datagram) {
    boost::asio::post(strand_, [self = shared_from_this(), d = std::move(datagram)] {
      // Datagrams injected before Inbound or after End are dropped silently, and so are ones that
      // fail to unpack.
      if (self->ended_ || !self->on_body_) return;
      auto r = knxnet::Unpack(d);
      if (!r.err && r.body) self->on_body_(std::move(r.body));
    });
  }
  std::vector<Sent> SentFrames() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Returns true as soon as at least n frames have been recorded, and false on timeout.
  bool WaitSent(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return sent_.size() >= n; });
  }
  void ClearSent() {
    std::lock_guard lk(mu_);
    sent_.clear();
  }
  void FailSends(bool f) {
    std::lock_guard lk(mu_);
    fail_sends_ = f;
  }

 private:
  void End() {
    // The end handler is moved out before the call, so it runs at most once. Clearing on_body_
    // makes later injections no-ops.
    if (ended_) return;
    ended_ = true;
    on_body_ = nullptr;
    if (auto e = std::move(on_end_)) e();
  }

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  BodyHandler on_body_;
  EndHandler on_end_;
  bool ended_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Sent> sent_;
  bool fail_sends_ = false;
};

// A routing indication carrying a group telegram.
inline std::vector<uint8_t> GroupDatagram(GroupCommand cmd, const std::string& group, std::vector<uint8_t> data,
                                          const std::string& source = "1.1.5") {
  GroupEvent ev{cmd, cemi::NewIndividualAddrString(source).addr, cemi::NewGroupAddrString(group).addr, std::move(data)};
  knxnet::RoutingInd ind;
  ind.Payload = GroupFrame(ev);
  return knxnet::Pack(ind);
}

inline std::vector<uint8_t> BusyDatagram(uint16_t wait_ms, uint16_t control) {
  // wait_ms and control go big-endian into the last four bytes: 20 becomes 0x00, 0x14.
  return {0x06, 0x10, 0x05, 0x32, 0x00, 0x0C, 0x06, 0x00, static_cast<uint8_t>(wait_ms >> 8),
          static_cast<uint8_t>(wait_ms), static_cast<uint8_t>(control >> 8), static_cast<uint8_t>(control)};
}

inline std::vector<uint8_t> LostDatagram(uint16_t count) {
  // count goes big-endian into the last two bytes: 5 becomes 0x00, 0x05.
  return {0x06, 0x10, 0x05, 0x31, 0x00, 0x0A, 0x04, 0x00, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
}

}  // namespace left::inputs::knxip::testing
