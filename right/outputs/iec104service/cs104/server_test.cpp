// The server on 127.0.0.1 against real masters: the scapy master script
// (tests/support/iec104_master.py) and small socket clients written here.
#include "right/outputs/iec104service/cs104/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "right/outputs/iec104service/asdu/test_util.h"
#include "right/outputs/iec104service/cs104/test_client.h"
#include "tests/support/iec104master.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/timescale.h"

namespace right::outputs::iec104service::cs104 {
namespace {

using asdu::testing::Bytes;
using asdu::testing::H;
using asdu::testing::Hex;
using testing::Client;
using nlohmann::json;
using namespace std::chrono_literals;

int CountEntries(const char* dir) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// The application: records calls, confirms the commands it serves with
// cause 7, refuses C_DC_NA_1, blocks on C_SC_NA_1 at common address 2 until
// released or the connection ends.
struct App : ServerHandlerInterface {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  int opened = 0, lost = 0, blocked = 0;
  bool release = false;
  std::vector<std::shared_ptr<SrvSession>> sessions;

  void Note(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
    cv.notify_all();
  }
  std::error_code ASDUHandler(asdu::Connect& c, asdu::ASDU& a) override {
    Note("asdu " + std::to_string(a.Type));
    if (a.Type == asdu::C_DC_NA_1) return asdu::ErrTypeIdentifier;
    if (a.Type == asdu::C_SC_NA_1 && a.CommonAddr == 2) {
      auto& s = dynamic_cast<SrvSession&>(c);
      // Made before the lock is taken, so it is removed after the lock is
      // given back: removing it waits for a wake running on another thread,
      // which needs the lock.
      std::stop_callback wake(s.StopToken(), [&] {
        std::lock_guard l2(mu);
        cv.notify_all();
      });
      std::unique_lock lk(mu);
      ++blocked;
      cv.notify_all();
      cv.wait(lk, [&] { return release || s.StopToken().stop_requested(); });
      --blocked;
      return {};
    }
    return a.SendReplyMirror(c, asdu::ActivationCon);
  }
  std::error_code ClockSyncHandler(asdu::Connect& c, asdu::ASDU& a, asdu::SysTime) override {
    return a.SendReplyMirror(c, asdu::ActivationCon);
  }
  std::error_code CounterInterrogationHandler(asdu::Connect& c, asdu::ASDU& a, asdu::QualifierCountCall) override {
    return a.SendReplyMirror(c, asdu::ActivationCon);
  }
  std::error_code DelayAcquisitionHandler(asdu::Connect& c, asdu::ASDU& a, std::uint16_t) override {
    return a.SendReplyMirror(c, asdu::ActivationCon);
  }
  std::error_code InterrogationHandler(asdu::Connect& c, asdu::ASDU& a, asdu::QualifierOfInterrogation) override {
    return a.SendReplyMirror(c, asdu::ActivationCon);
  }
  std::error_code ReadHandler(asdu::Connect& c, asdu::ASDU& a, asdu::InfoObjAddr) override {
    return a.SendReplyMirror(c, asdu::ActivationCon);
  }
  std::error_code ResetProcessHandler(asdu::Connect& c, asdu::ASDU& a, asdu::QualifierOfResetProcessCmd) override {
    return a.SendReplyMirror(c, asdu::ActivationCon);
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { threads0_ = CountEntries("/proc/self/task"); }
  void StartServer(const Config& cfg = Config{}) {
    server_ = NewServer(&app_, ioc_);
    server_->SetConfig(cfg);
    server_->SetHandlerExecutor(
        [this] { return Executor([this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); }); });
    server_->SetOnConnectionHandler([this](asdu::Connect& c) {
      std::lock_guard lk(app_.mu);
      ++app_.opened;
      app_.sessions.push_back(dynamic_cast<SrvSession&>(c).Shared());
      app_.cv.notify_all();
    });
    server_->SetConnectionLostHandler([this](asdu::Connect& c) {
      std::lock_guard lk(app_.mu);
      ++app_.lost;
      EXPECT_FALSE(dynamic_cast<SrvSession&>(c).IsConnected());
      app_.cv.notify_all();
    });
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    port_ = server_->Port();
    server_->Serve();
    loop_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    if (server_) server_->Close();
    work_.reset();
    if (loop_.joinable()) loop_.join();
    pool_.join();
  }

  // Runs the scapy master; its JSON lines.
  std::vector<json> Master(const json& steps, std::chrono::seconds timeout = 60s) {
    return testsupport::Iec104Master(port_, steps, 0, timeout);
  }

  bool WaitFor(std::function<bool()> f, std::chrono::milliseconds t = 10s) {
    std::unique_lock lk(app_.mu);
    return app_.cv.wait_for(lk, t, f);
  }

  boost::asio::io_context ioc_;  // outlives the sessions the application keeps
  App app_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{ioc_.get_executor()};
  boost::asio::thread_pool pool_{2};
  std::unique_ptr<Server> server_;
  std::thread loop_;
  int port_ = 0;
  int threads0_ = 0;
};

// I- and U-frames of the master's output (S-frames left out).
std::vector<json> Frames(const std::vector<json>& lines) {
  std::vector<json> v;
  for (const json& l : lines) {
    if (l["kind"] == "I" || l["kind"] == "U" || l["kind"] == "closed" || l["kind"] == "timeout") v.push_back(l);
  }
  return v;
}

TEST_F(ServerTest, StartTestStopAnswered) {
  StartServer();
  auto f = Frames(Master(json::array({{{"u", "startdt_act"}},
                                      {{"expect", 1}},
                                      {{"u", "testfr_act"}},
                                      {{"expect", 1}},
                                      {{"u", "stopdt_act"}},
                                      {{"expect", 1}}})));
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0]["hex"], "68040b000000");
  EXPECT_EQ(f[1]["hex"], "680483000000");
  EXPECT_EQ(f[2]["hex"], "680423000000");
  EXPECT_TRUE(WaitFor([&] { return app_.lost == 1; }));
  EXPECT_EQ(app_.opened, 1);
}

// Every system type with a right and a wrong cause, common address 0 and a
// non-zero object address; refusals; units the codec does not know (the
// time-tagged commands among them) and malformed units, after which the
// connection still answers.
TEST_F(ServerTest, DispatchTable) {
  StartServer();
  struct Case {
    json unit;         // {"i": ...} or {"asdu": hex}
    int type = 0;      // expected reply type (0: none)
    int cot = 0;
  };
  const json cp56 = {{"information_object_address", 0}, {"sec_milli", 1000}, {"minutes", 30}, {"hours", 10},
                     {"day_of_month", 10}, {"month", 3}, {"year", 24}};
  auto I = [](int type, int cot, int ca, const char* io, json fields) {
    return json{{"i", {{"type", type}, {"cot", cot}, {"ca", ca}, {"io", io}, {"fields", fields}}}};
  };
  json cs1 = cp56;
  cs1["information_object_address"] = 1;
  auto with = [](json base, const json& more) {
    base.update(more);
    return base;
  };
  const std::vector<Case> cases = {
      {I(100, 6, 1, "C_IC_NA_1", {{"information_object_address", 0}, {"qoi", 20}}), 100, 7},
      {I(100, 7, 1, "C_IC_NA_1", {{"information_object_address", 0}, {"qoi", 20}}), 100, 45},
      {I(100, 6, 0, "C_IC_NA_1", {{"information_object_address", 0}, {"qoi", 20}}), 100, 46},
      {I(100, 6, 1, "C_IC_NA_1", {{"information_object_address", 5}, {"qoi", 20}}), 100, 47},
      {I(101, 6, 1, "C_CI_NA_1", {{"information_object_address", 0}, {"rqt", 5}}), 101, 7},
      {I(101, 8, 1, "C_CI_NA_1", {{"information_object_address", 0}, {"rqt", 5}}), 101, 45},
      {I(102, 5, 1, "C_RD_NA_1", {{"information_object_address", 16}}), 102, 7},
      {I(102, 6, 1, "C_RD_NA_1", {{"information_object_address", 16}}), 102, 45},
      {I(102, 5, 0, "C_RD_NA_1", {{"information_object_address", 16}}), 102, 46},
      {I(103, 6, 1, "C_CS_NA_1", cp56), 103, 7},
      {I(103, 3, 1, "C_CS_NA_1", cp56), 103, 45},
      {I(103, 6, 1, "C_CS_NA_1", cs1), 103, 47},
      {I(104, 6, 1, "C_TS_NA_1", {{"information_object_address", 0}}), 104, 7},
      {I(104, 10, 1, "C_TS_NA_1", {{"information_object_address", 0}}), 104, 45},
      {I(104, 6, 0, "C_TS_NA_1", {{"information_object_address", 0}}), 104, 46},
      {I(104, 6, 1, "C_TS_NA_1", {{"information_object_address", 7}}), 104, 47},
      {I(105, 6, 1, "C_RP_NA_1", {{"information_object_address", 0}, {"qrp", 1}}), 105, 7},
      {I(105, 7, 1, "C_RP_NA_1", {{"information_object_address", 0}, {"qrp", 1}}), 105, 45},
      {I(105, 6, 1, "C_RP_NA_1", {{"information_object_address", 2}, {"qrp", 1}}), 105, 47},
      {I(106, 3, 1, "C_CD_NA_1", {{"information_object_address", 0}, {"sec_milli", 100}}), 106, 7},
      {I(106, 5, 1, "C_CD_NA_1", {{"information_object_address", 0}, {"sec_milli", 100}}), 106, 45},
      {I(106, 6, 1, "C_CD_NA_1", {{"information_object_address", 3}, {"sec_milli", 100}}), 106, 47},
      {I(45, 6, 1, "C_SC_NA_1", {{"information_object_address", 1}, {"scs", 1}}), 45, 7},
      {I(46, 6, 1, "C_DC_NA_1", {{"information_object_address", 1}, {"dcs", 1}}), 46, 44},
      // types the codec does not know: one negative mirror with cause 44 each
      {I(58, 6, 1, "C_SC_TA_1", with(cs1, {{"scs", 1}})), 58, 44},
      {I(59, 6, 1, "C_DC_TA_1", with(cs1, {{"dcs", 2}})), 59, 44},
      {I(60, 6, 1, "C_RC_TA_1", with(cs1, {{"rcs", 1}})), 60, 44},
      {I(61, 6, 1, "C_SE_TA_1", with(cs1, {{"normed_value", 16384}})), 61, 44},
      {I(62, 6, 1, "C_SE_TB_1", with(cs1, {{"scaled_value", 100}})), 62, 44},
      {I(63, 6, 1, "C_SE_TC_1", with(cs1, {{"scaled_value", 3.25}})), 63, 44},
      {I(64, 6, 1, "C_BO_TA_1", with(cs1, {{"bsi", 5}})), 64, 44},
      {I(107, 6, 1, "C_TS_TA_1", with(cp56, {{"tsc", 7}})), 107, 44},
      {{{"asdu", "C80106000100000000"}}, 200, 44},  // unassigned
      {{{"asdu", "640006000100000000014"}}, 0, 0},  // number 0 (odd hex: see below)
      {{{"asdu", "640106000100000000"}}, 0, 0},     // area short
      {{{"asdu", ""}}, 0, 0},                       // empty unit
  };
  json steps = json::array({{{"u", "startdt_act"}}, {{"expect", 1}}});
  std::vector<std::pair<int, int>> want;
  for (Case c : cases) {
    if (c.unit.contains("asdu") && c.unit["asdu"].get<std::string>().size() % 2) {
      c.unit["asdu"] = "64000600010000000014";
    }
    steps.push_back(c.unit);
    if (c.type) {
      steps.push_back({{"expect", 1}});
      want.emplace_back(c.type, c.cot);
    } else {
      // no reply, and the connection still answers
      steps.push_back({{"quiet", 0.2}});
      steps.push_back({{"u", "testfr_act"}});
      steps.push_back({{"expect", 1}});
      want.emplace_back(-1, 0x80);
    }
    steps.push_back({{"s", nullptr}});
  }
  // surplus bytes behind the object are carried back in the mirror
  steps.push_back(json{{"i", {{"type", 100}, {"cot", 6}, {"ca", 1}, {"io", "C_IC_NA_1"},
                               {"fields", {{"information_object_address", 0}, {"qoi", 20}}}, {"tail", "ffff"}}}});
  steps.push_back({{"expect", 1}});
  want.emplace_back(100, 7);
  ::testing::internal::CaptureStdout();
  auto f = Frames(Master(steps));
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(f.size(), want.size() + 1) << json(f).dump();
  for (std::size_t i = 0; i < want.size(); ++i) {
    const json& g = f[i + 1];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + g.dump());
    if (want[i].first < 0) {
      EXPECT_EQ(g["kind"], "U");
      EXPECT_EQ(g["fn"], want[i].second);
    } else {
      ASSERT_EQ(g["kind"], "I");
      EXPECT_EQ(g["type"], want[i].first);
      EXPECT_EQ(g["cot"], want[i].second);
      // refusals (44 to 47) are negative, confirmations positive
      EXPECT_EQ(g["neg"], want[i].second >= 44 && want[i].second <= 47);
      EXPECT_EQ(g["decoded"]["type_id"], want[i].first);  // scapy reads it back
    }
  }
  EXPECT_THAT(log, ::testing::HasSubstr("asdu UnmarshalBinary failed,asdu: type identification unknown"));
  EXPECT_THAT(log, ::testing::HasSubstr("asdu UnmarshalBinary failed,EOF"));
}

// tshark as an independent decoder of what the server sends.
TEST_F(ServerTest, TsharkDecodesWhatTheServerSends) {
  StartServer();
  const std::string dir = ::testing::TempDir() + "cs104_tshark_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string pcap = dir + "/f.pcap", tlog = dir + "/tshark.log";
  testsupport::Process tshark;
  ASSERT_TRUE(tshark.Start({"tshark", "-i", "lo", "-f", "tcp port " + std::to_string(port_), "-w", pcap}, tlog));
  bool capturing = false;
  for (int i = 0; i < 100 && !capturing; ++i) {
    std::this_thread::sleep_for(100ms);
    std::ifstream in(tlog);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    capturing = text.find("Capturing on") != std::string::npos;
    if (!tshark.Running()) break;
  }
  if (!capturing) GTEST_SKIP() << "tshark cannot capture on lo here";
  auto io = [](int type, int cot, int ca, const char* cls, json fields) {
    return json{{"i", {{"type", type}, {"cot", cot}, {"ca", ca}, {"io", cls}, {"fields", fields}}}};
  };
  Master(json::array({{{"u", "startdt_act"}},
                      {{"expect", 1}},
                      io(100, 6, 1, "C_IC_NA_1", {{"information_object_address", 0}, {"qoi", 20}}),
                      {{"expect", 1}},
                      io(104, 6, 1, "C_TS_NA_1", {{"information_object_address", 0}}),
                      {{"expect", 1}},
                      io(45, 6, 3, "C_SC_NA_1", {{"information_object_address", 4097}, {"scs", 1}}),
                      {{"expect", 1}},
                      io(100, 6, 0, "C_IC_NA_1", {{"information_object_address", 0}, {"qoi", 20}}),
                      {{"expect", 1}},
                      io(102, 5, 7, "C_RD_NA_1", {{"information_object_address", 16}}),
                      {{"expect", 1}},
                      io(58, 6, 1, "C_SC_TA_1",
                         {{"information_object_address", 5}, {"scs", 1}, {"minutes", 30}, {"hours", 10},
                          {"day_of_month", 10}, {"month", 3}, {"year", 24}}),
                      {{"expect", 1}},
                      {{"s", nullptr}},
                      {{"u", "testfr_act"}},
                      {{"expect", 1}}}));
  std::this_thread::sleep_for(1s);
  tshark.Stop();
  std::string out;
  ASSERT_EQ(testsupport::TsharkFromServer(pcap, port_, "(_ws.malformed || _ws.expert.severity==error)", {}, &out), 0);
  EXPECT_EQ(out, "");
  ASSERT_EQ(testsupport::TsharkFromServer(
                pcap, port_, "iec60870_asdu",
                {"-T", "fields", "-E", "separator=,", "-e", "iec60870_asdu.typeid", "-e", "iec60870_asdu.causetx", "-e",
                 "iec60870_asdu.addr", "-e", "iec60870_asdu.ioa", "-e", "iec60870_asdu.nega"},
                &out),
            0);
  EXPECT_EQ(out, "100,7,1,0,0\n104,7,1,0,0\n45,7,3,4097,0\n100,46,0,0,1\n102,7,7,16,0\n58,44,1,5,1\n");
  std::filesystem::remove_all(dir);
}

TEST_F(ServerTest, DeadMasterEndedByTimers) {
  Config cfg{};
  cfg.IdleTimeout3 = 1s;
  cfg.SendUnAckTimeout1 = 2s;
  StartServer(cfg);
  ::testing::internal::CaptureStdout();
  // a master that stops answering: TESTFR at t3, the end t1 later
  auto f = Frames(Master(json::array({{{"u", "startdt_act"}}, {{"expect", 1}}, {{"wait_close", 10}}})));
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[1]["fn"], 0x40);
  ASSERT_EQ(f[2]["kind"], "closed");
  EXPECT_GE(f[2]["after"].get<double>(), 2.5);
  EXPECT_LE(f[2]["after"].get<double>(), 6.0);
  EXPECT_THAT(log, ::testing::HasSubstr("test frame alive confirm timeout t₁"));
  // one that answers stays
  f = Frames(Master(json::array({{{"options", {{"autotest", true}}}}, {{"quiet", 4.5}}})));
  for (const json& l : f) EXPECT_NE(l["kind"], "closed");
  EXPECT_GE(f.size(), 3u);  // TESTFR acts about every second
}

TEST_F(ServerTest, ReadEndsAreLogged) {
  StartServer();
  ::testing::internal::CaptureStdout();
  { Client c(port_); }
  ASSERT_TRUE(WaitFor([&] { return app_.lost == 1; }));
  {
    Client c(port_);
    c.Send(H("68 04 07"));
  }
  ASSERT_TRUE(WaitFor([&] { return app_.lost == 2; }));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, ::testing::HasSubstr("remote connect closed, EOF"));
  EXPECT_THAT(log, ::testing::HasSubstr("receive failed, unexpected EOF"));
  EXPECT_EQ(app_.opened, 2);
}

TEST_F(ServerTest, SendNeverBlocks) {
  StartServer();  // k = 12: room for 192 units
  Client c(port_);
  ASSERT_TRUE(WaitFor([&] { return app_.opened == 1; }));
  std::shared_ptr<SrvSession> s = app_.sessions[0];
  asdu::ASDU a(s->Params(), asdu::Identifier{asdu::M_SP_NA_1, {1, false}, {false, false, asdu::Spontaneous}, 0, 1});
  a.AppendBytes({1, 0, 0, 1});
  for (int i = 0; i < 192; ++i) ASSERT_FALSE(s->Send(a)) << i;  // queued: no STARTDT yet
  EXPECT_EQ(s->Send(a), ErrBufferFulled);
  EXPECT_EQ(s->Send(a).message(), "buffer is full");
  c.Send(H("68 04 07 00 00 00"));
  EXPECT_EQ(Hex(c.Frame()), "68 04 0B 00 00 00");
  // the window: 12 leave, the rest after the acknowledgement
  for (int i = 0; i < 12; ++i) {
    Bytes f = c.Frame();
    ASSERT_EQ(f.size(), 16u);
    EXPECT_EQ(f[2], (i << 1) & 0xFF);
  }
  EXPECT_TRUE(c.Frame(300ms).empty());
  c.Send(H("68 04 01 00 18 00"));  // N(R) 12
  EXPECT_EQ(c.Frame().size(), 16u);
  c.Reset();
  ASSERT_TRUE(WaitFor([&] { return app_.lost == 1; }));
  EXPECT_EQ(s->Send(a), ErrUseClosedConnection);
  EXPECT_EQ(s->Send(a).message(), "use of closed connection");
}

TEST_F(ServerTest, SlowHandlerHoldsOnlyItsConnection) {
  StartServer();
  Client slow(port_), quick(port_);
  slow.Send(H("68 04 07 00 00 00"));
  EXPECT_EQ(slow.Frame().size(), 6u);
  // a single command at common address 2 blocks in the application
  slow.Send(H("68 0E 00 00 00 00 2D 01 06 00 02 00 01 00 00 01"));
  ASSERT_TRUE(WaitFor([&] { return app_.blocked == 1; }));
  slow.Send(H("68 04 43 00 00 00"));
  EXPECT_EQ(Hex(slow.Frame()), "68 04 83 00 00 00");  // the link still answers
  const auto t0 = std::chrono::steady_clock::now();
  quick.Send(H("68 04 07 00 00 00"));
  EXPECT_EQ(quick.Frame().size(), 6u);
  quick.Send(H("68 0E 00 00 00 00 2D 01 06 00 01 00 01 00 00 01"));
  Bytes r = quick.Frame();
  ASSERT_EQ(r.size(), 16u);
  EXPECT_EQ(r[8], 7);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  {
    std::lock_guard lk(app_.mu);
    app_.release = true;
    app_.cv.notify_all();
  }
  EXPECT_EQ(slow.Frame().size(), 6u);  // the blocked command's S-frame after release
}

TEST_F(ServerTest, CloseWhileHandlersBlockAndChurn) {
  StartServer();
  const int fds0 = CountEntries("/proc/self/fd");
  // 50 masters connecting and resetting
  for (int i = 0; i < 50; ++i) {
    Client c(port_);
    c.Send(H("68 04 07 00 00 00"));
    if (i % 2) c.Frame();
    c.Reset();
  }
  ASSERT_TRUE(WaitFor([&] { return app_.lost == 50; }, 20s));
  EXPECT_EQ(app_.opened, 50);
  for (int i = 0; i < 50 && server_->Sessions(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->Sessions(), 0u);
  {
    std::lock_guard lk(app_.mu);
    app_.sessions.clear();
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds0);
  // two connections with their handlers blocked; Close returns once both ended
  Client a(port_), b(port_);
  for (Client* c : {&a, &b}) {
    c->Send(H("68 04 07 00 00 00"));
    EXPECT_EQ(c->Frame().size(), 6u);
    c->Send(H("68 0E 00 00 00 00 2D 01 06 00 02 00 01 00 00 01"));
  }
  ASSERT_TRUE(WaitFor([&] { return app_.blocked == 2; }));
  EXPECT_FALSE(server_->Close());
  EXPECT_EQ(app_.blocked, 0);
  EXPECT_EQ(app_.lost, 52);
  EXPECT_EQ(server_->Sessions(), 0u);
  a.Close();
  b.Close();
  // the loop thread of this test, nothing per connection
  EXPECT_EQ(CountEntries("/proc/self/task"), threads0_ + 1);
}

// The process out of descriptors: accepts fail while it lasts (one ERROR for
// the run), the master connected before is served all along, and once
// descriptors are free the waiting connections and a new master are served.
TEST_F(ServerTest, AcceptFailuresPassWithoutDroppingSessions) {
  StartServer();
  Client before(port_);
  before.Send(H("68 04 07 00 00 00"));
  ASSERT_EQ(Hex(before.Frame()), "68 04 0B 00 00 00");
  ASSERT_TRUE(WaitFor([&] { return app_.opened == 1; }));

  // Sockets made now connect once the table is full.
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<Client>(Client::Adopt{}, ::socket(AF_INET, SOCK_STREAM, 0)));
    ASSERT_GE(waiting.back()->fd, 0);
  }
  const int devNull = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(devNull, 0);
  ::testing::internal::CaptureStdout();  // its file is opened before the table fills

  // A low limit above the descriptors open now, filled up.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, highest + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(devNull)) >= 0;) filler.push_back(fd);
  const int fillErrno = errno;
  auto release = [&] {
    for (int fd : filler) ::close(fd);
    filler.clear();
    ::close(devNull);
    ::setrlimit(RLIMIT_NOFILE, &old);
  };
  EXPECT_EQ(fillErrno, EMFILE);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& c : waiting) EXPECT_EQ(::connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Several failed accepts (100, 200, 400 ms apart); the master before is
  // served meanwhile.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(250ms);
    before.Send(H("68 04 43 00 00 00"));
    EXPECT_EQ(Hex(before.Frame()), "68 04 83 00 00 00");
  }
  EXPECT_EQ(server_->Sessions(), 1u);
  release();

  // Taken within the longest pause.
  EXPECT_TRUE(WaitFor([&] { return app_.opened == 4; }, 3s)) << app_.opened;
  for (auto& c : waiting) {
    c->Send(H("68 04 07 00 00 00"));
    EXPECT_EQ(Hex(c->Frame()), "68 04 0B 00 00 00");
  }
  const std::string log = ::testing::internal::GetCapturedStdout();
  auto f = Frames(Master(json::array({{{"u", "startdt_act"}},
                                      {{"expect", 1}},
                                      {{"i", {{"type", 100}, {"cot", 6}, {"ca", 1}, {"io", "C_IC_NA_1"},
                                              {"fields", {{"information_object_address", 0}, {"qoi", 20}}}}}},
                                      {{"expect", 1}}})));
  ASSERT_EQ(f.size(), 2u) << json(f).dump();
  EXPECT_EQ(f[1]["type"], 100);
  EXPECT_EQ(f[1]["cot"], 7);
  before.Send(H("68 04 43 00 00 00"));
  EXPECT_EQ(Hex(before.Frame()), "68 04 83 00 00 00");
  waiting.clear();
  // the three waiting ones and the new master; a session leaves the table
  // just after its loss is reported
  EXPECT_TRUE(WaitFor([&] { return app_.lost == 4 && server_->Sessions() == 1u; }))
      << app_.lost << " lost, " << server_->Sessions() << " sessions";

  std::size_t errors = 0;
  for (std::size_t at = 0; (at = log.find("server run failed, Too many open files", at)) != std::string::npos; ++at) {
    ++errors;
  }
  EXPECT_EQ(errors, 1u) << log;
  EXPECT_THAT(log, ::testing::HasSubstr("server accepts connections again"));
}

// Past the limit of masters, a connection is closed at once, before a frame
// is read: the masters held are served on, and a new master is served once
// they have gone.
TEST_F(ServerTest, ConnectionsPastTheLimitAreClosedAtOnce) {
  StartServer();
  server_->SetMaxConnections(3);
  Client first(port_);
  first.Send(H("68 04 07 00 00 00"));
  ASSERT_EQ(Hex(first.Frame()), "68 04 0B 00 00 00");
  Client held1(port_), held2(port_);  // silent
  ASSERT_TRUE(WaitFor([&] { return app_.opened == 3; }));

  ::testing::internal::CaptureStdout();
  std::vector<std::unique_ptr<Client>> refused;
  for (int i = 0; i < 20; ++i) {
    refused.push_back(std::make_unique<Client>(port_));
    refused.back()->Send(H("68 04 07 00 00 00"));
  }
  for (auto& c : refused) {
    std::uint8_t b = 0;
    // closed without an answer: the read ends at once (EOF or a reset)
    EXPECT_FALSE(c->ReadN(&b, 1, testsupport::Scaled(2000ms)));
    pollfd pf{c->fd, POLLIN, 0};
    EXPECT_EQ(::poll(&pf, 1, 0), 1) << "still open";
  }
  // the last of the burst are told a second after its first line
  std::this_thread::sleep_for(testsupport::Scaled(1500ms));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(server_->Sessions(), 3u);
  EXPECT_EQ(app_.opened, 3);
  EXPECT_THAT(log, ::testing::HasSubstr("connection from 127.0.0.1:"));
  EXPECT_THAT(log, ::testing::HasSubstr(" refused: 3 masters are connected, the most served at once"));
  // a line a second, each counting those left out before it, and the last
  // ones of the burst in a line of their own: every refusal told
  std::size_t lines = 0, told = 0;
  std::istringstream in(log);
  const std::regex more(R"(\((\d+) more not logged\))"), tail(R"(\] (\d+) more connections refused)");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (l.find(" refused: 3 masters are connected") != std::string::npos) {
      ++lines;
      ++told;
      if (std::regex_search(l, m, more)) told += std::stoul(m[1]);
    } else if (std::regex_search(l, m, tail)) {
      ++lines;
      told += std::stoul(m[1]);
    }
  }
  EXPECT_LE(lines, 4u) << log;
  EXPECT_EQ(told, 20u) << log;

  first.Send(H("68 04 43 00 00 00"));
  EXPECT_EQ(Hex(first.Frame()), "68 04 83 00 00 00");
  held1.Reset();
  held2.Reset();
  ASSERT_TRUE(WaitFor([&] { return app_.lost == 2; }));
  ASSERT_TRUE(testsupport::WaitFor([&] { return server_->Sessions() == 1u; }));
  Client next(port_);
  next.Send(H("68 04 07 00 00 00"));
  EXPECT_EQ(Hex(next.Frame()), "68 04 0B 00 00 00");
  EXPECT_TRUE(WaitFor([&] { return app_.opened == 4; }));  // the open callback runs beside the link
}

TEST_F(ServerTest, BindFailureIsReturned) {
  StartServer();
  Server other(&app_, ioc_);
  ::testing::internal::CaptureStdout();
  const std::error_code err = other.Listen("127.0.0.1:" + std::to_string(port_));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err);
  EXPECT_THAT(log, ::testing::HasSubstr("server run failed, listen tcp 127.0.0.1:"));
  EXPECT_FALSE(other.Close());
}

}  // namespace
}  // namespace right::outputs::iec104service::cs104
