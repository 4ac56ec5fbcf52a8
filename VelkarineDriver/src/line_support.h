// Helpers for driving the monitor over pseudo-terminals, shared by the line
// tests and the decode benchmark: a pty pair, a writer that paces bytes like
// a real line, Modbus RTU frame builders and a record sink.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dll_interface.h"

namespace velkarine::linetest {

using Bytes = std::vector<uint8_t>;

// CRC-16/MODBUS, bit by bit (independent of the library's table version).
inline uint16_t Crc(const uint8_t* p, size_t n) {
  uint16_t c = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
  }
  return c;
}

inline Bytes WithCrc(Bytes b) {
  uint16_t c = Crc(b.data(), b.size());
  b.push_back(c & 0xFF);
  b.push_back(c >> 8);
  return b;
}

inline Bytes ReadRequest(uint8_t slave, uint8_t fn, uint16_t first, uint16_t qty) {
  return WithCrc({slave, fn, uint8_t(first >> 8), uint8_t(first), uint8_t(qty >> 8), uint8_t(qty)});
}

inline Bytes RegisterReply(uint8_t slave, uint8_t fn, const std::vector<uint16_t>& regs) {
  Bytes b{slave, fn, uint8_t(regs.size() * 2)};
  for (uint16_t r : regs) {
    b.push_back(r >> 8);
    b.push_back(r & 0xFF);
  }
  return WithCrc(b);
}

inline Bytes WriteMultiple(uint8_t slave, uint16_t first, const std::vector<uint16_t>& regs) {
  Bytes b{slave, 0x10, uint8_t(first >> 8), uint8_t(first), uint8_t(regs.size() >> 8), uint8_t(regs.size()),
          uint8_t(regs.size() * 2)};
  for (uint16_t r : regs) {
    b.push_back(r >> 8);
    b.push_back(r & 0xFF);
  }
  return WithCrc(b);
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A pty pair in raw mode; the monitor opens SlavePath(), the test writes to
// the master side.
class Pty {
 public:
  Pty() {
    if (openpty(&master_, &slave_, name_, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
  }
  ~Pty() {
    close(master_);
    close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int Master() const { return master_; }
  int Slave() const { return slave_; }
  std::string SlavePath() const { return name_; }

 private:
  int master_ = -1, slave_ = -1;
  char name_[128] = {};
};

// Writes bytes at the pace of a serial line: byte k leaves at start + k byte
// times (10 bits a byte). Short waits spin, so 115200 baud holds too.
class PacedWriter {
 public:
  PacedWriter(int fd, int baud) : fd_(fd), byteNs_(10'000'000'000LL / baud) {}

  void Write(const Bytes& b) {
    auto next = Now();
    for (uint8_t c : b) {
      WaitUntil(next);
      while (::write(fd_, &c, 1) != 1) {
      }
      next += byteNs_;
    }
    WaitUntil(next);  // the last byte's own time on the line
  }
  // Line silence of the given number of byte times.
  void Gap(double byteTimes) { WaitUntil(Now() + static_cast<long long>(byteTimes * byteNs_)); }
  long long ByteNs() const { return byteNs_; }

  static long long Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
  }
  static void WaitUntil(long long t) {
    for (;;) {
      long long left = t - Now();
      if (left <= 0) return;
      if (left > 300'000) {
        timespec ts{0, left - 200'000};
        nanosleep(&ts, nullptr);
      }
    }
  }

 private:
  int fd_;
  long long byteNs_;
};

struct Record {
  std::string id;
  int status;
  std::string val;
  uint32_t timestamp;
};

// Collects the records the library reports (one process-wide sink, since the
// read callback is a plain function).
class Sink {
 public:
  static Sink& Get() {
    static Sink s;
    return s;
  }
  static void Callback(int32_t n, RecordFiled* recs) {
    auto& s = Get();
    std::lock_guard<std::mutex> lk(s.mu_);
    for (int32_t i = 0; i < n; ++i) {
      s.recs_.push_back({std::string(recs[i].id, strnlen(recs[i].id, sizeof recs[i].id)), recs[i].status,
                         recs[i].val ? recs[i].val : "<null>", recs[i].timestamp});
      if (s.hook_) s.hook_(s.recs_.back());
    }
    s.cv_.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    recs_.clear();
  }
  void SetHook(std::function<void(const Record&)> h) {
    std::lock_guard<std::mutex> lk(mu_);
    hook_ = std::move(h);
  }
  std::vector<Record> Snapshot() {
    std::lock_guard<std::mutex> lk(mu_);
    return recs_;
  }
  // Waits until pred holds over the records seen so far.
  bool WaitFor(const std::function<bool(const std::vector<Record>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(recs_); });
  }
  static size_t Count(const std::vector<Record>& rs, const std::string& id, int status, const std::string& val) {
    size_t n = 0;
    for (const auto& r : rs)
      if (r.id == id && r.status == status && r.val == val) ++n;
    return n;
  }
  static size_t CountGood(const std::vector<Record>& rs) {
    size_t n = 0;
    for (const auto& r : rs)
      if (r.status == 0xC0) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> recs_;
  std::function<void(const Record&)> hook_;
};

// The library as the gateway sees it: dlopen'ed from the app folder.
class Library {
 public:
  explicit Library(const std::string& path) {
    h_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    start_ = reinterpret_cast<pStartFunc>(dlsym(h_, "start"));
    stop_ = reinterpret_cast<pStopFunc>(dlsym(h_, "stop"));
    if (!start_ || !stop_) throw std::runtime_error("start/stop missing");
  }
  ~Library() { dlclose(h_); }
  void Start(const std::string& task) { start_(task.c_str(), &Sink::Callback); }
  void Stop() { stop_(); }
  void* Sym(const char* name) const { return dlsym(h_, name); }

 private:
  void* h_ = nullptr;
  pStartFunc start_ = nullptr;
  pStopFunc stop_ = nullptr;
};

}  // namespace velkarine::linetest
