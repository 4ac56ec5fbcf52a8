/*
 * Tests Port against a pseudo-terminal pair, with the test holding the master end and Port::Open
 * opening the slave by its name. One test walks a table of settings: accepted ones must open and
 * leave their character size and stop bits on the slave's termios, refused ones must fail with a
 * reason. The other test moves bytes both ways through the port and times Read's time-outs,
 * including the clamp of zero and negative time-outs to kMinTimeout.
 */
#include "utils/serial/serial.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

namespace utils::serial {
namespace {

using namespace std::chrono_literals;

// A pty pair: the test plays the device on the master side.
struct Pty {
  Pty() {
    // openpty fills `name` with the slave's path, which each Port::Open opens again. A failure is
    // recorded but does not stop the test.
    EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  int master = -1, slave = -1;
  char name[256] = {};
};

TEST(Serial, SettingsAndRefusals) {
  Pty pty;
  struct Case {
    Config cfg;
    bool ok;
    tcflag_t want;  // bits of c_cflag that must be set
  };
  // The first five cases must open. The last four are refused: one and a half stop bits, 9601 (not
  // a standard rate), and 9 and 4 data bits (outside 5-8).
  const Case cases[] = {
      {{9600, 8, StopBits::One, Parity::None, 100ms}, true, CS8},
      {{115200, 7, StopBits::Two, Parity::Even, 100ms}, true, CS7 | CSTOPB | PARENB},
      {{19200, 8, StopBits::One, Parity::Odd, 100ms}, true, CS8 | PARENB | PARODD},
      {{19200, 8, StopBits::One, Parity::Mark, 100ms}, true, CS8 | PARENB | CMSPAR | PARODD},
      {{19200, 5, StopBits::One, Parity::Space, 100ms}, true, CS5 | PARENB | CMSPAR},
      {{9600, 8, StopBits::OneAndHalf, Parity::None, 100ms}, false, 0},
      {{9601, 8, StopBits::One, Parity::None, 100ms}, false, 0},
      {{9600, 9, StopBits::One, Parity::None, 100ms}, false, 0},
      {{9600, 4, StopBits::One, Parity::None, 100ms}, false, 0},
  };
  for (const auto& c : cases) {
    std::string err;
    auto p = Port::Open(pty.name, c.cfg, &err);
    EXPECT_EQ(p != nullptr, c.ok) << c.cfg.baud << " " << c.cfg.dataBits << " " << err;
    if (!p) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    termios t{};
    // Reads the settings through the Pty's own slave descriptor, so it sees what Open applied to
    // the terminal. Each case reopens the same slave and overwrites them.
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    // A pty keeps the character size and stop bits; it drops the parity
    // bits, so those are not observable here.
    const tcflag_t kept = c.want & (CSIZE | CSTOPB);
    // For the second case `want` is CS7|CSTOPB|PARENB and `kept` becomes CS7|CSTOPB, so only those
    // bits are required to be set.
    EXPECT_EQ(t.c_cflag & kept, kept) << c.cfg.baud;
  }
  std::string err;
  EXPECT_FALSE(Port::Open("/nonexistent/tty", {}, &err));
  EXPECT_NE(err.find("/nonexistent/tty"), std::string::npos);
}

TEST(Serial, WriteReadAndTimeOuts) {
  Pty pty;
  std::string err;
  auto p = Port::Open(pty.name, Config{9600, 8, StopBits::One, Parity::None, 200ms}, &err);
  ASSERT_TRUE(p) << err;
  // Built with an explicit length of 3 so the zero byte is sent too.
  ASSERT_TRUE(p->Write(std::string("\x01\x03\x00", 3), &err)) << err;
  char buf[16];
  ASSERT_EQ(::read(pty.master, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), std::string("\x01\x03\x00", 3));
  ASSERT_EQ(::write(pty.master, "abcde", 5), 5);
  // Five bytes are waiting: a read capped at 3 returns 3, and the next returns the remaining 2
  // without waiting to fill its buffer.
  EXPECT_EQ(p->Read(buf, 3, &err), 3);
  EXPECT_EQ(p->Read(buf, sizeof buf, &err), 2);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p->Read(buf, sizeof buf, &err), 0);  // silence: the time-out
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound of 190ms leaves slack for timer rounding against the 200ms time-out.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 1000ms);
  // A time-out of 0 or less still ends.
  for (auto to : {0ms, -5ms}) {
    auto q = Port::Open(pty.name, Config{9600, 8, StopBits::One, Parity::None, to}, &err);
    ASSERT_TRUE(q);
    // Both 0ms and -5ms come back as kMinTimeout (100ms), and a silent read still returns 0 well
    // within a second.
    EXPECT_EQ(q->Timeout(), kMinTimeout);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(q->Read(buf, sizeof buf, &err), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  }
}

}  // namespace
}  // namespace utils::serial
