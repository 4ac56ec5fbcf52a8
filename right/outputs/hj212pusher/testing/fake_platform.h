// Test helpers of the HJ 212 output: a monitoring platform on loopback with
// its own small frame parser, scripted per frame; an event loop on a thread;
// standard output captured for a whole test.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace right::outputs::hj212pusher::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline uint16_t Crc(std::string_view d) {
  uint16_t r = 0xFFFF;
  for (unsigned char c : d) {
    r = static_cast<uint16_t>((r >> 8) ^ c);
    for (int i = 0; i < 8; i++) r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0xA001) : static_cast<uint16_t>(r >> 1);
  }
  return r;
}

inline std::string Frame(const std::string& data) {
  char head[8], crc[8];
  std::snprintf(head, sizeof head, "##%04zu", data.size());
  std::snprintf(crc, sizeof crc, "%04X", Crc(data));
  return head + data + crc + "\r\n";
}

// The platform's view of one received frame.
struct Got {
  std::string data;  // the data segment
  bool crc_ok = false;
  std::string Field(const std::string& key) const {
    size_t at = data.find(key + "=");
    while (at != std::string::npos && at != 0 && data[at - 1] != ';') at = data.find(key + "=", at + 1);
    if (at == std::string::npos) return {};
    size_t v = at + key.size() + 1;
    return data.substr(v, data.find(';', v) - v);
  }
};

// Splits frames out of received bytes: "##", length, data, CRC, tail.
class PlatformParser {
 public:
  std::vector<Got> Feed(std::string_view bytes) {
    buf_.append(bytes);
    std::vector<Got> out;
    while (true) {
      size_t s = buf_.find("##");
      if (s == std::string::npos || buf_.size() < s + 6) break;
      int n = std::atoi(buf_.substr(s + 2, 4).c_str());
      if (buf_.size() < s + 6 + n + 6) break;
      Got g;
      g.data = buf_.substr(s + 6, n);
      char crc[8];
      std::snprintf(crc, sizeof crc, "%04X", Crc(g.data));
      g.crc_ok = buf_.substr(s + 6 + n, 4) == crc;
      out.push_back(g);
      buf_.erase(0, s + 6 + n + 6);
    }
    return out;
  }

 private:
  std::string buf_;
};

enum class Reply { kAck, kAck9013, kNone, kOtherMN, kClose, kLate };

// A monitoring platform on loopback: accepts connections one at a time,
// records every frame and answers as the script says. `rcvbuf` (bytes, 0:
// the kernel's) makes its receive buffer small, so that a platform that stops
// reading stops a writer soon.
class FakePlatform {
 public:
  explicit FakePlatform(int port, int rcvbuf = 0) : port_(port), acceptor_(io_) {
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    acceptor_.open(at.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Accepted connections take the listener's buffer size.
    if (rcvbuf > 0) acceptor_.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    acceptor_.bind(at);
    acceptor_.listen();
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakePlatform() {
    stop_ = true;
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    {
      std::lock_guard lk(mu_);
      // The descriptor only: the serving thread owns the socket object.
      if (sock_fd_ >= 0) ::shutdown(sock_fd_, SHUT_RDWR);
    }
    thread_.join();
    acceptor_.close(ec);
  }
  void Script(std::function<Reply(const Got&, int index)> f) {
    std::lock_guard lk(mu_);
    script_ = std::move(f);
  }
  // Off: the platform keeps its connection but reads nothing more; on: it
  // reads again.
  void Reading(bool on) { reading_ = on; }
  std::vector<Got> Frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }
  int Connections() {
    std::lock_guard lk(mu_);
    return connections_;
  }
  bool WaitFrames(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return frames_.size() >= n; });
  }

 private:
  void Serve() {
    while (!stop_) {
      auto s = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec) return;
      {
        std::lock_guard lk(mu_);
        sock_fd_ = s->native_handle();
        connections_++;
      }
      PlatformParser parser;
      char buf[4096];
      while (true) {
        while (!reading_ && !stop_) std::this_thread::sleep_for(5ms);
        size_t n = s->read_some(asio::buffer(buf), ec);
        if (ec) break;
        bool close = false;
        for (const auto& g : parser.Feed(std::string_view(buf, n))) {
          Reply r;
          {
            std::lock_guard lk(mu_);
            frames_.push_back(g);
            r = script_ ? script_(g, static_cast<int>(frames_.size()) - 1) : Reply::kAck;
          }
          cv_.notify_all();
          std::string mn = r == Reply::kOtherMN ? "OTHER" : g.Field("MN");
          std::string cn = r == Reply::kAck9013 ? "9013" : "9014";
          std::string ans = Frame("QN=" + g.Field("QN") + ";ST=91;CN=" + cn + ";MN=" + mn + ";Flag=4;CP=&&&&");
          if (r == Reply::kClose) {
            close = true;
            break;
          }
          if (r == Reply::kLate) std::this_thread::sleep_for(450ms);
          if (r != Reply::kNone) asio::write(*s, asio::buffer(ans), ec);
        }
        if (close) break;
      }
      std::lock_guard lk(mu_);
      sock_fd_ = -1;
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    }
  }

  int port_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  int sock_fd_ = -1;
  std::function<Reply(const Got&, int)> script_;
  std::vector<Got> frames_;
  int connections_ = 0;
};

// The event loop of a test.
class Loop {
 public:
  Loop() : guard_(io.get_executor()), t_([this] { io.run(); }) {}
  ~Loop() {
    guard_.reset();
    io.stop();
    t_.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread t_;
};

// Standard output captured for the whole test.
class Output {
 public:
  Output() { ::testing::internal::CaptureStdout(); }
  ~Output() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }
  std::string Take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace right::outputs::hj212pusher::testing
