#include "left/handlers/synchronizer/synchronizer.h"

#include <gtest/gtest.h>

#include "eventbus/eventbus.h"
#include "left/inputs/user/user.h"
#include "left/leftdb/handlerSets/synchronizerSets/synchronizerSets.h"
#include "left/writeunit/writeunit.h"
#include "leftcache/cache/cache.h"
#include "leftcache/structure/structure.h"
#include "tests/support/bustap.h"
#include "tests/support/opendb.h"

namespace left::handlers::synchronizer {
namespace {

using namespace std::chrono_literals;
using model::WriteItemList;

// The gateway's value paths around the handler, in the process: User tags
// deliver through a hand-over to the latest-value cache (which publishes
// changes on COVDataBus); every write request on WriteEventBus is recorded
// and goes through the real write converter to the User input. The write
// bus keeps its subscribers for the life of the process, so this lives as
// long.
class Gateway {
 public:
  static Gateway& Get() {
    static Gateway* g = new Gateway;
    return *g;
  }
  leftcache::IStructure& Registry() { return *registry_; }
  // Write requests seen within `quiet`.
  std::vector<WriteItemList> Writes(std::chrono::milliseconds quiet = 200ms) {
    std::vector<WriteItemList> out;
    for (const auto& v : seen_.Drain(quiet)) out.push_back(*v);
    return out;
  }
  // Gives the User input the gateway's hand-over and its writes.
  void SetUser(inputs::user::User* u) {
    if (u) u->SetHandOver(out_);
    std::lock_guard lk(mu_);
    user_ = u;
  }
  std::string Value(const std::string& id) {
    model::GoRecord r;
    return cache_->GetCacheTag(id, r) ? r.Val : "";
  }

 private:
  Gateway()
      : registry_(leftcache::structure::NewStructure()),
        cache_(std::make_unique<leftcache::cache::CacheManager>(*registry_)),
        out_(std::make_shared<inputs::HandOver>(100)) {
    for (const char* id : {"A", "B", "C", "S", "X", "Y", "Z"}) registry_->InsertTag({id, "User", "user", model::AV});
    out_->SetReader([this](const model::RecordsPtr& b) { cache_->InsertCache(*b); });
    out_->SetResultTaker([](inputs::WriteResults) {});
    run_ = std::jthread([this](std::stop_token st) { out_->Run(st); });
    writes_ = eventbus::SubscribeWrite(
        [this](const model::WriteItemsPtr& items) {
          seen_.Add(items);
          for (const auto& w : writeunit::ConvertWriteItems(*items, *registry_)) {
            std::lock_guard lk(mu_);
            if (user_ && w.Name == "User") user_->Write(w.WriteItems);
          }
        },
        100);
  }

  std::unique_ptr<leftcache::IStructure> registry_;
  std::unique_ptr<leftcache::cache::CacheManager> cache_;
  testsupport::Recorder<model::WriteItemsPtr> seen_;
  std::shared_ptr<inputs::HandOver> out_;
  std::mutex mu_;
  inputs::user::User* user_ = nullptr;
  std::jthread run_;
  eventbus::Subscription writes_;
};

void Change(std::vector<model::GoRecord> records) { eventbus::PublishCOVRecords(model::MakeRecords(std::move(records))); }

class SynchronizerTest : public testing::Test {
 protected:
  void SetUp() override { gw_.Writes(50ms); }
  Gateway& gw_ = Gateway::Get();
};

constexpr uint8_t kGood = model::QUALITY_GOOD;

TEST_F(SynchronizerTest, BatchesBecomeOneWriteRequestEach) {
  synchronizerAgent a;
  ASSERT_FALSE(a.Start({}, std::any(std::vector<model::SyncSet>{
                               {"s1", "d1"}, {"s1", "d2"}, {"s2", "e1"}, {"s1", "d3"}, {"s1", "d1"}})));
  // One source with its destinations (a pair listed twice: twice).
  Change({{"s1", kGood, "5", 0}});
  EXPECT_EQ(gw_.Writes(), (std::vector<WriteItemList>{{{"d1", "5"}, {"d2", "5"}, {"d3", "5"}, {"d1", "5"}}}));
  // Two sources in one batch: one request with the items of both, in record order.
  Change({{"s2", kGood, "x", 0}, {"s1", kGood, "1.50", 0}});
  EXPECT_EQ(gw_.Writes(),
            (std::vector<WriteItemList>{{{"e1", "x"}, {"d1", "1.50"}, {"d2", "1.50"}, {"d3", "1.50"}, {"d1", "1.50"}}}));
  // Not Good, not a source, an empty batch: nothing.
  Change({{"s1", model::QUALITY_BAD, "6", 0}, {"s1", 0x40, "7", 0}, {"other", kGood, "1", 0}});
  Change({});
  EXPECT_EQ(gw_.Writes().size(), 0u);
}

TEST_F(SynchronizerTest, ChainThroughUserInputsAndTheWriteConverter) {
  testsupport::TempDir d;
  inputs::user::User user(d.path());
  user.EnableWriteCallBack();
  gw_.SetUser(&user);
  ASSERT_FALSE(user.Start(
      R"([{"id":"A","defaultValue":"0"},{"id":"B","defaultValue":"0"},{"id":"C","defaultValue":"0"},{"id":"S","defaultValue":"0"}])"));
  for (int i = 0; i < 200 && gw_.Value("C") != "0"; ++i) std::this_thread::sleep_for(10ms);
  {
    synchronizerAgent a;
    ASSERT_FALSE(a.Start({}, std::any(std::vector<model::SyncSet>{{"A", "B"}, {"B", "C"}, {"S", "S"}})));
    eventbus::PublishWrite(WriteItemList{{"A", "42"}});
    for (int i = 0; i < 300 && gw_.Value("C") != "42"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(gw_.Value("B"), "42");
    EXPECT_EQ(gw_.Value("C"), "42");  // C follows A
    auto w = gw_.Writes();
    EXPECT_EQ(w, (std::vector<WriteItemList>{{{"A", "42"}}, {{"B", "42"}}, {{"C", "42"}}}));
    // A pair whose destination is its source: written back once, no more.
    eventbus::PublishWrite(WriteItemList{{"S", "7"}});
    EXPECT_EQ(gw_.Writes(500ms), (std::vector<WriteItemList>{{{"S", "7"}}, {{"S", "7"}}}));
    EXPECT_EQ(gw_.Value("S"), "7");
  }
  gw_.SetUser(nullptr);
}

TEST_F(SynchronizerTest, StartChecksAndProvider) {
  synchronizerAgent a;
  testing::internal::CaptureStdout();
  auto err = a.Start({}, std::any(1));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.value_or(""), "synchronizer configure is not validate");
  EXPECT_EQ(out, "synchronizer configure is not validate\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(a.Start({}, std::any(std::vector<model::SyncSet>{})).value_or(""), "no item in synchronizer");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testsupport::TempDir d;
  auto db = testsupport::OpenConfigDb(d / "c.db", {"INSERT INTO left_handler_synchronizer VALUES "
                                                   "('a','b'),('a',''),('a',NULL),(NULL,'c'),('x','y'),('a','c')"});
  leftdb::handlerSets::synchronizerSets::synchronizerProvider p;
  testing::internal::CaptureStdout();
  auto [conf, perr] = p.GetSets(*db);
  out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(perr);
  const auto* sets = std::any_cast<std::vector<model::SyncSet>>(&conf);
  ASSERT_TRUE(sets);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : *sets) got.push_back({s.SourceTag, s.DestTag});
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"x", "y"}, {"a", "c"}}));
  EXPECT_NE(out.find("ERROR LeftDB"), std::string::npos) << out;  // the NULL source
}

}  // namespace
}  // namespace left::handlers::synchronizer
