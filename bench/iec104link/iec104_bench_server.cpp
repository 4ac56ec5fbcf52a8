// The benchmark's server: the gateway's cs104::Server on its own loop thread
// whose application, on connection open, feeds a prebuilt full M_ME_TF_1
// unit (16 objects, 246 bytes) to Send as fast as it is accepted (a 200 us
// timer on the connection's strand when Send answers "buffer is full").
// Test commands are confirmed by the link layer itself.
//
//   iec104_bench_server PORT SECONDS stream|test
//
// After SECONDS it prints the process's CPU time, the units given to Send
// and the thread count, and exits.
#include <sys/resource.h>

#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "right/outputs/iec104service/asdu/asdu.h"
#include "right/outputs/iec104service/asdu/mproc.h"
#include "right/outputs/iec104service/cs104/server.h"

namespace asdu = right::outputs::iec104service::asdu;
namespace cs104 = right::outputs::iec104service::cs104;
using namespace std::chrono_literals;

namespace {

struct App : cs104::ServerHandlerInterface {
  std::error_code ASDUHandler(asdu::Connect&, asdu::ASDU&) override { return asdu::ErrTypeIdentifier; }
  std::error_code ClockSyncHandler(asdu::Connect&, asdu::ASDU&, asdu::SysTime) override { return {}; }
  std::error_code CounterInterrogationHandler(asdu::Connect&, asdu::ASDU&, asdu::QualifierCountCall) override {
    return {};
  }
  std::error_code DelayAcquisitionHandler(asdu::Connect&, asdu::ASDU&, std::uint16_t) override { return {}; }
  std::error_code InterrogationHandler(asdu::Connect&, asdu::ASDU&, asdu::QualifierOfInterrogation) override {
    return {};
  }
  std::error_code ReadHandler(asdu::Connect&, asdu::ASDU&, asdu::InfoObjAddr) override { return {}; }
  std::error_code ResetProcessHandler(asdu::Connect&, asdu::ASDU&, asdu::QualifierOfResetProcessCmd) override {
    return {};
  }
};

std::atomic<long> fed{0};

// Feeds one connection on its strand.
struct Feeder : std::enable_shared_from_this<Feeder> {
  Feeder(std::shared_ptr<cs104::SrvSession> s, const asdu::ASDU& unit)
      : session(std::move(s)), timer(session->Strand()), unit(unit.Clone()) {}
  void Run() {
    for (;;) {
      if (session->StopToken().stop_requested()) return;
      const std::error_code err = session->Send(unit);
      if (err == cs104::ErrBufferFulled) break;
      if (err) return;
      fed.fetch_add(1, std::memory_order_relaxed);
    }
    timer.expires_after(200us);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->Run();
    });
  }
  std::shared_ptr<cs104::SrvSession> session;
  boost::asio::steady_timer timer;
  asdu::ASDU unit;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT SECONDS stream|test\n", argv[0]);
    return 2;
  }
  setenv("LOG_LEVEL", "ERROR", 0);
  const bool stream = std::string(argv[3]) == "stream";
  static const asdu::Params& params = asdu::ParamsWide;
  // M_ME_TF_1, 16 objects: 6 + 16 x 15 = 246 bytes
  asdu::ASDU unit(params, asdu::Identifier{asdu::M_ME_TF_1, {16, false}, {false, false, asdu::Periodic}, 0, 1});
  for (int i = 0; i < 16; ++i) {
    unit.AppendInfoObjAddr(0x4001 + i);
    unit.AppendFloat32(1.5f * i);
    unit.AppendBytes({0});
    unit.AppendCP56Time2a(std::chrono::system_clock::now(), nullptr);
  }
  if (unit.MarshalBinary().first.size() != 246) {
    std::fprintf(stderr, "unit is %zu bytes\n", unit.MarshalBinary().first.size());
    return 1;
  }

  boost::asio::io_context ioc;
  auto work = boost::asio::make_work_guard(ioc);
  App app;
  cs104::Server server(&app, ioc);
  cs104::Config cfg{};
  cfg.SendUnAckLimitK = 12;
  cfg.RecvUnAckLimitW = 8;
  server.SetConfig(cfg);
  if (stream) {
    server.SetOnConnectionHandler([&](asdu::Connect& c) {
      auto f = std::make_shared<Feeder>(dynamic_cast<cs104::SrvSession&>(c).Shared(), unit);
      f->Run();
    });
  }
  if (server.Listen("127.0.0.1:" + std::string(argv[1]))) return 1;
  server.Serve();
  std::thread loop([&] { ioc.run(); });
  std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
  int threads = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++threads;
  }
  server.Close();
  work.reset();
  ioc.stop();
  loop.join();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  std::printf("server: cpu %.2f s, units fed %ld, %.2f us cpu per unit, threads %d\n", cpu, fed.load(),
              fed ? cpu * 1e6 / fed.load() : 0.0, threads);
  return 0;
}
