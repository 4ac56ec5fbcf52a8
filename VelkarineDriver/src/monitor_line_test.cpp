// The library loaded as the gateway loads it, monitoring pseudo-terminals
// that the tests feed at the pace of a real line.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VelkarineDriver/src/line_support.h"

namespace {

using namespace velkarine::linetest;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kLib = std::string(GW_APP_DIR) + "/lib/libVelkarineDriver.so";

json Tag(const std::string& id, const std::string& type, int addr, const std::string& fn = "4X") {
  return {{"id", id}, {"dataType", type}, {"address", std::to_string(addr)}, {"function", fn},
          {"sort", "Big-endian"}, {"rate", 1}};
}

// One channel on port "comT" (pointed at the pty), slave 1, base address 1.
std::string Task(const Pty& pty, int windowMs, const json& tags, int baud = 9600, int silenceMs = 60000) {
  setenv("GW_PORT_comT", pty.SlavePath().c_str(), 1);
  json ch = {{"channel", "line"},
             {"retryCount", 0},
             {"pollInterval", 0},
             {"comInterval", 0},
             {"advance", {{"tagErrorTimeOut", silenceMs}}},
             {"config",
              {{"com", "comT"}, {"baudRate", baud}, {"dataBit", 8}, {"parity", "None"}, {"stopBit", 1},
               {"timeout", windowMs}}},
             {"devices", json::array({{{"device", "dev"},
                                       {"slaveID", "1"},
                                       {"advance", {{"baseAddr", 1}}},
                                       {"tags", tags}}})}};
  return json::array({ch}).dump();
}

// Standard output sent to a private file, readable while the test runs.
class StdoutFile {
 public:
  StdoutFile() {
    char tmpl[] = "/tmp/velkarine-out-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    fflush(stdout);
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  ~StdoutFile() {
    fflush(stdout);
    dup2(saved_, 1);
    // gtest reports to standard output as well: show what was caught.
    if (testing::Test::HasFailure()) fputs(Text().c_str(), stdout);
    close(saved_);
    close(fd_);
    unlink(path_.c_str());
  }
  std::string Text() const {
    fflush(stdout);
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  size_t Count(const std::string& s) const {
    std::string t = Text();
    size_t n = 0;
    for (size_t p = 0; (p = t.find(s, p)) != std::string::npos; p += s.size()) ++n;
    return n;
  }
  bool WaitFor(const std::string& s, std::chrono::milliseconds timeout = 20s) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(s) > 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_;
};

class MonitorLineTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("LOG_DISCOLOR", "1", 1);
    Sink::Get().Clear();
    lib_ = std::make_unique<Library>(kLib);
  }
  void TearDown() override {
    lib_->Stop();
    lib_.reset();
  }
  // Starts the task and waits for the initial bad report of every tag, so
  // the port is open and raw before anything is written.
  void StartAndWaitReady(const std::string& task, size_t tags) {
    lib_->Start(task);
    ASSERT_TRUE(Sink::Get().WaitFor([&](const std::vector<Record>& rs) { return rs.size() >= tags; }))
        << "no initial report";
    for (const auto& r : Sink::Get().Snapshot()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.val, "");
    }
  }
  static bool WaitGood(const std::vector<std::pair<std::string, std::string>>& want,
                       std::chrono::milliseconds timeout = 20s) {
    return Sink::Get().WaitFor(
        [&](const std::vector<Record>& rs) {
          for (const auto& [id, val] : want)
            if (Sink::Count(rs, id, 0xC0, val) == 0) return false;
          return true;
        },
        timeout);
  }
  // Runs a paced exchange until the wanted records arrive. A writer stalled
  // by a loaded machine for longer than a read window makes a silent gap in
  // the middle of a frame, which ends the frame; trying again keeps the tests
  // about framing rather than about scheduling.
  static bool Exchange(const std::function<void()>& send,
                       const std::vector<std::pair<std::string, std::string>>& want) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      send();
      if (WaitGood(want, 4s)) return true;
    }
    return false;
  }
  std::unique_ptr<Library> lib_;
};

TEST_F(MonitorLineTest, RequestThenReplyInSeparateWindows) {
  Pty pty;
  StartAndWaitReady(Task(pty, 50, json::array({Tag("t1", "uint16", 1), Tag("t2", "uint16", 2)})), 2);
  PacedWriter w(pty.Master(), 9600);
  EXPECT_TRUE(Exchange(
      [&] {
        w.Write(ReadRequest(1, 3, 0, 2));
        std::this_thread::sleep_for(150ms);  // the reply comes windows later
        w.Write(RegisterReply(1, 3, {10, 20}));
      },
      {{"t1", "10"}, {"t2", "20"}}));
}

TEST_F(MonitorLineTest, RequestAndReplyInOneWindow) {
  Pty pty;
  StartAndWaitReady(Task(pty, 400, json::array({Tag("t1", "uint16", 1), Tag("t2", "uint16", 2)})), 2);
  Bytes both = Concat({ReadRequest(1, 3, 0, 2), RegisterReply(1, 3, {10, 20})});
  ASSERT_EQ(write(pty.Master(), both.data(), both.size()), ssize_t(both.size()));
  EXPECT_TRUE(WaitGood({{"t1", "10"}, {"t2", "20"}}));
  // The same pair again, paced and back to back with a second pair.
  Sink::Get().Clear();
  PacedWriter w(pty.Master(), 9600);
  w.Write(Concat({ReadRequest(1, 3, 0, 2), RegisterReply(1, 3, {11, 21}), ReadRequest(1, 3, 1, 1),
                  RegisterReply(1, 3, {22})}));
  EXPECT_TRUE(WaitGood({{"t1", "11"}, {"t2", "21"}, {"t2", "22"}}));
}

TEST_F(MonitorLineTest, ReplyLongerThanAWindowIsCompletedFromTheNextWindows) {
  Pty pty;
  json tags = json::array({Tag("first", "uint16", 1), Tag("last", "uint16", 60), Tag("pair", "uint32", 59)});
  StartAndWaitReady(Task(pty, 30, tags), 3);
  std::vector<uint16_t> regs(60);
  for (int i = 0; i < 60; ++i) regs[i] = uint16_t(100 + i);
  PacedWriter w(pty.Master(), 9600);  // 125 bytes: about 130 ms on the line
  EXPECT_TRUE(Exchange(
      [&] {
        w.Write(ReadRequest(1, 3, 0, 60));
        w.Gap(4);
        w.Write(RegisterReply(1, 3, regs));
      },
      {{"first", "100"}, {"last", "159"}, {"pair", std::to_string((158u << 16) | 159u)}}));
}

TEST_F(MonitorLineTest, ByteCountMismatchIsNotDecodedAndTheLineRecovers) {
  Pty pty;
  StartAndWaitReady(Task(pty, 50, json::array({Tag("t1", "uint16", 1), Tag("t2", "uint16", 2)})), 2);
  PacedWriter w(pty.Master(), 9600);
  // Byte count 3 for two registers, with a valid CRC, then the same with a
  // byte count that claims more than is sent.
  w.Write(ReadRequest(1, 3, 0, 2));
  w.Gap(4);
  w.Write(WithCrc({1, 3, 3, 0x0A, 0x0B, 0x0C}));
  std::this_thread::sleep_for(120ms);
  w.Write(ReadRequest(1, 3, 0, 2));
  w.Gap(4);
  w.Write(WithCrc({1, 3, 4, 0x0A, 0x0B}));
  std::this_thread::sleep_for(120ms);
  ASSERT_TRUE(Exchange(
      [&] {
        w.Write(ReadRequest(1, 3, 0, 2));
        w.Gap(4);
        w.Write(RegisterReply(1, 3, {7, 8}));
      },
      {{"t1", "7"}, {"t2", "8"}}));
  for (const auto& r : Sink::Get().Snapshot()) {
    if (r.status == 0xC0) {
      EXPECT_TRUE(r.val == "7" || r.val == "8") << r.id << "=" << r.val;
    }
  }
}

TEST_F(MonitorLineTest, WriteMultipleRequestsAreDecoded) {
  Pty pty;
  StartAndWaitReady(Task(pty, 50, json::array({Tag("h1", "uint16", 1), Tag("h2", "uint16", 2)})), 2);
  PacedWriter w(pty.Master(), 9600);
  EXPECT_TRUE(Exchange(
      [&] {
        w.Write(WriteMultiple(1, 0, {5, 6}));
        w.Gap(4);
        w.Write(WithCrc({1, 0x10, 0, 0, 0, 2}));  // the slave's echo
      },
      {{"h1", "5"}, {"h2", "6"}}));
}

TEST_F(MonitorLineTest, MidFrameStartAndBackToBackPollsAreAllDecoded) {
  Pty pty;
  StartAndWaitReady(Task(pty, 250, json::array({Tag("t1", "uint16", 1), Tag("t60", "uint16", 60)})), 2);
  PacedWriter w(pty.Master(), 115200);
  std::vector<uint16_t> regs(60, 0);
  Bytes tail = RegisterReply(1, 3, regs);
  w.Write(Bytes(tail.begin() + 40, tail.end()));  // the monitor joins the line mid-reply
  for (int poll = 1; poll <= 20; ++poll) {
    regs.assign(60, uint16_t(poll));
    w.Gap(4);
    w.Write(ReadRequest(1, 3, 0, 60));
    w.Gap(4);
    w.Write(RegisterReply(1, 3, regs));
  }
  std::vector<std::pair<std::string, std::string>> want;
  for (int poll = 1; poll <= 20; ++poll) {
    want.push_back({"t1", std::to_string(poll)});
    want.push_back({"t60", std::to_string(poll)});
  }
  EXPECT_TRUE(WaitGood(want));
}

TEST_F(MonitorLineTest, SilentTagsAreReportedBadEveryPeriod) {
  Pty pty;
  StartAndWaitReady(Task(pty, 50, json::array({Tag("quiet", "uint16", 7)}), 9600, 300), 1);
  // Initial report, then at least two more, each with an empty value.
  EXPECT_TRUE(Sink::Get().WaitFor([](const std::vector<Record>& rs) { return Sink::Count(rs, "quiet", 0, "") >= 3; }));
}

TEST_F(MonitorLineTest, TenEmptyWindowsAfterARequestLogNoReplyOnce) {
  Pty pty;
  StdoutFile out;
  StartAndWaitReady(Task(pty, 20, json::array({Tag("t1", "uint16", 1)})), 1);
  Bytes req = ReadRequest(1, 3, 0, 1);  // in one piece: a stalled writer must not split it
  ASSERT_EQ(write(pty.Master(), req.data(), req.size()), ssize_t(req.size()));
  ASSERT_TRUE(out.WaitFor("not recv modbus reply code!"));
  EXPECT_TRUE(out.WaitFor(":ModbusREQ-Rx:01 03 00 00 00 01 84 0A "));
  std::this_thread::sleep_for(400ms);  // twenty more empty windows
  EXPECT_EQ(out.Count("not recv modbus reply code!"), 1u);
  EXPECT_EQ(out.Count(" ERROR velkarineDriver:"), 1u) << out.Text();
}

TEST_F(MonitorLineTest, StopEndsLongWindowsAndAllowsARestart) {
  Pty pty;
  StartAndWaitReady(Task(pty, 60000, json::array({Tag("t1", "uint16", 1)}), 9600, 600000), 1);
  auto t0 = std::chrono::steady_clock::now();
  lib_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // not the 60 s window
  Sink::Get().Clear();
  StartAndWaitReady(Task(pty, 50, json::array({Tag("t1", "uint16", 1)})), 1);
  PacedWriter w(pty.Master(), 9600);
  w.Write(Concat({ReadRequest(1, 3, 0, 1), RegisterReply(1, 3, {42})}));
  EXPECT_TRUE(WaitGood({{"t1", "42"}}));
}

TEST_F(MonitorLineTest, PortThatCannotOpenReportsNothing) {
  StdoutFile out;
  setenv("GW_PORT_comT", "/dev/nonexistent9", 1);
  json ch = json::parse(R"([{"channel":"x","retryCount":0,"pollInterval":0,"comInterval":0,
      "config":{"com":"comT","baudRate":9600,"dataBit":8,"parity":"N","stopBit":1,"timeout":50},
      "devices":[{"device":"d","slaveID":"1","tags":[{"id":"a","dataType":"uint16","address":"1",
      "function":"4X","sort":"Big-endian","rate":1}]}]}])");
  lib_->Start(ch.dump());
  ASSERT_TRUE(out.WaitFor("serial port open fail!"));
  EXPECT_EQ(out.Count("SERIAL_PORT_ERROR_OPEN_FAILED /dev/nonexistent9"), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Sink::Get().Snapshot().empty());
}

// A libmodbus master and slave talk over a pty pair; a relay copies both
// directions to the pty the monitor reads.
TEST_F(MonitorLineTest, RealModbusTrafficThroughARelay) {
  Pty masterSide, slaveSide, tap;
  json tags = json::array({Tag("hr1", "uint16", 1), Tag("hr10", "int16", 10), Tag("f", "float", 3),
                           Tag("ir5", "uint16", 5, "3X"), Tag("coil3", "bool", 3, "0X")});
  StartAndWaitReady(Task(tap, 20, tags), 5);

  std::atomic<bool> done{false};
  std::thread relay([&] {
    auto copy = [&](int from, int to) {
      uint8_t buf[512];
      ssize_t n = read(from, buf, sizeof buf);
      if (n > 0) {
        (void)!write(to, buf, n);
        (void)!write(tap.Master(), buf, n);
      }
    };
    while (!done) {
      pollfd p[2] = {{masterSide.Master(), POLLIN, 0}, {slaveSide.Master(), POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) copy(masterSide.Master(), slaveSide.Master());
      if (p[1].revents & POLLIN) copy(slaveSide.Master(), masterSide.Master());
    }
  });

  modbus_mapping_t* map = modbus_mapping_new(16, 0, 16, 16);
  map->tab_registers[0] = 1234;
  map->tab_registers[9] = uint16_t(-5);
  map->tab_registers[2] = 0x4120;  // 10.0f
  map->tab_registers[3] = 0x0000;
  map->tab_input_registers[4] = 77;
  map->tab_bits[2] = 1;
  std::thread slave([&] {
    modbus_t* ctx = modbus_new_rtu(slaveSide.SlavePath().c_str(), 9600, 'N', 8, 1);
    modbus_set_slave(ctx, 1);
    ASSERT_EQ(modbus_connect(ctx), 0);
    modbus_set_indication_timeout(ctx, 0, 100000);
    uint8_t q[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!done) {
      int n = modbus_receive(ctx, q);
      if (n > 0) modbus_reply(ctx, q, n, map);
    }
    modbus_close(ctx);
    modbus_free(ctx);
  });

  modbus_t* m = modbus_new_rtu(masterSide.SlavePath().c_str(), 9600, 'N', 8, 1);
  modbus_set_slave(m, 1);
  ASSERT_EQ(modbus_connect(m), 0);
  modbus_set_response_timeout(m, 2, 0);
  uint16_t regs[16];
  uint8_t bits[8];
  bool ok = false;
  for (int round = 0; round < 20 && !ok; ++round) {
    EXPECT_EQ(modbus_read_registers(m, 0, 10, regs), 10);
    EXPECT_EQ(modbus_read_input_registers(m, 4, 1, regs), 1);
    EXPECT_EQ(modbus_read_bits(m, 0, 8, bits), 8);
    ok = WaitGood({{"hr1", "1234"}, {"hr10", "-5"}, {"f", "10.000000"}, {"ir5", "77"}, {"coil3", "1"}}, 500ms);
  }
  EXPECT_TRUE(ok);
  // A write from the master lands in the holding-register tags too.
  uint16_t w[2] = {4321, 9};
  EXPECT_EQ(modbus_write_registers(m, 0, 2, w), 2);
  EXPECT_TRUE(WaitGood({{"hr1", "4321"}}));
  modbus_close(m);
  modbus_free(m);
  done = true;
  slave.join();
  relay.join();
  modbus_mapping_free(map);
}

}  // namespace
