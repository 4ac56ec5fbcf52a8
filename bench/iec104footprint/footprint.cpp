// Footprint of the IEC104 output: M masters x D devices x P points (half DI,
// half AI) with cyclic and spontaneous data on, values changing every
// second, masters optionally reconnecting every R seconds. Prints the
// process's RSS and thread count before the output starts and every 10 s.
//
//   iec104_footprint [masters] [devices] [points] [seconds] [reconnect-seconds]
//
// The masters run in this process on one extra thread (poll over all their
// sockets), so the thread count with the output is the baseline + 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "leftcache/leftcache.h"
#include "logger/sprintf.h"
#include "right/outputs/iec104service/iec104.h"
#include "tests/support/configdb.h"
#include "tests/support/loopback.h"
#include "utils/runtime.h"

using namespace std::chrono_literals;
using logger::Sprintf;

namespace {

// Reads the VmRSS line of /proc/self/status; substr(6) drops the "VmRSS:" label, and stol skips
// the padding and stops at " kB". It returns 0 when no such line is found.
long RssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
  }
  return 0;
}
// State of one simulated master: the socket, received bytes not yet forming a whole frame, nr (the
// receive sequence number to acknowledge next) and unacked (the I-frames counted since the last
// S-frame).
struct Conn {
  int fd = -1;
  std::vector<std::uint8_t> buf;
  std::uint16_t nr = 0;
  int unacked = 0;
};

// Opens a connection and sends the 6-byte STARTDT act U-frame (control byte 7 = 0x04 | 3). It
// returns -1 when the connection fails.
int Connect(int port) {
  const int fd = testsupport::Connect(port);
  if (fd < 0) return -1;
  const std::uint8_t startdt[6] = {0x68, 4, 7, 0, 0, 0};
  ::send(fd, startdt, 6, MSG_NOSIGNAL);
  return fd;
}

// Linger on with a zero timeout makes close reset the connection rather than end it gracefully, so
// the output sees a master vanish abruptly.
void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int masters = argc > 1 ? std::atoi(argv[1]) : 10;
  const int devices = argc > 2 ? std::atoi(argv[2]) : 10;
  const int points = argc > 3 ? std::atoi(argv[3]) : 100;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 60;
  const int reconnect = argc > 5 ? std::atoi(argv[5]) : 0;
  // The last argument 0 keeps a LOG_LEVEL already set in the environment.
  setenv("LOG_LEVEL", "ERROR", 0);

  // the runtime's threads belong to the baseline
  utils::Loop();
  std::this_thread::sleep_for(100ms);

  const std::string dir = std::filesystem::temp_directory_path() / ("iec104fp_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string dbPath = dir + "/tervan.db";
  std::vector<std::string> sql = {testsupport::SchemaSQL(),
                                  "INSERT INTO right_IEC104_Service(name,port,advance,params,used) VALUES "
                                  "('s',0,'{}','{\"cycle\":true,\"cycleInterval\":1000,\"spont\":true}',1)"};
  model::Records recs;
  for (int d = 1; d <= devices; ++d) {
    sql.push_back(Sprintf("INSERT INTO right_IEC104_Service_Device(id,name,commaddress) VALUES(%d,'d%d',%d)", d, d, d));
    for (int p = 1; p <= points; ++p) {
      const std::string tag = Sprintf("fp.d%d.p%d", d, p);
      // Odd points are DI and even points are AI, so 100 points give 50 of each. DI start at "0"
      // and AI at "1.5".
      const bool di = p % 2;
      sql.push_back(Sprintf("INSERT INTO right_IEC104_Service_Points(deviceid,tagid,areaType,dataType,ioa) "
                            "VALUES('%d','%s','%s','x',%d)",
                            d, tag, di ? "DI" : "AI", p));
      recs.push_back({tag, model::QUALITY_GOOD, di ? "0" : "1.5", 1700000000});
    }
  }
  std::string err;
  if (!testsupport::BuildConfigDb(dbPath, sql, &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  leftcache::cache::InsertCache(recs);
  std::this_thread::sleep_for(200ms);
  const long rss0 = RssKb();
  const int threads0 = static_cast<int>(testsupport::ThreadCount());
  std::printf("baseline: RSS %ld kB, threads %d\n", rss0, threads0);

  right::outputs::iec104service::IEC104 out;
  out.SetConfigure(utils::sqldb::DB::OpenReadOnly(dbPath));
  std::stop_source stop;
  if (auto e = out.Start(stop.get_token())) {
    std::fprintf(stderr, "start: %s\n", e->c_str());
    return 1;
  }
  // The service row asks for port 0, so the listening port is read back from the running server.
  const int port = out.Server()->Port();

  std::atomic<bool> done{false};
  std::atomic<long> units{0}, reconnects{0};
  std::thread master([&] {
    std::vector<Conn> conns(masters);
    for (auto& c : conns) c.fd = Connect(port);
    auto last = std::chrono::steady_clock::now();
    std::size_t next = 0;
    while (!done) {
      std::vector<pollfd> pf;
      for (auto& c : conns) pf.push_back({c.fd, POLLIN, 0});
      ::poll(pf.data(), pf.size(), 100);
      for (std::size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        if (!(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::uint8_t tmp[65536];
        const ssize_t r = ::recv(c.fd, tmp, sizeof tmp, 0);
        // On end of stream or an error, the connection's state is dropped and a new connection is
        // opened in its place.
        if (r <= 0) {
          ::close(c.fd);
          c = Conn{};
          c.fd = Connect(port);
          continue;
        }
        c.buf.insert(c.buf.end(), tmp, tmp + r);
        std::size_t at = 0;
        // Byte at+1 is the APCI length, so a frame spans length + 2 bytes. The loop parses only
        // whole frames, and a partial tail waits for the next recv.
        while (c.buf.size() - at >= 2 && c.buf.size() - at >= c.buf[at + 1] + 2u) {
          const std::uint8_t* f = c.buf.data() + at;
          at += f[1] + 2u;
          if ((f[2] & 1) == 0) {
            // N(S) is 15 bits: bits 1–7 of byte 2 and all of byte 3. For bytes 0x04 and 0x01: (2 |
            // 128) + 1 = 131, wrapping at 0x8000.
            c.nr = static_cast<std::uint16_t>((((f[2] >> 1) | (f[3] << 7)) + 1) & 0x7fff);
            ++units;
            // Every 8th I-frame is acknowledged with an S-frame that carries nr shifted left by
            // one bit across bytes 4 and 5.
            if (++c.unacked >= 8) {
              const std::uint8_t s[6] = {0x68, 4, 1, 0, static_cast<std::uint8_t>(c.nr << 1),
                                         static_cast<std::uint8_t>(c.nr >> 7)};
              ::send(c.fd, s, 6, MSG_NOSIGNAL);
              c.unacked = 0;
            }
          } else if ((f[2] & 0xfc) == 0x40 && (f[2] & 3) == 3) {
            const std::uint8_t con[6] = {0x68, 4, 0x83, 0, 0, 0};
            ::send(c.fd, con, 6, MSG_NOSIGNAL);
          }
        }
        // Only the consumed frames are dropped, and any incomplete frame stays at the front.
        c.buf.erase(c.buf.begin(), c.buf.begin() + at);
      }
      if (reconnect > 0 && std::chrono::steady_clock::now() - last >= std::chrono::seconds(reconnect)) {
        last = std::chrono::steady_clock::now();
        // At most one connection is reset per interval, taking the connections in turn.
        Conn& c = conns[next++ % conns.size()];
        Reset(c.fd);
        c = Conn{};
        c.fd = Connect(port);
        ++reconnects;
      }
    }
    for (auto& c : conns) ::close(c.fd);
  });

  std::vector<long> rss;
  std::vector<int> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int s = 1; s <= seconds; ++s) {
    // Sleeping until start + s keeps one-second steps without drift from the time spent inserting
    // values.
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    model::Records ch;
    for (int d = 1; d <= devices; ++d) {
      for (int p = 1; p <= points; ++p) {
        // DI values alternate between "0" and "1" each second, and AI values become "s.25", so
        // every point changes every second.
        ch.push_back({Sprintf("fp.d%d.p%d", d, p), model::QUALITY_GOOD,
                      p % 2 ? std::to_string(s % 2) : std::to_string(s) + ".25", 1700000000 + s});
      }
    }
    leftcache::cache::InsertCache(ch);
    // Samples are taken every 10th second and at the last second. The final summary reads these
    // samples.
    if (s % 10 == 0 || s == seconds) {
      rss.push_back(RssKb());
      threads.push_back(static_cast<int>(testsupport::ThreadCount()));
      std::printf("%4d s: RSS %ld kB (+%ld), threads %d (+%d), units %ld, reconnects %ld, connections %zu\n", s,
                  rss.back(), rss.back() - rss0, threads.back(), threads.back() - threads0, units.load(),
                  reconnects.load(), out.Server()->Connections());
      std::fflush(stdout);
    }
  }
  // The masters are stopped and joined before the output is stopped, so they do not react to its
  // closing sockets by reconnecting.
  done = true;
  master.join();
  stop.request_stop();
  // The samples are sorted for min, median and max; with an even count the upper middle is used (6
  // samples give index 3).
  std::sort(rss.begin(), rss.end());
  std::printf("RSS over baseline kB: min %ld median %ld max %ld; threads over baseline: max %d (the masters' thread is 1)\n",
              rss.front() - rss0, rss[rss.size() / 2] - rss0, rss.back() - rss0,
              *std::max_element(threads.begin(), threads.end()) - threads0);
  std::filesystem::remove_all(dir);
  return 0;
}
