// The IEC104 output: configuration tables, value conversion and change
// detection, and the running service on 127.0.0.1 against the scapy master
// (tests/support/iec104_master.py) with the real cache and write bus.
#include "right/outputs/iec104service/iec104.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "logger/sprintf.h"
#include "right/outputs/iec104service/configs/configs.h"
#include "tests/support/opendb.h"
#include "tests/support/process.h"

namespace right::outputs::iec104service {
namespace {

using logger::Sprintf;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string Service(const std::string& advance = "'{}'", const std::string& params = "'{}'", int port = 0) {
  return Sprintf("INSERT INTO right_IEC104_Service(name,port,advance,params,used) VALUES('s',%d,%s,%s,1)", port,
                 advance, params);
}
std::string Device(int id, const std::string& name, long ca) {
  return Sprintf("INSERT INTO right_IEC104_Service_Device(id,name,commaddress) VALUES(%d,'%s',%d)", id, name, ca);
}
std::string Point(int dev, const std::string& tag, const std::string& area, const std::string& ioa,
                  const std::string& type = "x") {
  return Sprintf("INSERT INTO right_IEC104_Service_Points(deviceid,tagid,areaType,dataType,ioa) VALUES('%d','%s','%s','%s',%s)",
                 dev, tag, area, type, ioa);
}

class Iec104Test : public ::testing::Test {
 public:
  void TearDown() override {
    stop_.request_stop();
    out_.reset();
    std::filesystem::remove_all(dir_);
  }
  utils::Error Start(const std::vector<std::string>& sql) {
    std::filesystem::create_directories(dir_);
    auto db = testsupport::OpenConfigDb((dir_ / ("tervan" + std::to_string(++n_) + ".db")).string(), sql);
    out_ = std::make_unique<IEC104>();
    out_->SetConfigure(db);
    return out_->Start(stop_.get_token());
  }
  std::shared_ptr<agent::IEC104Server> S() { return out_->Server(); }
  std::shared_ptr<agent::IEC104Device> Dev(std::size_t i) { return S()->deviceSlice.at(i); }

  std::filesystem::path dir_ = std::filesystem::path(::testing::TempDir()) / ("iec104_" + std::to_string(::getpid()));
  int n_ = 0;
  std::stop_source stop_;
  std::unique_ptr<IEC104> out_;
};

TEST_F(Iec104Test, ConfigurationTable) {
  struct Case {
    const char* what;
    std::vector<std::string> sql;
    std::string err;  // text the error contains; empty: starts
    std::function<void(Iec104Test&)> check = nullptr;
  };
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
         EXPECT_EQ(t.S()->LinkConfig().SendUnAckLimitK, 3);
         EXPECT_EQ(t.S()->LinkConfig().IdleTimeout3, 5s);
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
         auto d = t.Dev(0);
         ASSERT_EQ(d->DIPoints.size(), 3u);
         EXPECT_EQ(d->DIPoints[0].IOA, 0u);
         EXPECT_EQ(d->DIPoints[1].IOA, 2u);
         ASSERT_EQ(d->AIPoints.size(), 1u);
         EXPECT_EQ(d->AIPoints[0].IOA, 0x4001u);
         EXPECT_EQ(d->AOIoa2TagId, (std::map<asdu::InfoObjAddr, std::string>{{0x6201, "j"}}));  // the later row
         EXPECT_EQ(d->DOIoa2TagId, (std::map<asdu::InfoObjAddr, std::string>{{0x6003, "i"}}));
       }},
      {"counter-only device builds", {Service(), Device(1, "d", 1), Point(1, "c", "Counter", "1")}, "",
       [](Iec104Test& t) {
         EXPECT_TRUE(t.Dev(0)->DIPoints.empty());
         EXPECT_TRUE(t.Dev(0)->AIPoints.empty());
       }},
      {"device without points skipped", {Service(), Device(1, "d", 1), Device(2, "e", 2), Point(2, "x", "DI", "1")}, "",
       [](Iec104Test& t) {
         ASSERT_EQ(t.S()->deviceSlice.size(), 1u);
         EXPECT_EQ(t.Dev(0)->CommAddr(), 2);
       }},
      {"addresses beyond 3 bytes skipped",
       {Service(), Device(1, "d", 1), Point(1, "a", "DI", "16777215"), Point(1, "b", "DI", "16777216"),
        Point(1, "c", "AI", "16777215"), Point(1, "d", "AI", "16760831")},
       "",
       [](Iec104Test& t) {
         ASSERT_EQ(t.Dev(0)->DIPoints.size(), 1u);
         EXPECT_EQ(t.Dev(0)->DIPoints[0].TagId, "a");
         ASSERT_EQ(t.Dev(0)->AIPoints.size(), 1u);
         EXPECT_EQ(t.Dev(0)->AIPoints[0].IOA, 0xFFFFFFu);
       }},
  };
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

TEST_F(Iec104Test, BadPointRowSkippedWithItsLine) {
  ::testing::internal::CaptureStdout();
  auto err = Start({Service(), Device(1, "d", 1), Point(1, "a", "DI", "'abc'"), Point(1, "b", "DI", "2")});
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err);
  EXPECT_THAT(out, HasSubstr("scan IEC104_Service_Points occur error:  "));
  ASSERT_EQ(Dev(0)->DIPoints.size(), 1u);
  EXPECT_EQ(Dev(0)->DIPoints[0].TagId, "b");
}

TEST_F(Iec104Test, PortInUseFailsTheStart) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::testing::internal::CaptureStdout();
  auto err = Start({Service("'{}'", "'{}'", ntohs(a.sin_port)), Device(1, "d", 1), Point(1, "a", "DI", "1")});
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_THAT(*err, HasSubstr("already in use")) << *err;
  EXPECT_THAT(out, HasSubstr("server run failed, "));
}

// ---- conversion and change detection ----

TEST(Conversion, Table) {
  const asdu::SysTime now = asdu::SysTime(std::chrono::seconds(1700000000));
  const asdu::SysTime at = asdu::SysTime(std::chrono::seconds(1600000000));
  struct Case {
    std::string text;
    bool diOn;
    bool diValid;
    float ai;
    bool aiValid;
  };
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
    EXPECT_EQ(agent::ConvertDI(7, std::nullopt, now), (asdu::SinglePointInfo{7, false, 0x80, now}));
    EXPECT_EQ(agent::ConvertAI(7, std::nullopt, now), (asdu::MeasuredValueFloatInfo{7, 0, 0x80, now}));
  }
}

TEST(Conversion, ChangeSequenceAndMemoryPerConnection) {
  agent::IEC104Device dev({1, "d", 1});
  agent::ChangeMemory a, b;
  auto rec = [](const char* v, std::uint8_t q = model::QUALITY_GOOD) { return model::GoRecord{"t", q, v, 1}; };
  EXPECT_FALSE(dev.valueChanged(rec("1"), a));  // baseline
  EXPECT_TRUE(dev.valueChanged(rec("0"), a));
  EXPECT_FALSE(dev.valueChanged(rec("0", model::QUALITY_BAD), a));
  EXPECT_FALSE(dev.valueChanged(rec("0"), a));
  EXPECT_TRUE(dev.valueChanged(rec("1"), a));
  // b is another connection: its own copy, taken when it opened
  b = dev.MemorySnapshot();
  EXPECT_FALSE(dev.valueChanged(rec("1"), b));
  EXPECT_TRUE(dev.valueChanged(rec("0"), a));
  EXPECT_TRUE(dev.valueChanged(rec("0"), b));  // not consumed by a
  // a change while nobody is connected reaches the next connection
  EXPECT_TRUE(dev.valueChanged(rec("5"), a));
  agent::ChangeMemory c = dev.MemorySnapshot();
  EXPECT_FALSE(dev.valueChanged(rec("5"), c));
  dev.valueChanged(rec("6"), a);
  agent::ChangeMemory late = agent::ChangeMemory{{"t", "5"}};
  EXPECT_TRUE(dev.valueChanged(rec("6"), late));
}

}  // namespace
}  // namespace right::outputs::iec104service
