// The demo set-up end to end: a simulated Modbus RTU line on a pty pair
// (tools/modbus_sim), the gateway on the demo configuration (demo/demo.sql,
// demo/mqtt/) with the monitor library on that line, and a private
// mosquitto. What the user meets: decoded and scaled values with Good
// quality on the RealData topic, the calculated tag following its operands,
// the aggregate never going down, nothing lost across a broker outage, a
// malformed frame that changes nothing, and writes of a User tag through the
// "Write" topic, answered on its result topic; a malformed write request is
// refused by the demo's template, logged, and changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/configdb.h"
#include "tests/support/mosquitto.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr long kStart = 123;  // the simulator's first step
const char* kRealData = "demo/realdata";
const char* kHistory = "demo/history";
const char* kWrite = "demo/write";
const char* kWriteResult = "demo/write/result";
const char* kConnected = "demo/connected";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitUntil(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool NumberIs(const std::string& v, double x) {
  try {
    return std::fabs(std::stod(v) - x) < 1e-9;
  } catch (...) {
    return false;
  }
}

// One tag value of a payload.
struct Reading {
  std::string id, v, q;
};

struct Payload {
  std::string topic;
  int64_t seq = 0;
  int64_t t = 0;
  std::vector<Reading> readings;
};

std::vector<Payload> Parse(const std::vector<testsupport::SubMessage>& msgs) {
  std::vector<Payload> out;
  for (const auto& m : msgs) {
    if (m.topic != kRealData && m.topic != kHistory) continue;
    json j = json::parse(m.payload, nullptr, false);
    if (!j.is_object() || !j.contains("seq")) continue;
    Payload p{m.topic, j["seq"].get<int64_t>(), j["t"].get<int64_t>(), {}};
    for (auto& [id, r] : j["values"].items())
      p.readings.push_back({id, r["v"].get<std::string>(), r["q"].get<std::string>()});
    out.push_back(std::move(p));
  }
  return out;
}

// The value the simulator puts in each demo tag at step n, after the
// gateway's scaling, as a number.
double Expected(const std::string& id, long n) {
  if (id == "meter.u16") return double(n % 1000) * 0.1;  // scaling rule 0.1
  if (id == "meter.i16") return -double(n % 100);
  if (id == "meter.f32") return 20.0 + double(n % 50) * 0.5;
  if (id == "meter.i32le") return 100000.0 + double(n);
  if (id == "meter.u32sw") return 70000.0 + double(n);
  if (id == "meter.x2") return 2.0 * double(n % 1000);                   // the driver's rate 2
  if (id == "calculate.sum") return 20.0 + double(n % 50) * 0.5 + 50.0;  // meter.f32 + user.setpoint
  return NAN;
}

// True when `v` is what the tag holds at some step the simulator has made.
bool Plausible(const std::string& id, const std::string& v, long last_step) {
  double x;
  try {
    x = std::stod(v);
  } catch (...) {
    return false;
  }
  for (long n = kStart; n <= last_step; ++n)
    if (std::fabs(Expected(id, n) - x) < 1e-3) return true;
  return false;
}

const std::vector<std::string> kMeterTags = {"meter.u16",   "meter.i16",   "meter.f32",
                                             "meter.i32le", "meter.u32sw", "meter.x2"};

class AcceptanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = fs::path(tmp_.path()) / "app";
    fs::create_directories(app_ / "lib");
    fs::copy_file(fs::path(GW_APP_DIR) / "gateway", app_ / "gateway");
    for (const char* lib : {"platform.so", "libVelkarineDriver.so"})
      fs::copy_file(fs::path(GW_APP_DIR) / "lib" / lib, app_ / "lib" / lib);
    fs::copy(fs::path(GW_SOURCE_DIR) / "demo" / "mqtt", app_ / "mqtt", fs::copy_options::recursive);

    // The line: a fast poll so that the test sees many replies.
    sim_log_ = fs::path(tmp_.path()) / "sim.log";
    std::string err;
    ASSERT_TRUE(sim_.Start({MODBUS_SIM, "--poll-ms", "250", "--step-ms", "1000", "--start", std::to_string(kStart)},
                           sim_log_.string(), &err))
        << err;
    std::string pty;
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::istringstream in(ReadFile(sim_log_));
          std::string word;
          while (in >> word)
            if (word == "PTY" && (in >> pty)) return true;
          return false;
        },
        20s));

    json link = {{"ip", "127.0.0.1"},
                 {"port", broker_.PlainPort()},
                 {"username", broker_.User()},
                 {"password", broker_.Password()}};
    ASSERT_TRUE(testsupport::BuildConfigDb(
        (app_ / "tervan.db").string(),
        {testsupport::SchemaSQL(), testsupport::SourceFile("demo/demo.sql"),
         "UPDATE right_mqtt_links SET config = json_patch(config, '" + link.dump() + "') WHERE id = 1"},
        &err))
        << err;

    sub_ = std::make_unique<testsupport::MosquittoSub>(
        broker_, std::vector<std::string>{kRealData, kHistory, kWriteResult, kConnected});
    gw_log_ = fs::path(tmp_.path()) / "gateway.log";
    setenv("GW_PORT_com1", pty.c_str(), 1);
    setenv("LOG_DISCOLOR", "1", 1);
    ASSERT_TRUE(testsupport::StartGateway(gw_, app_, gw_log_.string(), &err)) << err;
  }

  // The simulator's latest step.
  long LastStep() const {
    std::istringstream in(ReadFile(sim_log_));
    std::string word;
    long n = kStart;
    while (in >> word)
      if (word == "STEP") in >> n;
    return n;
  }

  std::vector<Payload> Received(const std::vector<std::unique_ptr<testsupport::MosquittoSub>*>& subs = {}) const {
    std::vector<testsupport::SubMessage> all = sub_->Messages();
    for (auto* s : subs)
      if (*s)
        for (auto& m : (*s)->Messages()) all.push_back(m);
    return Parse(all);
  }

  // Every value of `id` received on RealData.
  std::vector<Reading> ValuesOf(const std::string& id) const {
    std::vector<Reading> out;
    for (const auto& p : Received())
      if (p.topic == kRealData)
        for (const auto& r : p.readings)
          if (r.id == id) out.push_back(r);
    return out;
  }

  // True when the latest value of `id` received on RealData is the number x
  // (the gateway shows values with its configured precision).
  bool LatestIs(const std::string& id, double x) const {
    auto vals = ValuesOf(id);
    return !vals.empty() && NumberIs(vals.back().v, x);
  }

  // The answers received on the write result topic, parsed.
  std::vector<json> WriteResults() const {
    std::vector<json> out;
    for (const auto& m : sub_->Messages())
      if (m.topic == kWriteResult) out.push_back(json::parse(m.payload, nullptr, false));
    return out;
  }

  // Writes user.mode's default value until it is answered: the gateway has
  // then subscribed its write topic.
  bool WaitWriteTopic() {
    for (int i = 0; i < 20; ++i) {
      if (!broker_.Publish(kWrite, R"({"seq": "probe", "values": {"user.mode": "1"}})")) return false;
      if (WaitUntil(
              [&] {
                for (const auto& a : WriteResults())
                  if (a.value("seq", "") == "probe") return true;
                return false;
              },
              3s)) {
        return true;
      }
    }
    return false;
  }

  // Every byte the gateway traced from the line, in order ("01 03 ..."): a
  // frame may be split over two read windows' trace lines.
  std::string LineBytes() const {
    std::istringstream in(ReadFile(gw_log_));
    std::string line, bytes;
    while (std::getline(in, line)) {
      const size_t at = line.find("-Rx:");
      if (at == std::string::npos) continue;
      std::istringstream words(line.substr(at + 4));
      std::string w;
      while (words >> w) bytes += (bytes.empty() ? "" : " ") + w;
    }
    return bytes;
  }

  std::string Logs() const { return "gateway:\n" + ReadFile(gw_log_).substr(0, 20000) + "\nbroker:\n" + broker_.Log(); }

  testsupport::TempDir tmp_;
  testsupport::Mosquitto broker_;
  fs::path app_, sim_log_, gw_log_;
  testsupport::Process sim_, gw_;
  std::unique_ptr<testsupport::MosquittoSub> sub_;
};

TEST_F(AcceptanceTest, LineValuesArriveScaledAndGoodAndAMalformedFrameChangesNothing) {
  // Every tag of the line, and the calculated tag, with at least two values.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& id : kMeterTags)
          if (ValuesOf(id).empty()) return false;
        if (ValuesOf("meter.f32.max").empty()) return false;
        std::set<std::string> sums;
        for (const auto& r : ValuesOf("calculate.sum")) sums.insert(r.v);
        return sums.size() >= 2;
      },
      40s))
      << Logs();

  auto check_all = [&](const char* when) {
    const long last = LastStep();
    for (const auto& id : kMeterTags) {
      // The monitor reports every tag Bad once at start, before any reply
      // is seen (that report may reach the link); from the first Good
      // reading on, every reading is Good and decoded.
      auto vals = ValuesOf(id);
      auto first_good = std::find_if(vals.begin(), vals.end(), [](const Reading& r) { return r.q == "Good"; });
      EXPECT_NE(first_good, vals.end()) << when << " " << id;
      for (auto it = first_good; it != vals.end(); ++it) {
        const Reading& r = *it;
        EXPECT_EQ(r.q, "Good") << when << " " << id;
        EXPECT_TRUE(Plausible(id, r.v, last)) << when << " " << id << " = " << r.v;
      }
    }
    // The calculated tag follows its operands (meter.f32 + user.setpoint),
    // once they have values.
    auto sums = ValuesOf("calculate.sum");
    auto first = std::find_if(sums.begin(), sums.end(), [](const Reading& r) { return r.q == "Good"; });
    for (auto it = first; it != sums.end(); ++it) {
      const Reading& r = *it;
      EXPECT_EQ(r.q, "Good") << when;
      EXPECT_TRUE(Plausible("calculate.sum", r.v, last)) << when << " calculate.sum = " << r.v;
    }
    // The aggregate (largest meter.f32 so far) never goes down.
    double top = -1e300;
    for (const auto& r : ValuesOf("meter.f32.max")) {
      EXPECT_EQ(r.q, "Good") << when;
      EXPECT_TRUE(Plausible("meter.f32", r.v, last)) << when << " meter.f32.max = " << r.v;
      EXPECT_GE(std::stod(r.v), top) << when;
      top = std::max(top, std::stod(r.v));
    }
  };
  check_all("before");

  // A malformed frame (reply-shaped, bad CRC, values 0x7FFF) on the line.
  const size_t before = ValuesOf("meter.i32le").size();
  ASSERT_TRUE(sim_.Signal(SIGUSR1));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(sim_log_).find("MALFORMED") != std::string::npos; }, 20s));
  // It shows in the line trace, and the line goes on being decoded.
  EXPECT_TRUE(WaitUntil([&] { return LineBytes().find("01 03 04 7F FF 7F FF") != std::string::npos; }, 20s))
      << Logs();
  EXPECT_TRUE(WaitUntil([&] { return ValuesOf("meter.i32le").size() >= before + 4; }, 20s)) << Logs();
  check_all("after");
  EXPECT_TRUE(gw_.Running());
}

TEST_F(AcceptanceTest, ABrokerOutageLosesNoRealDataPayload) {
  ASSERT_TRUE(sub_->WaitFor(kRealData, 40s)) << Logs();
  std::this_thread::sleep_for(1s);

  const int64_t down_at = NowMs();
  broker_.Stop();
  std::this_thread::sleep_for(4s);
  // The gateway is held still while the broker comes back and a new
  // subscriber is made, so nothing it sends can pass before the subscription.
  ASSERT_TRUE(gw_.Signal(SIGSTOP));
  broker_.Start();
  std::unique_ptr<testsupport::MosquittoSub> sub2 =
      std::make_unique<testsupport::MosquittoSub>(broker_, std::vector<std::string>{kRealData, kHistory});
  ASSERT_TRUE(gw_.Signal(SIGCONT));
  const int64_t up_at = NowMs();

  // Every payload made from the outage on reaches a subscriber. Payloads
  // sent just before the broker stopped may die with its queues: a gap is
  // allowed only where the payload before it was made before the stop.
  std::string why;
  auto complete = [&] {
    std::map<int64_t, int64_t> made;  // seq -> time made
    for (const auto& p : Received({&sub2})) made[p.seq] = p.t;
    if (made.empty() || made.rbegin()->second < up_at + 2000) {
      why = "nothing made after the outage yet";
      return false;
    }
    int64_t prev = -1, prev_t = 0;
    for (const auto& [seq, t] : made) {
      if (prev >= 0 && seq != prev + 1 && prev_t >= down_at - 200) {
        why = "payloads " + std::to_string(prev + 1) + ".." + std::to_string(seq - 1) + " missing";
        return false;
      }
      prev = seq;
      prev_t = t;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(complete, 45s)) << why << "\n" << Logs();

  // Something was kept during the outage and came back through History, in
  // the order it was made.
  std::vector<int64_t> order;
  for (const auto& p : Parse(sub2->Messages())) {
    if (p.topic != kHistory || p.t < down_at) continue;
    if (order.empty() || order.back() != p.seq) order.push_back(p.seq);
  }
  EXPECT_FALSE(order.empty()) << Logs();
  std::string seen;
  for (auto q : order) seen += std::to_string(q) + " ";
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << seen;
}

TEST_F(AcceptanceTest, AWriteReachesTheUserTagAndIsAnswered) {
  // The connect message, then the calculated tag on RealData with the
  // default set-point (50).
  EXPECT_TRUE(sub_->WaitFor(kConnected, 40s)) << Logs();
  ASSERT_TRUE(WaitUntil([&] { return !ValuesOf("calculate.sum").empty(); }, 40s)) << Logs();
  ASSERT_TRUE(WaitWriteTopic()) << Logs();

  ASSERT_TRUE(broker_.Publish(kWrite, R"({"seq": "w1", "values": {"user.setpoint": "61.5"}})"));
  auto answer_w1 = [&] {
    for (const auto& a : WriteResults())
      if (a.value("seq", "") == "w1") return a;
    return json();
  };
  ASSERT_TRUE(WaitUntil([&] { return !answer_w1().is_null(); }, 30s)) << Logs();
  const json answer = answer_w1();
  EXPECT_EQ(answer, json({{"seq", "w1"}, {"tag", "user.setpoint"}, {"value", "61.5"}, {"ok", true}})) << answer.dump();

  // The tag takes the value, and the calculated tag follows it.
  EXPECT_TRUE(WaitUntil([&] { return LatestIs("user.setpoint", 61.5); }, 30s)) << Logs();
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& r : ValuesOf("calculate.sum")) {
          // meter.f32 takes the values 20, 20.5, ... 44.5.
          const double rest = std::stod(r.v) - 61.5;
          if (rest >= 20 && rest <= 44.5 && std::fabs(rest * 2 - std::round(rest * 2)) < 1e-6) return true;
        }
        return false;
      },
      30s))
      << Logs();
}

TEST_F(AcceptanceTest, AMalformedWriteRequestIsLoggedAndChangesNothing) {
  ASSERT_TRUE(WaitUntil([&] { return !ValuesOf("calculate.sum").empty(); }, 40s)) << Logs();
  ASSERT_TRUE(WaitWriteTopic()) << Logs();
  const size_t answered = WriteResults().size();

  const char* bad[] = {
      "set the set-point to 60",                           // not JSON
      R"({"seq": "b2", "values": ["user.setpoint", 60]})",  // "values" is no object
      R"({"seq": "b3", "values": {"user.mode": {"v": 2}}})",  // a value that is neither number nor text
  };
  for (const char* payload : bad) ASSERT_TRUE(broker_.Publish(kWrite, payload));
  // A good request after them shows that they have all been handled.
  ASSERT_TRUE(broker_.Publish(kWrite, R"({"seq": "g4", "values": {"user.mode": "2"}})"));
  ASSERT_TRUE(WaitUntil([&] { return WriteResults().size() > answered; }, 30s)) << Logs();

  // Each refusal is logged with the request's text.
  const std::string log = ReadFile(gw_log_);
  for (const char* text : {"write request is not JSON: set the set-point to 60", "write request needs an object",
                           "the value of user.mode is neither a number nor a text"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << Logs();
  }
  EXPECT_NE(log.find("js 模板渲染后出错"), std::string::npos) << Logs();

  // Only the good request was answered and written.
  std::this_thread::sleep_for(1s);
  const auto answers = WriteResults();
  ASSERT_EQ(answers.size(), answered + 1);
  EXPECT_EQ(answers.back()["seq"], "g4");
  EXPECT_TRUE(WaitUntil([&] { return LatestIs("user.mode", 2); }, 30s)) << Logs();
  // The set-point kept its default (published at start, if the link was up
  // by then), and the calculated tag still adds 50.
  for (const auto& r : ValuesOf("user.setpoint")) EXPECT_TRUE(NumberIs(r.v, 50)) << r.v;
  for (const auto& r : ValuesOf("calculate.sum")) EXPECT_TRUE(Plausible("calculate.sum", r.v, LastStep())) << r.v;
  for (const auto& r : ValuesOf("user.mode")) EXPECT_TRUE(NumberIs(r.v, 1) || NumberIs(r.v, 2)) << r.v;
  EXPECT_TRUE(gw_.Running());
}

}  // namespace
