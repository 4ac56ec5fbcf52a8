/*
 * Opens a serial device in raw mode with a checked baud rate, data bits, stop bits and parity, and
 * wraps the descriptor in a Port that holds a per-wait timeout. Open checks the config before
 * touching the device, and closes the descriptor on every later failure path; the destructor
 * closes it otherwise. Write keeps writing until every byte is sent, using poll to wait whenever
 * the non-blocking descriptor would block. Read waits up to the timeout and returns a byte count,
 * 0 on timeout or -1 on error.
 */
#include "utils/serial/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace utils::serial {
namespace {

// Only exact matches count: 9600 gives B9600, but 9601 returns false, so Open rejects it.
bool Speed(int baud, speed_t& out) {
  static const struct {
    int baud;
    speed_t code;
  } kRates[] = {{50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
                {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
                {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
                {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
                {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
                {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000}};
  for (const auto& r : kRates)
    if (r.baud == baud) {
      out = r.code;
      return true;
    }
  return false;
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::unique_ptr<Port> Port::Open(const std::string& device, const Config& cfg, std::string* err) {
  // The reason is stored only when the caller passed err; the caller always gets nullptr.
  auto fail = [&](std::string why) -> std::unique_ptr<Port> {
    if (err) *err = std::move(why);
    return nullptr;
  };
  speed_t speed;
  if (!Speed(cfg.baud, speed)) return fail("invalid baud rate " + std::to_string(cfg.baud));
  // This range check keeps the kSizes index below within 0..3.
  if (cfg.dataBits < 5 || cfg.dataBits > 8) return fail("invalid data bits " + std::to_string(cfg.dataBits));
  // termios offers only one stop bit or two (CSTOPB), so one and a half cannot be set.
  if (cfg.stopBits == StopBits::OneAndHalf) return fail("one and a half stop bits are not supported");
  // With O_NONBLOCK, open does not wait for carrier, and all waiting later happens in poll.
  // O_NOCTTY stops the device becoming the controlling terminal.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(Errno(("open " + device).c_str()));
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    // The message is built before close, which may change errno.
    std::string why = Errno(("tcgetattr " + device).c_str());
    ::close(fd);
    return fail(why);
  }
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  // All framing and flow-control bits are cleared first, so earlier settings on the device cannot
  // mix with the new ones.
  t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  // For example, dataBits 8 gives index 3, which is CS8.
  t.c_cflag |= kSizes[cfg.dataBits - 5];
  if (cfg.stopBits == StopBits::Two) t.c_cflag |= CSTOPB;
  switch (cfg.parity) {
    case Parity::None:
      break;
    case Parity::Odd:
      t.c_cflag |= PARENB | PARODD;
      break;
    case Parity::Even:
      t.c_cflag |= PARENB;
      break;
    case Parity::Mark:
      // With CMSPAR, PARODD makes the parity bit always 1 (mark). Without PARODD it is always 0
      // (space).
      t.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case Parity::Space:
      t.c_cflag |= PARENB | CMSPAR;
      break;
  }
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (cfg.parity != Parity::None) t.c_iflag |= INPCK;
  // With VMIN and VTIME both 0, read returns at once, so Read does its waiting in poll.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    std::string why = Errno(("tcsetattr " + device).c_str());
    ::close(fd);
    return fail(why);
  }
  // A zero or negative timeout is replaced by kMinTimeout.
  auto timeout = cfg.timeout > std::chrono::milliseconds(0) ? cfg.timeout : kMinTimeout;
  return std::unique_ptr<Port>(new Port(fd, timeout));
}

Port::~Port() { ::close(fd_); }

bool Port::Write(std::string_view data, std::string* err) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      // The timeout covers each wait, not the whole call, so a slow but steady line can take
      // longer in total.
      int r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      if (err) *err = r == 0 ? "write: timed out" : Errno("write");
      return false;
    }
    if (err) *err = Errno("write");
    return false;
  }
  return true;
}

long Port::Read(char* buf, size_t cap, std::string* err) {
  // The deadline is fixed once, so retries after EINTR or an empty read do not stretch the total
  // wait.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The value is clamped at zero because a negative poll timeout would wait forever.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (err) *err = Errno("poll");
      return -1;
    }
    if (r == 0) return 0;
    ssize_t n = ::read(fd_, buf, cap);
    if (n > 0) return static_cast<long>(n);
    // poll can report the descriptor readable and read still find nothing, so it retries until the
    // deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (std::chrono::steady_clock::now() >= deadline) return 0;
      continue;
    }
    if (n == 0 || (p.revents & (POLLHUP | POLLERR))) {
      // A hung-up line (the other end of a pty closed): nothing more comes.
      if (err) *err = n == 0 ? "read: end of file" : Errno("read");
      return -1;
    }
    if (err) *err = Errno("read");
    return -1;
  }
}

}  // namespace utils::serial
