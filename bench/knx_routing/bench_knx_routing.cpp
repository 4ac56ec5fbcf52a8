// The KNX_IP input against a bus in a network namespace (run as root).
//
// (a) Telegrams per second decoded: a sender in the bus namespace sends
//     ROUTING_INDICATIONs (7.x writes carrying sequence numbers on 500
//     addresses, 1.x writes on 500 more) straight to the group at a set rate;
//     the records are counted on CollectDataBus. Reports the loss per rate and
//     the process's CPU share at 1000 telegrams/s (the sender's and the
//     counter's own CPU taken out).
// (b) Latency: 1000 7.x writes carrying sequence numbers sent through knxd
//     (EIBSendGroup over its unix socket, 30 ms apart) until the record is on
//     COVDataBus; in the same run the time to a bare UDP socket joined to the
//     group in the gateway's namespace.
//
//   bench_knx_routing [seconds per rate=2] [rates=1000,5000,10000,20000,30000,50000] [a: (a) only]
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef GW_HAVE_EIBCLIENT
#include <eibclient.h>
#endif

#include "eventbus/eventbus.h"
#include "left/agent/collector.h"
#include "left/inputs/inputs.h"
#include "left/inputs/knxip/knxip.h"
#include "left/inputs/knxip/knxnet/knxnet.h"
#include "left/inputs/knxip/router.h"
#include "tests/support/process.h"

namespace knxip = left::inputs::knxip;
namespace knxnet = left::inputs::knxip::knxnet;
namespace cemi = left::inputs::knxip::cemi;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::string kScript = std::string(GW_SOURCE_DIR) + "/tests/support/knx_netns.sh";
constexpr int kTags = 1000;

template <class F>
void InNamespace(const std::string& ns, F f) {
  std::thread([&] {
    int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
      std::perror("setns");
      std::exit(1);
    }
    close(nsfd);
    f();
  }).join();
}

cemi::GroupAddr Address(int i) { return cemi::GroupAddr{static_cast<uint16_t>((10 << 11) + i)}; }

std::vector<uint8_t> Telegram(int tag, uint16_t seq) {
  std::vector<uint8_t> data =
      tag < kTags / 2 ? std::vector<uint8_t>{0x00, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)}
                      : std::vector<uint8_t>{static_cast<uint8_t>(seq & 1)};
  knxnet::RoutingInd ind;
  ind.Payload = knxip::GroupFrame(
      knxip::GroupEvent{knxip::GroupCommand::Write, cemi::IndividualAddr{0x1105}, Address(tag), data});
  return knxnet::Pack(ind);
}

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}
double ProcessCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// CPU seconds of this process's threads (the scheduler's nanoseconds on a
// CPU), summed by thread name.
std::map<std::string, double> ThreadTimes() {
  std::map<std::string, double> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm"), stat(e.path() / "schedstat");
    std::string name;
    double ns = 0;
    if (std::getline(comm, name) && (stat >> ns)) out[name] += ns / 1e9;
  }
  return out;
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::vector<int> rates = {1000, 5000, 10000, 20000, 30000, 50000};
  if (argc > 2) {
    rates.clear();
    std::stringstream ss(argv[2]);
    for (std::string r; std::getline(ss, r, ',');) rates.push_back(std::atoi(r.c_str()));
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root (network namespaces)\n");
    return 1;
  }
  const std::string name = "kb" + std::to_string(getpid() % 100000);
  if (testsupport::RunCommand({kScript, "up", name}) != 0) {
    std::fprintf(stderr, "cannot create the namespaces\n");
    return 1;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("knxbench_" + name);
  std::filesystem::create_directories(dir);
  const std::string sock = (dir / "knx.sock").string();
  std::ofstream(dir / "knxd.ini") << "[main]\naddr = 1.1.250\nclient-addrs = 1.1.251:4\nconnections = unix,B.ip\n"
                                     "[unix]\nserver = knxd_unix\npath = "
                                  << sock << "\n[B.ip]\ndriver = ip\ninterface = " << name << "b\n";
  testsupport::Process knxd;
  knxd.Start({kScript, "exec", name, "bus", "knxd", (dir / "knxd.ini").string()}, (dir / "knxd.log").string());
  for (int i = 0; i < 100 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);

  // The read pipeline as the gateway wires it; the cache's part publishes
  // every batch on CollectDataBus and COVDataBus.
  std::stop_source ctx;
  left::agent::Wiring w;
  w.toCache = [](const model::RecordsPtr& b) {
    eventbus::PublishCollectRecords(b);
    eventbus::PublishCOVRecords(b);
  };
  // Subscribed as the gateway's consumers subscribe (the MQTT topics, the
  // storages, the handlers): functions called from handlers posted to the
  // loop, no delivery thread of their own.
  std::atomic<long> counted{0};
  eventbus::Subscription collect = eventbus::SubscribeCollectRecords(
      [&](const model::RecordsPtr& b) {
        long good = 0;
        for (const auto& r : *b) good += r.Status == 0xC0;
        counted.fetch_add(good, std::memory_order_relaxed);
      },
      eventbus::Posted{}, "bench collect");
  std::mutex cov_mu;
  std::function<void(const model::Records&, Clock::time_point)> cov_sink;
  eventbus::Subscription cov = eventbus::SubscribeCOVRecords(
      [&](const model::RecordsPtr& b) {
        const auto now = Clock::now();
        std::lock_guard lk(cov_mu);
        if (cov_sink) cov_sink(*b, now);
      },
      eventbus::Posted{}, "bench cov");
  auto collector = std::make_unique<left::agent::Collector>(std::move(w), nullptr, nullptr);
  collector->writeResultPipeline(ctx.get_token());
  collector->readPipeline(ctx.get_token());

  // 1000 write-only tags (never polled).
  nlohmann::json tags = nlohmann::json::array();
  for (int i = 0; i < kTags; ++i) {
    tags.push_back({{"id", "knx.t" + std::to_string(i)},
                    {"groupAddress", Address(i).String()},
                    {"objectType", "BO"},
                    {"dataType", i < kTags / 2 ? "7.x" : "1.x"}});
  }
  nlohmann::json task = nlohmann::json::array({{{"config", {{"ip", "224.0.23.12"}, {"port", 3671}}},
                                                {"advance", {{"IndividualAddr", "1.1.20"}, {"netAdapter", name + "g"}}},
                                                {"devices", nlohmann::json::array({{{"tags", tags}}})}}});
  knxip::KNXDriver driver;
  driver.SetHandOver(collector->OutShared());
  InNamespace(name + "-gw", [&] { driver.Start(task.dump()); });
  std::this_thread::sleep_for(300ms);

  // (a) rates.
  std::printf("(a) telegrams sent straight to the group, counted on CollectDataBus\n");
  for (int rate : rates) {
    const long total = std::max<long>(2000, static_cast<long>(rate * seconds));
    counted = 0;
    std::atomic<bool> sending{true};
    double counter_cpu = 0;
    // Waits until the count has not moved for 1 s after the sending ended.
    std::thread counter([&] {
      const double c0 = ThreadCpu();
      auto idle_since = Clock::now();
      long seen = 0;
      while (true) {
        std::this_thread::sleep_for(50ms);
        if (long n = counted.load(); n != seen) {
          seen = n;
          idle_since = Clock::now();
        } else if (!sending && Clock::now() - idle_since > 1s) {
          break;
        }
      }
      counter_cpu = ThreadCpu() - c0;
    });
    double sender_cpu = 0;
    const auto th0 = ThreadTimes();
    const double p0 = ProcessCpu();
    const auto t0 = Clock::now();
    InNamespace(name + "-bus", [&] {
      const double c0 = ThreadCpu();
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(3671);
      inet_pton(AF_INET, "224.0.23.12", &to.sin_addr);
      // Bursts every millisecond.
      const double per_ms = rate / 1000.0;
      double owed = 0;
      long sent = 0;
      auto due = Clock::now();
      while (sent < total) {
        owed += per_ms;
        for (; owed >= 1 && sent < total; owed -= 1, ++sent) {
          auto d = Telegram(static_cast<int>(sent % kTags), static_cast<uint16_t>(sent));
          sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        due += 1ms;
        std::this_thread::sleep_until(due);
      }
      close(fd);
      sender_cpu = ThreadCpu() - c0;
    });
    const double send_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    sending = false;
    counter.join();
    const double p1 = ProcessCpu();
    const auto th1 = ThreadTimes();
    // The counter waited 1 s idle after the last record: the gateway's CPU
    // over the sending time plus that second.
    const double gw_cpu = (p1 - p0) - sender_cpu - counter_cpu;
    std::printf("  %6d/s offered: %ld sent in %.2f s, %ld records, %ld lost; gateway CPU %.1f %% of one core\n", rate,
                total, send_secs, counted.load(), total - counted.load(), 100.0 * gw_cpu / send_secs);
    // By thread: the loop (which serves only the input here, the read path
    // for the batches it takes directly, and the subscribers' calls) with the
    // input's receive task, and the read pipeline, delivery and pool threads.
    double own = 0, shared = 0;
    std::string detail;
    for (const auto& [name, t1] : th1) {
      const double d = t1 - (th0.count(name) ? th0.at(name) : 0.0);
      if (d < 0.0005) continue;
      const bool input = name == "gw-loop" || name.rfind("knx", 0) == 0;
      const bool path = name == "read pipeline" || name.rfind("bus", 0) == 0 || name == "gw-worker";
      if (input) own += d;
      if (path) shared += d;
      if (input || path) detail += " " + name + " " + std::to_string(100.0 * d / send_secs).substr(0, 5) + "%";
    }
    std::printf("           loop and receive task %.1f %%, other threads %.1f %% (%s )\n", 100.0 * own / send_secs,
                100.0 * shared / send_secs, detail.c_str());
    std::fflush(stdout);
  }

#ifdef GW_HAVE_EIBCLIENT
  // (b) latency through knxd.
  if (!(argc > 3 && std::string(argv[3]) == "a")) {
    constexpr int kWrites = 1000;
    std::vector<Clock::time_point> sent_at(kWrites), cov_at(kWrites), bare_at(kWrites);
    std::vector<bool> got_cov(kWrites), got_bare(kWrites);
    std::atomic<bool> done{false};
    {
      std::lock_guard lk(cov_mu);
      cov_sink = [&](const model::Records& b, Clock::time_point now) {
        for (const auto& r : b) {
          if (r.Id != "knx.t7" || r.Status != 0xC0) continue;
          int seq = std::atoi(r.Val.c_str());
          if (seq >= 0 && seq < kWrites && !got_cov[seq]) got_cov[seq] = true, cov_at[seq] = now;
        }
      };
    }
    int bare = -1;
    InNamespace(name + "-gw", [&] {
      bare = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(bare, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(3671);
      bind(bare, reinterpret_cast<sockaddr*>(&any), sizeof any);
      ip_mreqn mreq{};
      inet_pton(AF_INET, "224.0.23.12", &mreq.imr_multiaddr);
      mreq.imr_ifindex = static_cast<int>(if_nametoindex((name + "g").c_str()));
      setsockopt(bare, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
    });
    std::thread bare_reader([&] {
      uint8_t buf[1024];
      while (!done) {
        pollfd p{bare, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        ssize_t n = recv(bare, buf, sizeof buf, 0);
        const auto now = Clock::now();
        auto r = knxnet::Unpack(std::span<const uint8_t>(buf, n > 0 ? static_cast<size_t>(n) : 0));
        auto* ind = r.body ? dynamic_cast<knxnet::RoutingInd*>(r.body.get()) : nullptr;
        auto* l = ind ? dynamic_cast<cemi::LDataInd*>(ind->Payload.get()) : nullptr;
        if (!l || l->Destination != Address(7).value) continue;
        auto* app = std::get_if<cemi::AppData>(&l->Data);
        if (!app || app->Data.size() != 3) continue;
        int seq = (app->Data[1] << 8) | app->Data[2];
        if (seq < kWrites && !got_bare[seq]) got_bare[seq] = true, bare_at[seq] = now;
      }
    });
    EIBConnection* con = EIBSocketURL(("local:" + sock).c_str());
    if (!con || EIBOpen_GroupSocket(con, 1) == -1) {
      std::fprintf(stderr, "cannot open knxd's group socket\n");
    } else {
      for (int i = 0; i < kWrites; ++i) {
        uint8_t apdu[4] = {0x00, 0x80, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        sent_at[i] = Clock::now();
        EIBSendGroup(con, Address(7).value, sizeof apdu, apdu);
        std::this_thread::sleep_for(30ms);
      }
      EIBClose(con);
    }
    std::this_thread::sleep_for(500ms);
    done = true;
    {
      std::lock_guard lk(cov_mu);
      cov_sink = nullptr;
    }
    bare_reader.join();
    close(bare);
    std::vector<double> gw, raw;
    for (int i = 0; i < kWrites; ++i) {
      if (got_cov[i]) gw.push_back(std::chrono::duration<double, std::milli>(cov_at[i] - sent_at[i]).count());
      if (got_bare[i]) raw.push_back(std::chrono::duration<double, std::milli>(bare_at[i] - sent_at[i]).count());
    }
    std::printf("(b) %d writes through knxd, 30 ms apart\n", kWrites);
    std::printf("  to COVDataBus:       %zu received, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", gw.size(), Pct(gw, 0.5),
                Pct(gw, 0.99), Pct(gw, 1.0));
    std::printf("  to a bare socket:    %zu received, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", raw.size(),
                Pct(raw, 0.5), Pct(raw, 0.99), Pct(raw, 1.0));
    std::printf("  gateway's share (difference of the medians): %.3f ms\n", Pct(gw, 0.5) - Pct(raw, 0.5));
  }
#endif

  driver.Stop();
  ctx.request_stop();
  collector.reset();
  collect.Cancel();
  cov.Cancel();
  knxd.Stop();
  testsupport::RunCommand({kScript, "down", name});
  std::filesystem::remove_all(dir);
  return 0;
}
