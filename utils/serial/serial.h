// Serial lines on termios and poll(): raw mode, the usual settings, reads
// bounded by a time-out. Works on any tty, pseudo-terminals included.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace utils::serial {

enum class Parity { None, Odd, Even, Mark, Space };
enum class StopBits { One, OneAndHalf, Two };

struct Config {
  int baud = 9600;  // a standard rate (50 ... 4000000)
  int dataBits = 8;  // 5 to 8
  StopBits stopBits = StopBits::One;
  Parity parity = Parity::None;
  // The read time-out; 0 or less means the shortest one, kMinTimeout.
  std::chrono::milliseconds timeout{1000};
};

inline constexpr std::chrono::milliseconds kMinTimeout{100};

class Port {
 public:
  // Opens and configures `device`; none with the reason in `err` (a setting
  // the line cannot take: one and a half stop bits, a rate that is not
  // standard, a character size outside 5-8).
  static std::unique_ptr<Port> Open(const std::string& device, const Config& cfg, std::string* err);
  ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Writes all of `data`; false with the reason on failure.
  bool Write(std::string_view data, std::string* err);
  // One read of at most `cap` bytes into `buf`, waiting at most the port's
  // time-out for the first byte: the count, 0 when nothing came in time, -1
  // with the reason on failure.
  long Read(char* buf, size_t cap, std::string* err);
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  Port(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  int fd_;
  std::chrono::milliseconds timeout_;
};

}  // namespace utils::serial
