// Throughput and latency through one TCP bridge, side by side with socat
// joining the same two servers:
//   bench_dtu_bridge [runs=5] [MiB=1024] [round trips=10000]
// Each run: (a) the remote server sends MiB one way, the local server counts
// it (MB/s from first to last byte); (b) the remote server sends 100 bytes, the
// local server echoes them, the remote server waits for them (p50/p99).
// Prints min/median/max over the runs for the bridge and for socat, run
// alternately.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "right/links/dtu/dtu.h"
#include "tests/support/loopback.h"

using Clock = std::chrono::steady_clock;

namespace {

using testsupport::Listen;
using testsupport::ReadFull;
using testsupport::WriteFull;

struct Result {
  double mbps = 0, p50_us = 0, p99_us = 0;
};

// One measurement with whatever joins `remote_port` and `local_port`.
Result Measure(int remote_l, int local_l, size_t bytes, int trips) {
  int remote = accept(remote_l, nullptr, nullptr);
  int local = accept(local_l, nullptr, nullptr);
  int one = 1;
  setsockopt(remote, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(local, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the joiner starts copying
  Result r;
  // (a) one way.
  std::thread sender([&] {
    std::vector<char> chunk(1 << 16, 'x');
    size_t left = bytes;
    while (left > 0) {
      size_t n = std::min(left, chunk.size());
      if (!WriteFull(remote, chunk.data(), n)) break;
      left -= n;
    }
  });
  std::vector<char> buf(1 << 16);
  size_t got = 0;
  Clock::time_point first{};
  while (got < bytes) {
    ssize_t n = recv(local, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (got == 0) first = Clock::now();
    got += static_cast<size_t>(n);
  }
  auto last = Clock::now();
  sender.join();
  r.mbps = static_cast<double>(got) / 1e6 / std::chrono::duration<double>(last - first).count();
  // (b) round trips.
  std::thread echo([&] {
    char m[100];
    for (int i = 0; i < trips; ++i) {
      if (!ReadFull(local, m, sizeof m) || !WriteFull(local, m, sizeof m)) return;
    }
  });
  std::vector<double> us;
  char m[100];
  std::memset(m, 'r', sizeof m);
  for (int i = 0; i < trips; ++i) {
    auto t0 = Clock::now();
    if (!WriteFull(remote, m, sizeof m) || !ReadFull(remote, m, sizeof m)) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  echo.join();
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    r.p50_us = us[us.size() / 2];
    r.p99_us = us[us.size() * 99 / 100];
  }
  close(remote);
  close(local);
  return r;
}

Result RunBridge(size_t bytes, int trips) {
  int rp = 0, lp = 0;
  int rl = Listen(&rp), ll = Listen(&lp);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  right::links::configs::DtuConf c;
  c.RemoteIp = c.LocalIp = "127.0.0.1";
  c.RemotePort = rp;
  c.LocalPort = lp;
  auto b = right::links::dtu::Start(c, io.get_executor());
  Result r = Measure(rl, ll, bytes, trips);
  right::links::dtu::Stop(b);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  work.reset();
  io.stop();
  loop.join();
  close(rl);
  close(ll);
  return r;
}

Result RunSocat(size_t bytes, int trips) {
  int rp = 0, lp = 0;
  int rl = Listen(&rp), ll = Listen(&lp);
  pid_t pid = fork();
  if (pid == 0) {
    std::string a = "TCP:127.0.0.1:" + std::to_string(rp), b = "TCP:127.0.0.1:" + std::to_string(lp);
    execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  Result r = Measure(rl, ll, bytes, trips);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(rl);
  close(ll);
  return r;
}

void Report(const char* what, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("  %-22s min %10.1f  median %10.1f  max %10.1f %s\n", what, v.front(), v[v.size() / 2], v.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  int trips = argc > 3 ? std::atoi(argv[3]) : 10000;
  // Quiet the bridge's own log lines.
  setenv("LOG_LEVEL", "ERROR", 0);
  std::vector<double> bm, bp50, bp99, sm, sp50, sp99;
  for (int i = 0; i < runs; ++i) {
    Result b = RunBridge(mib << 20, trips);
    Result s = RunSocat(mib << 20, trips);
    bm.push_back(b.mbps), bp50.push_back(b.p50_us), bp99.push_back(b.p99_us);
    sm.push_back(s.mbps), sp50.push_back(s.p50_us), sp99.push_back(s.p99_us);
    std::printf("run %d: bridge %.0f MB/s p50 %.1f us p99 %.1f us | socat %.0f MB/s p50 %.1f us p99 %.1f us\n", i + 1,
                b.mbps, b.p50_us, b.p99_us, s.mbps, s.p50_us, s.p99_us);
  }
  std::printf("bridge:\n");
  Report("throughput", bm, "MB/s");
  Report("round trip p50", bp50, "us");
  Report("round trip p99", bp99, "us");
  std::printf("socat:\n");
  Report("throughput", sm, "MB/s");
  Report("round trip p50", sp50, "us");
  Report("round trip p99", sp99, "us");
  return 0;
}
