// A minimal IEC 104 master for the link-layer benchmark, with its own APCI
// code (nothing of the gateway's).
//
//   iec104_master HOST PORT K W SECONDS RUNS MODE
//
// MODE "stream": sends STARTDT act, counts received I-frames and their
// objects, acknowledges every W frames with an S-frame and checks that N(S)
// runs on without a gap. MODE "test": keeps K C_TS_NA_1 test commands in
// flight and counts the confirmations. Each of RUNS windows lasts SECONDS;
// the rate of every window is printed, then min/median/max.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int fd = -1;
std::vector<std::uint8_t> in;

void SendAll(const std::uint8_t* p, std::size_t n) {
  while (n) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      std::perror("send");
      std::exit(1);
    }
    p += w;
    n -= w;
  }
}

void U(std::uint8_t fn) {
  const std::uint8_t f[6] = {0x68, 4, static_cast<std::uint8_t>(fn | 3), 0, 0, 0};
  SendAll(f, 6);
}

void S(std::uint16_t nr) {
  const std::uint8_t f[6] = {0x68, 4, 1, 0, static_cast<std::uint8_t>(nr << 1), static_cast<std::uint8_t>(nr >> 7)};
  SendAll(f, 6);
}

// Reads what is there (waiting up to `ms`); false when the server closed.
bool Fill(int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return true;
  std::uint8_t buf[65536];
  const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
  if (r <= 0) return false;
  in.insert(in.end(), buf, buf + r);
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s HOST PORT K W SECONDS RUNS stream|test\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[2]), k = std::atoi(argv[3]), w = std::atoi(argv[4]);
  const double seconds = std::atof(argv[5]);
  const int runs = std::atoi(argv[6]);
  const bool test = std::string(argv[7]) == "test";

  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, argv[1], &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    return 1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  U(0x04);  // STARTDT act

  std::uint16_t expectNs = 0, sendNs = 0;
  int unacked = 0, inFlight = 0;
  bool started = false;
  long frames = 0, units = 0, objects = 0, bytes = 0, confirmations = 0, gaps = 0;
  std::vector<double> rates, mbs;
  int run = -1;  // the first window warms up
  Clock::time_point windowStart = Clock::now();
  long f0 = 0, u0 = 0, o0 = 0, b0 = 0, c0 = 0;

  auto sendTest = [&] {
    // C_TS_NA_1, cause 6, common address 1, object 0, pattern 0x55AA
    const std::uint8_t f[17] = {0x68, 15, static_cast<std::uint8_t>(sendNs << 1), static_cast<std::uint8_t>(sendNs >> 7),
                          static_cast<std::uint8_t>(expectNs << 1), static_cast<std::uint8_t>(expectNs >> 7),
                          104, 1, 6, 0, 1, 0, 0, 0, 0, 0xAA, 0x55};
    SendAll(f, sizeof f);
    sendNs = (sendNs + 1) & 0x7fff;
    unacked = 0;  // the I-frame acknowledges what was received
    ++inFlight;
  };

  while (run < runs) {
    if (!Fill(100)) {
      std::fprintf(stderr, "server closed\n");
      return 1;
    }
    std::size_t at = 0;
    while (in.size() - at >= 2 && in.size() - at >= in[at + 1] + 2u) {
      const std::uint8_t* f = in.data() + at;
      const std::size_t n = f[1] + 2u;
      at += n;
      if (f[0] != 0x68) {
        std::fprintf(stderr, "bad start byte\n");
        return 1;
      }
      if ((f[2] & 1) == 0) {
        const std::uint16_t ns = (f[2] >> 1) | (f[3] << 7);
        if (ns != expectNs) ++gaps;
        expectNs = (ns + 1) & 0x7fff;
        ++frames;
        bytes += n;
        if (n > 6) {
          ++units;
          objects += f[7] & 0x7f;
        }
        if (n > 8 && f[6] == 104 && (f[8] & 0x3f) == 7) {
          ++confirmations;
          --inFlight;
        }
        if (++unacked >= w) {
          S(expectNs);
          unacked = 0;
        }
      } else if ((f[2] & 3) == 3) {
        const std::uint8_t fn = f[2] & 0xfc;
        if (fn == 0x40) U(0x80);  // TESTFR act -> con
        if (fn == 0x08) started = true;
      }
    }
    in.erase(in.begin(), in.begin() + at);
    if (test && started) {
      while (inFlight < k) sendTest();
    }
    const auto now = Clock::now();
    const double el = std::chrono::duration<double>(now - windowStart).count();
    if (el >= seconds) {
      if (run >= 0) {
        const double rate = (test ? confirmations - c0 : units - u0) / el;
        rates.push_back(rate);
        mbs.push_back((bytes - b0) / el / 1e6);
        std::printf("window %d: %.0f %s/s, %.2f MB/s, %.0f frames/s, %.0f objects/s\n", run + 1, rate,
                    test ? "confirmations" : "units", (bytes - b0) / el / 1e6, (frames - f0) / el, (objects - o0) / el);
      }
      ++run;
      windowStart = now;
      f0 = frames, u0 = units, o0 = objects, b0 = bytes, c0 = confirmations;
    }
  }
  std::printf("%s/s min %.0f median %.0f max %.0f; MB/s min %.2f median %.2f max %.2f; N(S) gaps %ld\n",
              test ? "confirmations" : "units", *std::min_element(rates.begin(), rates.end()), Median(rates),
              *std::max_element(rates.begin(), rates.end()), *std::min_element(mbs.begin(), mbs.end()), Median(mbs),
              *std::max_element(mbs.begin(), mbs.end()), gaps);
  U(0x10);  // STOPDT act
  ::close(fd);
  return gaps ? 1 : 0;
}
