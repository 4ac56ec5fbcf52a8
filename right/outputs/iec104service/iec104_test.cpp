// The IEC104 output: configuration tables, value conversion and change
// detection, and the running service on 127.0.0.1 against the scapy master
// (tests/support/iec104_master.py) with the real cache and write bus.
#include "right/outputs/iec104service/iec104.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "logger/sprintf.h"
#include "right/outputs/iec104service/configs/configs.h"
#include "right/outputs/iec104service/cs104/test_client.h"
#include "tests/support/bustap.h"
#include "tests/support/iec104master.h"
#include "tests/support/loopback.h"
#include "tests/support/opendb.h"
#include "tests/support/process.h"
#include "tests/support/timescale.h"

namespace right::outputs::iec104service {
namespace {

using logger::Sprintf;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Builds the INSERT for the service row. advance and params are pasted in as raw SQL, so callers
// pass quoted JSON such as "'{}'" or the bare word NULL. used=1 marks the row the service picks;
// the "no used row" case shows that used=0 fails. Tests read the real listening port back through
// S()->Port().
std::string Service(const std::string& advance = "'{}'", const std::string& params = "'{}'", int port = 0) {
  return Sprintf("INSERT INTO right_IEC104_Service(name,port,advance,params,used) VALUES('s',%d,%s,%s,1)", port,
                 advance, params);
}
// ca becomes the common address. The "commaddress 70000" case shows that a value past 16 bits
// fails the device scan.
std::string Device(int id, const std::string& name, long ca) {
  return Sprintf("INSERT INTO right_IEC104_Service_Device(id,name,commaddress) VALUES(%d,'%s',%d)", id, name, ca);
}
// deviceid, tag, area and type are quoted, but ioa is pasted in raw. That is how "'abc'" becomes a
// text address that fails the point scan in BadPointRowSkippedWithItsLine.
std::string Point(int dev, const std::string& tag, const std::string& area, const std::string& ioa,
                  const std::string& type = "x") {
  return Sprintf("INSERT INTO right_IEC104_Service_Points(deviceid,tagid,areaType,dataType,ioa) VALUES('%d','%s','%s','%s',%s)",
                 dev, tag, area, type, ioa);
}

// Each Start opens its own numbered database file under a per-process temporary directory, so
// several Starts in one test never share tables.
class Iec104Test : public ::testing::Test {
 public:
  // The order matters. The stop request fires the stop callback that stops the server, then the
  // output is destroyed, and only then are the database files removed.
  void TearDown() override {
    stop_.request_stop();
    out_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Returns the output's Start error, or nothing when it listens. Replacing out_ destroys any
  // earlier output, but callers that loop also reset stop_ themselves.
  utils::Error Start(const std::vector<std::string>& sql) {
    std::filesystem::create_directories(dir_);
    // ++n_ gives a new file for each call: tervan1.db, tervan2.db and so on.
    auto db = testsupport::OpenConfigDb((dir_ / ("tervan" + std::to_string(++n_) + ".db")).string(), sql);
    out_ = std::make_unique<IEC104>();
    out_->SetConfigure(db);
    return out_->Start(stop_.get_token());
  }
  // Null until a Start succeeds, so call it only after Start returned no error.
  std::shared_ptr<agent::IEC104Server> S() { return out_->Server(); }
  // at() throws when fewer devices were built than the index asks for.
  std::shared_ptr<agent::IEC104Device> Dev(std::size_t i) { return S()->deviceSlice.at(i); }

  // The pid in the name keeps test processes that run in parallel out of each other's files.
  std::filesystem::path dir_ = std::filesystem::path(::testing::TempDir()) / ("iec104_" + std::to_string(::getpid()));
  int n_ = 0;
  std::stop_source stop_;
  std::unique_ptr<IEC104> out_;
};

// Each case starts a fresh database. A case either expects an error containing err, or a clean
// start followed by its optional check.
TEST_F(Iec104Test, ConfigurationTable) {
  struct Case {
    const char* what;
    std::vector<std::string> sql;
    std::string err;  // text the error contains; empty: starts
    std::function<void(Iec104Test&)> check = nullptr;
  };
  // One DI point at address 1 on device 1, so a device gets built and the case only exercises the
  // service row.
  const std::string one = Point(1, "t1", "DI", "1");
  const std::vector<Case> cases = {
      {"no used row", {"INSERT INTO right_IEC104_Service(name,port,advance,params,used) VALUES('s',0,'{}','{}',0)"},
       "scan table IEC104_Service occur error: sql: no rows in result set"},
      {"advance NULL", {Service("NULL"), Device(1, "d", 1), one}, "scan table IEC104_Service field advance is not validate"},
      {"params NULL", {Service("'{}'", "NULL"), Device(1, "d", 1), one},
       "scan table IEC104_Service field params is not validate"},
      {"advance t1 300", {Service("'{\"t1\":300}'"), Device(1, "d", 1), one},
       "IEC104 advance: {\"t1\":300} is not validate JSON, error: "},
      {"advance negative k", {Service("'{\"k\":-1}'"), Device(1, "d", 1), one}, "IEC104 advance: {\"k\":-1}"},
      {"advance fraction", {Service("'{\"w\":1.5}'"), Device(1, "d", 1), one}, "IEC104 advance: {\"w\":1.5}"},
      {"params not JSON", {Service("'{}'", "'{cycle'"), Device(1, "d", 1), one}, "IEC104 params: {cycle is not validate JSON, error: "},
      {"params wrong type", {Service("'{}'", "'{\"cycle\":1}'"), Device(1, "d", 1), one}, "IEC104 params: "},
      {"explicit defaults", {Service("'{\"k\":12,\"w\":8,\"t0\":30,\"t1\":15,\"t2\":10,\"t3\":20}'"), Device(1, "d", 1), one}, "",
       [](Iec104Test& t) { EXPECT_EQ(t.S()->LinkConfig(), cs104::DefaultConfig()); }},
      {"empty advance", {Service(), Device(1, "d", 1), one}, "",
       [](Iec104Test& t) { EXPECT_EQ(t.S()->LinkConfig(), cs104::DefaultConfig()); }},
      {"keys in any case", {Service("'{\"K\":3,\"T3\":5,\"other\":1}'", "'{\"CYCLE\":true,\"cycleinterval\":0,\"Clock\":true}'"),
                            Device(1, "d", 1), one}, "",
       [](Iec104Test& t) {
         // Keys match regardless of case: "K" and "T3" set k=3 and t3=5 s, and the unknown "other"
         // is ignored.
         EXPECT_EQ(t.S()->LinkConfig().SendUnAckLimitK, 3);
         EXPECT_EQ(t.S()->LinkConfig().IdleTimeout3, 5s);
         // "CYCLE" and "Clock" are taken case-insensitively too, and "cycleinterval":0 is kept as
         // 0 rather than replaced.
         EXPECT_TRUE(t.S()->linkInfo.Params.UseCycle);
         EXPECT_TRUE(t.S()->linkInfo.Params.UseClock);
         EXPECT_EQ(t.S()->linkInfo.Params.CycleInterval, 0u);
       }},
      {"t3 200000 gives all defaults", {Service("'{\"k\":3,\"t3\":200000}'"), Device(1, "d", 1), one}, "",
       [](Iec104Test& t) { EXPECT_EQ(t.S()->LinkConfig(), cs104::DefaultConfig()); }},
      {"no device", {Service()}, "IEC104 Server device is not exist"},
      {"commaddress 70000", {Service(), Device(1, "d", 70000), one}, "scan table IEC104_Service_Device occur error:"},
      {"no point anywhere", {Service(), Device(1, "d", 1)}, "no device in this link"},
      {"areas in any case and addresses",
       {Service(), Device(1, "d", 1), Point(1, "a", "di", "0"), Point(1, "b", "Di", "2"), Point(1, "c", "DI", "3"),
        Point(1, "e", "counter", "1"), Point(1, "f", "DIO", "1"), Point(1, "g", "AO", "1"), Point(1, "h", "ai", "1"),
        Point(1, "i", "do", "3"), Point(1, "j", "Ao", "1")},
       "",
       [](Iec104Test& t) {
         // Areas are matched regardless of case. "counter" and "DIO" land in neither the DI nor
         // the AI list, so of the nine rows only a, b, c (DI) and h (AI) become polled points.
         auto d = t.Dev(0);
         ASSERT_EQ(d->DIPoints.size(), 3u);
         // DI addresses are used as given, 0 included.
         EXPECT_EQ(d->DIPoints[0].IOA, 0u);
         EXPECT_EQ(d->DIPoints[1].IOA, 2u);
         ASSERT_EQ(d->AIPoints.size(), 1u);
         // The AI row's ioa 1 becomes 0x4001: an offset of 0x4000 is added.
         EXPECT_EQ(d->AIPoints[0].IOA, 0x4001u);
         // AO addresses get an offset of 0x6200. Rows g and j both have ioa 1 and map to 0x6201,
         // and the map keeps the later row, j.
         EXPECT_EQ(d->AOIoa2TagId, (std::map<asdu::InfoObjAddr, std::string>{{0x6201, "j"}}));  // the later row
         // DO addresses get an offset of 0x6000: ioa 3 becomes 0x6003.
         EXPECT_EQ(d->DOIoa2TagId, (std::map<asdu::InfoObjAddr, std::string>{{0x6003, "i"}}));
       }},
      {"counter-only device builds", {Service(), Device(1, "d", 1), Point(1, "c", "Counter", "1")}, "",
       [](Iec104Test& t) {
         // A counter point fills neither list, yet the device is still built, with no "no device
         // in this link" error.
         EXPECT_TRUE(t.Dev(0)->DIPoints.empty());
         EXPECT_TRUE(t.Dev(0)->AIPoints.empty());
       }},
      {"device without points skipped", {Service(), Device(1, "d", 1), Device(2, "e", 2), Point(2, "x", "DI", "1")}, "",
       [](Iec104Test& t) {
         // Device 1 has no points and is dropped, so the only entry is device 2 with common
         // address 2.
         ASSERT_EQ(t.S()->deviceSlice.size(), 1u);
         EXPECT_EQ(t.Dev(0)->CommAddr(), 2);
       }},
      {"addresses beyond 3 bytes skipped",
       {Service(), Device(1, "d", 1), Point(1, "a", "DI", "16777215"), Point(1, "b", "DI", "16777216"),
        Point(1, "c", "AI", "16777215"), Point(1, "d", "AI", "16760831")},
       "",
       [](Iec104Test& t) {
         // 16777215 is 0xFFFFFF, the largest 3-byte address, and is kept. 16777216 is dropped.
         ASSERT_EQ(t.Dev(0)->DIPoints.size(), 1u);
         EXPECT_EQ(t.Dev(0)->DIPoints[0].TagId, "a");
         // For AI, 16777215 + 0x4000 passes 3 bytes and is dropped. 16760831 + 16384 = 16777215
         // fits exactly and is kept.
         ASSERT_EQ(t.Dev(0)->AIPoints.size(), 1u);
         EXPECT_EQ(t.Dev(0)->AIPoints[0].IOA, 0xFFFFFFu);
       }},
  };
  // After each case the source is stopped and a new stop_source is made. A stop request cannot be
  // undone, so the next Start would otherwise get a token that is already stopped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto err = Start(c.sql);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << *err;
      if (c.check) c.check(*this);
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(*err, HasSubstr(c.err));
    }
    stop_.request_stop();
    out_.reset();
    stop_ = std::stop_source();
  }
}

// Row a has a text ioa that fails its scan. The row is logged and skipped while row b still loads,
// so the device keeps one DI point.
TEST_F(Iec104Test, BadPointRowSkippedWithItsLine) {
  ::testing::internal::CaptureStdout();
  auto err = Start({Service(), Device(1, "d", 1), Point(1, "a", "DI", "'abc'"), Point(1, "b", "DI", "2")});
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err);
  EXPECT_THAT(out, HasSubstr("scan IEC104_Service_Points occur error:  "));
  ASSERT_EQ(Dev(0)->DIPoints.size(), 1u);
  EXPECT_EQ(Dev(0)->DIPoints[0].TagId, "b");
}

// A listener on all interfaces holds the port, so the service cannot bind it. Start returns the
// "already in use" error and logs "server run failed".
TEST_F(Iec104Test, PortInUseFailsTheStart) {
  int port = 0;
  const int fd = testsupport::Listen(&port, 1, INADDR_ANY);
  ASSERT_GE(fd, 0);
  ::testing::internal::CaptureStdout();
  auto err = Start({Service("'{}'", "'{}'", port), Device(1, "d", 1), Point(1, "a", "DI", "1")});
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, HasSubstr("already in use")) << *err;
  EXPECT_THAT(out, HasSubstr("server run failed, "));
}

// ---- against the scapy master ----

std::vector<json> Master(int port, const json& steps, int localPort = 0) {
  // Runs the scripted master against port and returns its output as one JSON line per event.
  // localPort fixes the master's source port, and 0 leaves it free.
  return testsupport::Iec104Master(port, steps, localPort);
}

// The I-frames of one type (0: any) and common address (-1: any).
std::vector<json> Units(const std::vector<json>& lines, int type = 0, int ca = -1) {
  std::vector<json> v;
  for (const json& l : lines) {
    // Only lines of kind "I" are kept. type and ca are compared as JSON values, and 0 and -1
    // switch their filter off.
    if (l["kind"] != "I") continue;
    if (type && l["type"] != type) continue;
    if (ca >= 0 && l["ca"] != ca) continue;
    v.push_back(l);
  }
  return v;
}

// A station interrogation, qualifier 20 at IOA 0. cot 6 activates it, and cot 8 is used for the
// deactivation step.
json GI(int ca, int cot = 6) {
  return {{"i", {{"type", 100}, {"cot", cot}, {"ca", ca}, {"io", "C_IC_NA_1"},
                 {"fields", {{"information_object_address", 0}, {"qoi", 20}}}}}};
}

// Tag("gi.di", 7) gives "gi.di7".
std::string Tag(const char* p, int i) { return std::string(p) + std::to_string(i); }

// Interrogates address 1 (100 DI points, no AI), the counter-only address 2, an unknown address 9,
// the global 65535 and a deactivation, all on one connection.
TEST_F(Iec104Test, InterrogationOfDevices) {
  std::vector<std::string> sql = {Service(), Device(1, "di100", 1), Device(2, "counter", 2)};
  model::Records recs;
  for (int i = 1; i <= 100; ++i) {
    sql.push_back(Point(1, Tag("gi.di", i), "DI", std::to_string(i)));
    // Odd i gives "1", so IOA 1 is on and IOA 2 off, as 407 and 408 check.
    recs.push_back({Tag("gi.di", i), model::QUALITY_GOOD, i % 2 ? "1" : "0", 1700000000});
  }
  sql.push_back(Point(2, "gi.c", "Counter", "1"));
  // The values go into the cache before Start so the interrogation answers from them.
  leftcache::cache::InsertCache(recs);
  ASSERT_FALSE(Start(sql));
  ::testing::internal::CaptureStdout();
  // Each "expect" waits for that many frames (the first one takes the U-frame reply), "s" sends an
  // acknowledgement and "quiet" listens for the given seconds.
  auto lines = Master(S()->Port(), json::array({{{"u", "startdt_act"}}, {{"expect", 1}},
                                                GI(1), {{"expect", 4, }, {"timeout", 5}}, {{"s", nullptr}},
                                                GI(2), {{"expect", 2}}, {{"s", nullptr}},
                                                GI(9), {{"expect", 1}}, {{"quiet", 1}},
                                                GI(65535), {{"expect", 1}}, {{"quiet", 1}},
                                                GI(1, 8), {{"expect", 1}}, {{"quiet", 1}}}));
  const std::string log = ::testing::internal::GetCapturedStdout();
  auto u = Units(lines);
  // 9 = 4 for address 1 (confirmation, two data units, termination) + 2 for address 2 + 1 for each
  // of the last three requests.
  ASSERT_EQ(u.size(), 9u) << json(lines).dump();
  EXPECT_EQ(u[0]["type"], 100);
  EXPECT_EQ(u[0]["cot"], 7);
  EXPECT_EQ(u[1]["type"], 1);
  EXPECT_EQ(u[1]["cot"], 20);
  // The 100 single points are split 60 + 40 over two units.
  EXPECT_EQ(u[1]["num"], 60);
  EXPECT_EQ(u[1]["decoded"]["io"][0]["information_object_address"], 1);
  EXPECT_EQ(u[1]["decoded"]["io"][0]["spi_value"], 1);
  EXPECT_EQ(u[1]["decoded"]["io"][1]["spi_value"], 0);
  EXPECT_EQ(u[2]["num"], 40);
  // The second data unit comes at least 0.25 s after the first, so the data units of one answer
  // are paced.
  EXPECT_GE(u[2]["t"].get<double>() - u[1]["t"].get<double>(), 0.25);
  EXPECT_EQ(u[3]["type"], 100);
  EXPECT_EQ(u[3]["cot"], 10);
  // counter only: confirmed and terminated, nothing between
  EXPECT_EQ(u[4]["cot"], 7);
  EXPECT_EQ(u[5]["cot"], 10);
  EXPECT_EQ(u[5]["ca"], 2);
  // unknown common address, the global address, a deactivation: one mirror each
  EXPECT_EQ(u[6]["cot"], 46);
  EXPECT_EQ(u[6]["ca"], 9);
  EXPECT_EQ(u[6]["neg"], true);
  EXPECT_EQ(u[7]["cot"], 46);
  EXPECT_EQ(u[7]["ca"], 65535);
  EXPECT_EQ(u[7]["neg"], true);
  EXPECT_EQ(u[8]["cot"], 9);
  EXPECT_EQ(u[8]["ca"], 1);
  EXPECT_EQ(u[8]["neg"], false);
  // Address 1 has no AI points, and the log says so.
  EXPECT_THAT(log, HasSubstr(" device comm address [1] have no AI point"));
  EXPECT_THAT(log, HasSubstr("not found device comm address [9] "));
  EXPECT_THAT(log, HasSubstr("recv Interrogation request comm address 1 from 127.0.0.1:"));
}

// Cyclic AI every 2000 ms on address 2 (33 points) and spontaneous DI on address 3 (40 points),
// watched by two masters at once.
TEST_F(Iec104Test, CyclicAndSpontaneous) {
  std::vector<std::string> sql = {Service("'{}'", "'{\"cycle\":true,\"cycleInterval\":2000,\"spont\":true}'"),
                                  Device(1, "ai33", 2), Device(2, "di40", 3)};
  model::Records recs;
  for (int i = 1; i <= 33; ++i) {
    sql.push_back(Point(1, Tag("cy.ai", i), "AI", std::to_string(i)));
    // The value "i.5" makes AI 1 read 1.5, as 466 checks.
    recs.push_back({Tag("cy.ai", i), model::QUALITY_GOOD, std::to_string(i) + ".5", 1700000000});
  }
  for (int i = 1; i <= 40; ++i) {
    sql.push_back(Point(2, Tag("sp.di", i), "DI", std::to_string(i)));
    recs.push_back({Tag("sp.di", i), model::QUALITY_GOOD, "0", 1700000000});
  }
  leftcache::cache::InsertCache(recs);
  ASSERT_FALSE(Start(sql));
  // two masters; the values change once both saw the baseline
  std::thread changer([] {
    std::this_thread::sleep_for(2500ms);
    model::Records ch;
    for (int i = 1; i <= 40; ++i) ch.push_back({Tag("sp.di", i), model::QUALITY_GOOD, "1", 1700000100});
    leftcache::cache::InsertCache(ch);
  });
  std::vector<json> a, b;
  // Each master activates, listens for 5 s, then acknowledges.
  const json steps = json::array({{{"u", "startdt_act"}}, {{"quiet", 5}}, {{"s", nullptr}}});
  std::thread other([&] { b = Master(S()->Port(), steps); });
  a = Master(S()->Port(), steps);
  other.join();
  changer.join();
  for (auto* lines : {&a, &b}) {
    auto cyc = Units(*lines, 36, 2);
    // With a 2 s cycle, 5 s holds at least one cycle. The 33 values go as 16 + 16 + 1 with cause
    // 1.
    ASSERT_GE(cyc.size(), 3u);
    EXPECT_EQ(cyc[0]["num"], 16);
    EXPECT_EQ(cyc[1]["num"], 16);
    EXPECT_EQ(cyc[2]["num"], 1);
    EXPECT_EQ(cyc[0]["cot"], 1);
    EXPECT_FLOAT_EQ(cyc[0]["decoded"]["io"][0]["scaled_value"].get<double>(), 1.5);
    EXPECT_EQ(cyc[0]["decoded"]["io"][0]["information_object_address"], 0x4001);
    // The third unit starts at the 33rd point: 0x4001 + 32.
    EXPECT_EQ(cyc[2]["decoded"]["io"][0]["information_object_address"], 0x4001 + 32);
    auto sp = Units(*lines, 30, 3);
    ASSERT_EQ(sp.size(), 2u) << json(*lines).dump();  // both masters get every change
    // The 40 changes go as 22 + 18 with cause 3. Type 30 carries a time tag per point, so a unit
    // holds fewer than the 60 untimed points seen in the interrogation.
    EXPECT_EQ(sp[0]["num"], 22);
    EXPECT_EQ(sp[1]["num"], 18);
    EXPECT_EQ(sp[0]["cot"], 3);
    EXPECT_EQ(sp[0]["decoded"]["io"][0]["spi_value"], 1);
  }
  // Waits up to 50 × 20 ms = 1 s for the server to count both masters gone.
  for (int i = 0; i < 50 && S()->Connections(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(S()->Connections(), 0u);
}

// The first master aborts with a reset. The second comes in from the same local port while the 200
// ms cycle is running.
TEST_F(Iec104Test, ReconnectFromTheSamePort) {
  std::vector<std::string> sql = {Service("'{}'", "'{\"cycle\":true,\"cycleInterval\":200}'"), Device(1, "ai", 2),
                                  Point(1, "rc.ai", "AI", "1")};
  leftcache::cache::InsertCache({{"rc.ai", model::QUALITY_GOOD, "7", 1700000000}});
  ASSERT_FALSE(Start(sql));
  // The same source port both times, so the new connection has the same peer address as the one
  // just lost.
  const int local = testsupport::FreeLoopbackPort();
  auto first = Master(S()->Port(), json::array({{{"u", "startdt_act"}}, {{"quiet", 1}}, {{"reset", true}}}), local);
  auto second = Master(S()->Port(), json::array({{{"u", "startdt_act"}}, {{"quiet", 2}}}), local);
  EXPECT_GE(Units(first, 36).size(), 2u);
  auto again = Units(second, 36);
  // At least 4 cyclic units in 2 s at 200 ms.
  EXPECT_GE(again.size(), 4u);  // the old loss did not stop the new connection's tasks
  // Waits up to 100 × 20 ms = 2 s.
  for (int i = 0; i < 100 && S()->Connections(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(S()->Connections(), 0u);
}

// ---- against masters on a plain socket ----

using cs104::testing::Client;

// A zero-timeout poll: true only when data is already waiting, so the flood loop never blocks on
// it.
bool Readable(const Client& m) {
  pollfd pf{m.fd, POLLIN, 0};
  return ::poll(&pf, 1, 0) == 1;
}

// What a master was sent in answer to its interrogations.
struct GIAnswers {
  // other takes anything unexpected, and the flood test requires it to stay 0.
  int confirmed = 0, refused = 0, terminated = 0, data = 0, other = 0;
  // Counts an I-frame's unit (the rest passed over).
  void Count(const asdu::testing::Bytes& f) {
    // Frames shorter than 12 bytes, and control fields with the low bit set (S- and U-frames), are
    // skipped.
    if (f.size() < 12 || (f[2] & 1) != 0) return;
    // The low six bits hold the cause. 0x40 is the negative flag.
    const std::uint8_t cot = f[8] & 0x3F;
    const bool negative = f[8] & 0x40;
    // Any type other than the interrogation counts as data only with cause 20.
    if (f[6] != 100) {
      ++(cot == 20 ? data : other);
    } else if (cot == 7) {
      // the request's address and qualifier
      ++(f[10] != 1 || f[11] != 0 || f[15] != 20 ? other : negative ? refused : confirmed);
    } else if (cot == 10) {
      // An interrogation with cause 10 counts as a termination.
      ++terminated;
    } else {
      ++other;
    }
  }
};

// A master that sends interrogations far faster than they are answered:
// beyond the one being answered and the one waiting, each is refused at
// once with its confirmation negative. Once it stops, those two are answered
// in full and nothing more comes; the next interrogation is answered at once.
TEST_F(Iec104Test, InterrogationFloodHoldsOneWaitingPerAddress) {
  // Ninety AI points make the answer slow, so the flood builds up while the first interrogation is
  // still being answered.
  std::vector<std::string> sql = {Service(), Device(1, "d", 1), Point(1, "fl.di", "DI", "1")};
  model::Records recs = {{"fl.di", model::QUALITY_GOOD, "1", 1700000000}};
  // four data units: an interrogation takes about 1.2 s
  for (int i = 1; i <= 90; ++i) {
    sql.push_back(Point(1, Tag("fl.ai", i), "AI", std::to_string(i)));
    recs.push_back({Tag("fl.ai", i), model::QUALITY_GOOD, "1.5", 1700000000});
  }
  leftcache::cache::InsertCache(recs);
  ASSERT_FALSE(Start(sql));
  // A plain-socket master. It starts the link and checks the exact reply bytes before the flood.
  Client m(S()->Port());
  m.Send({0x68, 4, 7, 0, 0, 0});
  ASSERT_EQ(asdu::testing::Hex(m.Next()), "68 04 0B 00 00 00");
  ::testing::internal::CaptureStdout();
  // 100 requests: 1 answered, 1 waiting, 98 refused.
  constexpr int kSent = 100;
  GIAnswers got;
  for (int i = 0; i < kSent; ++i) {
    // Sent back to back. Only frames already waiting are read, so sending is not slowed down.
    m.Interrogate(1);
    while (Readable(m)) got.Count(m.Next());
  }
  // Read on, acknowledging, until both answers have ended and 1.5 s passed
  // with nothing more.
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(15s);
  // Scaled 15 s is an upper bound. The usual exit is at 555, after both terminations and 1.5 s of
  // silence.
  while (std::chrono::steady_clock::now() < deadline) {
    // Empty after 1.5 s with nothing sent.
    const asdu::testing::Bytes f = m.Next(1500ms);
    if (f.empty()) {
      if (got.terminated >= 2) break;
      continue;
    }
    got.Count(f);
    // Acknowledging each frame keeps the server's window of unacknowledged I-frames from stalling
    // the two answers.
    m.Ack();
  }
  // answered at once (an S-frame passed over)
  const auto t0 = std::chrono::steady_clock::now();
  // Times a fresh interrogation now that the queue is empty.
  m.Interrogate(1);
  asdu::testing::Bytes con;
  // Skips S-frames (6 bytes, control bits 01) to reach the confirmation.
  do {
    con = m.Next();
  } while (con.size() == 6 && (con[2] & 3) == 1);
  const auto waited = std::chrono::steady_clock::now() - t0;
  m.Ack();
  const std::string log = ::testing::internal::GetCapturedStdout();
  // Two confirmed: the one being answered and the one that waited.
  EXPECT_EQ(got.confirmed, 2);
  EXPECT_EQ(got.terminated, 2);
  EXPECT_EQ(got.refused, kSent - 2);
  // Four data units for each of the two full answers.
  EXPECT_EQ(got.data, 2 * 4);
  EXPECT_EQ(got.other, 0);
  // Under scaled 500 ms: nothing from the flood is left in the way.
  EXPECT_LT(waited, testsupport::Scaled(500ms));
  ASSERT_GE(con.size(), 16u);
  EXPECT_EQ(con[6], 100);
  EXPECT_EQ(con[8], 7);  // positive
  EXPECT_EQ(con[10], 1);
  EXPECT_EQ(con[15], 20);
  // every refusal told: in its line, counted in a later one, or in the
  // line that ends the burst a second later
  std::uint64_t told = 0;
  // Each refusal line counts 1 plus any "(N more not logged)". The closing summary line adds its
  // N.
  std::istringstream lines(log);
  const std::regex more(R"(\((\d+) more not logged\))"), tail(R"(\] (\d+) more interrogation requests from 127\.0\.0\.1:\d+ refused while one was waiting)");
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (l.find("Interrogation request comm address 1 from 127.0.0.1:") != std::string::npos &&
        l.find(" refused: one is waiting already") != std::string::npos) {
      ++told;
      if (std::regex_search(l, m, more)) told += std::stoull(m[1]);
    } else if (std::regex_search(l, m, tail)) {
      told += std::stoull(m[1]);
    }
  }
  // The refusals told in the log must add up to exactly the 98 that were sent.
  EXPECT_EQ(told, static_cast<std::uint64_t>(kSent - 2)) << log;
}

// The service's "maxConnections": a master past it is closed at once, the
// ones held are served on.
TEST_F(Iec104Test, MastersPastTheConfiguredLimitAreClosed) {
  // A limit of 2 concurrent masters.
  ASSERT_FALSE(Start({Service("'{}'", "'{\"maxConnections\":2}'"), Device(1, "d", 1), Point(1, "a", "DI", "1")}));
  // a and b fill the limit, and both complete the link start.
  Client a(S()->Port()), b(S()->Port());
  for (Client* c : {&a, &b}) {
    c->Send({0x68, 4, 7, 0, 0, 0});
    EXPECT_EQ(asdu::testing::Hex(c->Next()), "68 04 0B 00 00 00");
  }
  Client c(S()->Port());
  c.Send({0x68, 4, 7, 0, 0, 0});
  // Frame returns empty on time-out or close, so the third master gets no reply within scaled 2 s.
  EXPECT_TRUE(c.Frame(testsupport::Scaled(2000ms)).empty());
  // A master already held is still served: its interrogation is confirmed with cause 7.
  a.Interrogate(1);
  const asdu::testing::Bytes con = a.Next();
  ASSERT_GE(con.size(), 9u);
  EXPECT_EQ(con[8], 7);
}

TEST_F(Iec104Test, ClockSynchronisation) {
  // sec_milli 1500 is 1.5 s. The log line shows it as second 01.
  const json cs = {{"i", {{"type", 103}, {"cot", 6}, {"ca", 1}, {"io", "C_CS_NA_1"},
                          {"fields", {{"information_object_address", 0}, {"sec_milli", 1500}, {"minutes", 30},
                                      {"hours", 10}, {"day_of_month", 10}, {"month", 3}, {"year", 24}}}}}};
  // Without "clock" the command gets no answer and no log line. With it, the command is mirrored
  // with cause 7 and logged.
  for (bool clock : {false, true}) {
    SCOPED_TRACE(clock);
    ASSERT_FALSE(Start({Service("'{}'", clock ? "'{\"clock\":true}'" : "'{}'"), Device(1, "d", 1),
                        Point(1, "cs.t", "DI", "1")}));
    ::testing::internal::CaptureStdout();
    auto lines = Master(S()->Port(), json::array({{{"u", "startdt_act"}}, {{"expect", 1}}, cs, {{"quiet", 1}}}));
    const std::string log = ::testing::internal::GetCapturedStdout();
    auto u = Units(lines);
    if (!clock) {
      // Not even a negative reply is sent.
      EXPECT_TRUE(u.empty());
      EXPECT_THAT(log, ::testing::Not(HasSubstr("clock sync")));
    } else {
      ASSERT_EQ(u.size(), 1u);
      EXPECT_EQ(u[0]["type"], 103);
      EXPECT_EQ(u[0]["cot"], 7);
      EXPECT_EQ(u[0]["decoded"]["io"][0]["hours"], 10);
      EXPECT_EQ(u[0]["decoded"]["io"][0]["minutes"], 30);
      EXPECT_EQ(u[0]["decoded"]["io"][0]["sec_milli"], 1500);
      EXPECT_THAT(log, HasSubstr("clock sync: 2024-03-10 10:30:01"));
    }
    // The same reset between runs as in ConfigurationTable.
    stop_.request_stop();
    out_.reset();
    stop_ = std::stop_source();
  }
}

TEST_F(Iec104Test, CommandTable) {
  // Taps the write bus so each command's write, or the lack of one, can be checked.
  testsupport::BusTap<model::WriteItemsPtr> writes(eventbus::SubscribeWrite);
  ASSERT_FALSE(Start({Service(), Device(1, "d", 4), Point(1, "cmd.do", "DO", "1"), Point(1, "cmd.ao", "AO", "1"),
                      Point(1, "cmd.di", "DI", "1")}));
  // A single command, type 45. scs is the state, and s_or_e 1 makes it a select.
  auto sc = [](int cot, int ca, int ioa, int scs, int se = 0) {
    return json{{"i", {{"type", 45}, {"cot", cot}, {"ca", ca}, {"io", "C_SC_NA_1"},
                       {"fields", {{"information_object_address", ioa}, {"scs", scs}, {"s_or_e", se}}}}}};
  };
  // A floating set-point, type 50.
  auto se = [](int cot, int ca, int ioa, double v) {
    return json{{"i", {{"type", 50}, {"cot", cot}, {"ca", ca}, {"io", "C_SE_NC_1"},
                       {"fields", {{"information_object_address", ioa}, {"scaled_value", v}}}}}};
  };
  // the same unit with the test bit set
  auto test = [](json unit) {
    unit["i"]["test"] = 1;
    return unit;
  };
  // System commands, all to common address 4.
  auto sys = [](int type, int cot, const char* io, json fields) {
    return json{{"i", {{"type", type}, {"cot", cot}, {"ca", 4}, {"io", io}, {"fields", fields}}}};
  };
  struct Case {
    const char* what;
    json unit;
    int type, cot;
    bool neg;
    std::string written;  // "tag=value", empty: nothing
    bool test = false;    // the reply's test bit
  };
  // Address 4 has DO at 0x6001 (ioa 1 + 0x6000) and AO at 0x6201. Select, deactivation and
  // test-bit commands are confirmed without a write. The refusal causes are 47 for an unknown
  // address, 46 for an unknown common address, 45 for a wrong cause and 44 for an unserved type.
  const std::vector<Case> cases = {
      {"on", sc(6, 4, 0x6001, 1), 45, 7, false, "cmd.do=1"},
      {"off", sc(6, 4, 0x6001, 0), 45, 7, false, "cmd.do=0"},
      {"select", sc(6, 4, 0x6001, 1, 1), 45, 7, false, ""},
      {"deactivation", sc(8, 4, 0x6001, 1), 45, 9, false, ""},
      {"cause 3", sc(3, 4, 0x6001, 1), 45, 45, true, ""},
      {"unknown address", sc(6, 4, 0x6002, 1), 45, 47, true, ""},
      {"unknown common address", sc(6, 9, 0x6001, 1), 45, 46, true, ""},
      {"test on", test(sc(6, 4, 0x6001, 1)), 45, 7, false, "", true},
      {"test select", test(sc(6, 4, 0x6001, 1, 1)), 45, 7, false, "", true},
      {"test unknown address", test(sc(6, 4, 0x6002, 1)), 45, 47, true, "", true},
      {"test unknown common address", test(sc(6, 9, 0x6001, 1)), 45, 46, true, "", true},
      {"on after the tests", sc(6, 4, 0x6001, 1), 45, 7, false, "cmd.do=1"},
      {"set-point 3.25", se(6, 4, 0x6201, 3.25), 50, 7, false, "cmd.ao=3.250000"},
      {"set-point NaN", {{"asdu", "32 01 06 00 04 00 01 62 00 00 00 C0 7F 00"}}, 50, 7, true, ""},
      {"set-point infinity", {{"asdu", "32 01 06 00 04 00 01 62 00 00 00 80 7F 00"}}, 50, 7, true, ""},
      {"set-point unknown address", se(6, 4, 0x6202, 3.25), 50, 47, true, ""},
      {"set-point unknown common address", se(6, 5, 0x6201, 3.25), 50, 46, true, ""},
      {"test set-point", test(se(6, 4, 0x6201, 7.5)), 50, 7, false, "", true},
      {"test set-point deactivation", test(se(8, 4, 0x6201, 7.5)), 50, 9, false, "", true},
      {"set-point after the tests", se(6, 4, 0x6201, 7.5), 50, 7, false, "cmd.ao=7.500000"},
      {"double command", {{"i", {{"type", 46}, {"cot", 6}, {"ca", 4}, {"io", "C_DC_NA_1"},
                                 {"fields", {{"information_object_address", 0x6001}, {"dcs", 1}}}}}},
       46, 44, true, ""},
      // system commands the station does not serve: refused like an unknown type
      {"counter interrogation", sys(101, 6, "C_CI_NA_1", {{"information_object_address", 0}, {"rqt", 5}}), 101, 44,
       true, ""},
      {"read", sys(102, 5, "C_RD_NA_1", {{"information_object_address", 0x4001}}), 102, 44, true, ""},
      {"reset process", sys(105, 6, "C_RP_NA_1", {{"information_object_address", 0}, {"qrp", 1}}), 105, 44, true, ""},
      {"delay acquisition", sys(106, 6, "C_CD_NA_1", {{"information_object_address", 0}, {"sec_milli", 100}}), 106, 44,
       true, ""},
  };
  // Clears anything already on the bus before the cases.
  writes.Drain(0ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json unit = c.unit;
    // Raw "asdu" steps are sent with their spaces stripped.
    if (unit.contains("asdu")) {
      std::string h = unit["asdu"];
      std::erase(h, ' ');
      unit["asdu"] = h;
    }
    // A fresh master for each case: start, send the unit, wait for one reply, then listen 0.3 s.
    auto u = Units(Master(S()->Port(), json::array({{{"u", "startdt_act"}}, {{"expect", 1}}, unit, {{"expect", 1}},
                                                    {{"quiet", 0.3}}})));
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0]["type"], c.type);
    EXPECT_EQ(u[0]["cot"], c.cot);
    EXPECT_EQ(u[0]["neg"], c.neg);
    EXPECT_EQ(u[0]["test"], c.test);
    // 3 s when a write is expected, 200 ms to show that none comes.
    auto w = writes.Next(c.written.empty() ? 200ms : 3s);
    if (c.written.empty()) {
      EXPECT_FALSE(w) << (*w)->at(0).TagId;
    } else {
      ASSERT_TRUE(w);
      ASSERT_EQ((*w)->size(), 1u);
      // The value is written in fixed notation: 3.25 gives "3.250000".
      EXPECT_EQ((*w)->at(0).TagId + "=" + (*w)->at(0).TagValue, c.written);
    }
  }
}

// ---- conversion and change detection ----

TEST(Conversion, Table) {
  // now stamps missing records, and at is the time carried by the record.
  const asdu::SysTime now = asdu::SysTime(std::chrono::seconds(1700000000));
  const asdu::SysTime at = asdu::SysTime(std::chrono::seconds(1600000000));
  struct Case {
    std::string text;
    bool diOn;
    bool diValid;
    float ai;
    bool aiValid;
  };
  // 0.9 is off while 1, 2, -1, -3 and 12.5 are on. Non-numeric text, the empty string, 1e39 (past
  // float range), nan and ±inf are off/0 with quality 0x80.
  const std::vector<Case> cases = {
      {"1", true, true, 1, true},        {"1.0", true, true, 1, true},     {"2", true, true, 2, true},
      {"-1", true, true, -1, true},      {"-3", true, true, -3, true},     {"0", false, true, 0, true},
      {"0.9", false, true, 0.9f, true},  {"true", false, false, 0, false}, {"", false, false, 0, false},
      {"12.5", true, true, 12.5f, true}, {"abc", false, false, 0, false},  {"1e39", false, false, 0, false},
      {"nan", false, false, 0, false},   {"inf", false, false, 0, false},  {"-inf", false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    const model::GoRecord good{"t", model::QUALITY_GOOD, c.text, 1600000000};
    // The address is kept and the time is the record's own, 1600000000 s.
    auto di = agent::ConvertDI(7, good, now);
    EXPECT_EQ(di.Ioa, 7u);
    EXPECT_EQ(di.Value, c.diOn);
    EXPECT_EQ(di.Qds, c.diValid ? 0 : 0x80);
    EXPECT_EQ(di.Time, at);
    auto ai = agent::ConvertAI(0x4001, good, now);
    EXPECT_EQ(ai.Value, c.ai);
    EXPECT_EQ(ai.Qds, c.aiValid ? 0 : 0x80);
    // Error and missing records: off/0, invalid
    const model::GoRecord bad{"t", model::QUALITY_BAD, c.text, 1600000000};
    EXPECT_EQ(agent::ConvertDI(7, bad, now), (asdu::SinglePointInfo{7, false, 0x80, at}));
    EXPECT_EQ(agent::ConvertAI(7, bad, now), (asdu::MeasuredValueFloatInfo{7, 0, 0x80, at}));
    // A missing record has no time, so it is stamped with now.
    EXPECT_EQ(agent::ConvertDI(7, std::nullopt, now), (asdu::SinglePointInfo{7, false, 0x80, now}));
    EXPECT_EQ(agent::ConvertAI(7, std::nullopt, now), (asdu::MeasuredValueFloatInfo{7, 0, 0x80, now}));
  }
}

// Change detection keeps its last values in a memory owned by the caller, one per connection.
TEST(Conversion, ChangeSequenceAndMemoryPerConnection) {
  agent::IEC104Device dev({1, "d", 1});
  agent::ChangeMemory a, b;
  auto rec = [](const char* v, std::uint8_t q = model::QUALITY_GOOD) { return model::GoRecord{"t", q, v, 1}; };
  // The first value only sets the baseline.
  EXPECT_FALSE(dev.valueChanged(rec("1"), a));  // baseline
  EXPECT_TRUE(dev.valueChanged(rec("0"), a));
  // A bad-quality value is not reported and is not stored, so the good "0" after it is no change.
  EXPECT_FALSE(dev.valueChanged(rec("0", model::QUALITY_BAD), a));
  EXPECT_FALSE(dev.valueChanged(rec("0"), a));
  EXPECT_TRUE(dev.valueChanged(rec("1"), a));
  // b is another connection: its own copy, taken when it opened
  b = dev.MemorySnapshot();
  // b's snapshot already holds "1".
  EXPECT_FALSE(dev.valueChanged(rec("1"), b));
  EXPECT_TRUE(dev.valueChanged(rec("0"), a));
  EXPECT_TRUE(dev.valueChanged(rec("0"), b));  // not consumed by a
  // a change while nobody is connected reaches the next connection
  EXPECT_TRUE(dev.valueChanged(rec("5"), a));
  // The snapshot taken after a saw "5" holds "5", so c reports no change for it.
  agent::ChangeMemory c = dev.MemorySnapshot();
  EXPECT_FALSE(dev.valueChanged(rec("5"), c));
  dev.valueChanged(rec("6"), a);
  // A hand-built memory holding "5" still sees "6" as a change, even though a has already recorded
  // it.
  agent::ChangeMemory late = agent::ChangeMemory{{"t", "5"}};
  EXPECT_TRUE(dev.valueChanged(rec("6"), late));
}

}  // namespace
}  // namespace right::outputs::iec104service
