// A simulated Modbus RTU field line on a pseudo-terminal pair: a master
// polling slave 1 for ten holding registers and the slave answering, both
// written on the master side at the pace of a real serial line. A passive
// monitor opens the slave side (the path printed first) and sees both
// directions. Register values follow a step counter n:
//   reg 0     uint16             n % 1000
//   reg 1     int16              -(n % 100)
//   reg 2-3   float, big-endian  20 + (n % 50) * 0.5
//   reg 4-5   int32, little-endian (bytes reversed)  100000 + n
//   reg 6-7   uint32, big-endian byte swap           70000 + n
//   reg 8     uint16             n % 1000
//   reg 9     uint16             0xA5A5
// Options: --baud B (9600), --poll-ms P (500), --step-ms S (2000),
//          --start N (0). SIGUSR1 puts one malformed frame (bad CRC) on
// the line before the next poll. Prints "PTY <path>", then "STEP <n>" at
// every change of n. Ends on SIGINT/SIGTERM.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/modbus_sim/demo_line.h"

namespace {

using tools::modbus_sim::Bytes;
using tools::modbus_sim::WithCrc;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_malformed = 0;

long long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

void SleepUntil(long long t) {
  for (;;) {
    long long left = t - NowNs();
    if (left <= 0 || g_stop) return;
    timespec ts{static_cast<time_t>(left / 1'000'000'000LL), static_cast<long>(left % 1'000'000'000LL)};
    nanosleep(&ts, nullptr);
  }
}

// Byte k of a frame leaves at start + k byte times (10 bits a byte).
void Paced(int fd, const Bytes& b, long long byte_ns) {
  long long next = NowNs();
  for (uint8_t c : b) {
    SleepUntil(next);
    // Nobody listening: the pty's buffer fills and the byte is lost, as on
    // a wire without a receiver.
    if (::write(fd, &c, 1) != 1 && g_stop) return;
    next += byte_ns;
  }
  SleepUntil(next);
}

void OnStop(int) { g_stop = 1; }
void OnUsr1(int) { g_malformed = 1; }

long Arg(int argc, char** argv, const char* name, long def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::strtol(argv[i + 1], nullptr, 10);
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  const long baud = Arg(argc, argv, "--baud", 9600);
  const long poll_ms = Arg(argc, argv, "--poll-ms", 500);
  const long step_ms = Arg(argc, argv, "--step-ms", 2000);
  long n = Arg(argc, argv, "--start", 0);
  if (baud <= 0 || poll_ms <= 0 || step_ms <= 0) {
    std::fprintf(stderr, "usage: modbus_sim [--baud B] [--poll-ms P] [--step-ms S] [--start N]\n");
    return 2;
  }
  int master = -1, slave = -1;
  std::string name;
  if (!tools::modbus_sim::OpenLine(&master, &slave, &name)) {
    std::perror("openpty");
    return 1;
  }
  // The slave side stays open here so the master never sees a hang-up while
  // the monitor reopens its port.
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = OnUsr1;
  sigaction(SIGUSR1, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::printf("PTY %s\n", name.c_str());
  std::printf("STEP %ld\n", n);
  std::fflush(stdout);

  const long long byte_ns = 10'000'000'000LL / baud;
  const long long start = NowNs();
  long long next_poll = start;
  long long next_step = start + step_ms * 1'000'000LL;
  while (!g_stop) {
    SleepUntil(next_poll);
    if (g_stop) break;
    if (NowNs() >= next_step) {
      ++n;
      next_step += step_ms * 1'000'000LL;
      std::printf("STEP %ld\n", n);
      std::fflush(stdout);
    }
    if (g_malformed) {
      g_malformed = 0;
      // A reply-shaped frame with wrong values and a broken CRC.
      Bytes bad = WithCrc({1, 3, 4, 0x7F, 0xFF, 0x7F, 0xFF});
      bad.back() ^= 0x5A;
      Paced(master, bad, byte_ns);
      SleepUntil(NowNs() + 40 * byte_ns);
      std::printf("MALFORMED\n");
      std::fflush(stdout);
    }
    Paced(master, tools::modbus_sim::DemoRequest(), byte_ns);
    SleepUntil(NowNs() + 4 * byte_ns);  // the slave's turnaround
    Paced(master, tools::modbus_sim::DemoReply(n), byte_ns);
    next_poll += poll_ms * 1'000'000LL;
    if (next_poll < NowNs()) next_poll = NowNs();
  }
  close(slave);
  close(master);
  return 0;
}
