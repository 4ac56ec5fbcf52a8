#include "right/outputs/mqttService/topics/pubTopics/pubTopics.h"
#include "right/outputs/mqttService/link_base.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <unordered_set>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "right/outputs/mqttService/topics/fulldisk_store.h"
#include "tests/support/configdb.h"
#include "tests/support/mosquitto.h"
#include "utils/lane.h"
#include "utils/runtime.h"

namespace right::outputs::mqttService::topics::pubTopics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint8_t G = model::QUALITY_GOOD;

template <class F>
bool WaitUntil(F f, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A private program folder with templates, a private store manager and a
// broker with a client connected to it.
class TopicTest : public ::testing::Test {
 protected:
  TopicTest() : old_(fs::current_path()) {
    fs::current_path(dir_.path());
    Write("mqtt/realtime/json.js", "JSON.stringify(data)");
    Write("mqtt/realtime/ids.js", "data.map(function (r) { return r.id + '=' + r.val; }).join(',')");
    Write("mqtt/realtime/counter.js", "if (typeof n === 'undefined') { n = 0; } n += 1; 'run-' + n");
    Write("mqtt/realtime/empty.js", "");
    Write("mqtt/realtime/throws.js", "throw new Error('bad data')");
    Write("mqtt/realtime/blank.js", "''");
    store_ = std::make_unique<storeManager>(dir_ / "mqttCache");
    store_->initStoreDB({"L"});
    link_.Name = "L";
    prefix_ = "pt" + std::to_string(::getpid()) + ".";
  }
  ~TopicTest() override { fs::current_path(old_); }

  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(rel).parent_path());
    std::ofstream(rel, std::ios::binary) << text;
  }

  ClientPtr Connect(std::chrono::seconds keep_alive = std::chrono::seconds(60)) { return ConnectTo(broker_, keep_alive); }
  ClientPtr ConnectTo(const testsupport::Mosquitto& broker, std::chrono::seconds keep_alive) {
    utils::mqtt::Options opt;
    opt.keep_alive = keep_alive;
    opt.server_uri = broker.PlainUri();
    opt.client_id = "pt-" + std::to_string(::getpid()) + "-" + std::to_string(++clients_);
    opt.username = broker.User();
    opt.password = broker.Password();
    opt.connect_timeout = std::chrono::seconds(20);
    std::string err;
    ClientPtr c = utils::mqtt::Client::Create(opt, {}, &err);
    EXPECT_TRUE(c) << err;
    if (c) {
      auto r = c->Connect();
      EXPECT_TRUE(r.ok()) << r.error;
    }
    return c;
  }

  std::shared_ptr<RealTimeDataTopic> RealData(const std::string& tmpl, const std::string& config,
                                              const std::string& topic = "rt", int qos = 1) {
    PublishStruct row;
    row.Id = 1;
    row.Topic = topic;
    row.Class = kClassRealData;
    row.Qos = static_cast<uint8_t>(qos);
    row.TemplateOrMessage = tmpl;
    row.Config = config;
    return std::make_shared<RealTimeDataTopic>(link_, row, store_.get());
  }

  // The history row of topic "hist" with its configuration.
  static PublishStruct HistoryRow(const std::string& config) {
    PublishStruct row;
    row.Topic = "hist";
    row.Class = kClassHistory;
    row.Qos = 1;
    row.Config = config;
    return row;
  }

  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    for (;;) {
      auto s = store_->SendFirstRowHistory("L", [&](const std::string& p) -> Error {
        out.push_back(p);
        return std::nullopt;
      });
      if (!s.fetched) return out;
    }
  }

  std::string Tag(const std::string& t) { return prefix_ + t; }

  // A RealData topic in collection mode with a History topic, over the tag
  // `tag`, running on `client`, once its first payload ("tag=v0") reached
  // `sub`; null when it never did.
  std::shared_ptr<RealTimeDataTopic> CollectionOnline(const ClientPtr& client, testsupport::MosquittoSub& sub,
                                                      const std::string& tag) {
    leftcache::cache::InsertCache({{tag, G, "v0", 100}});
    auto topic = RealData("ids.js", R"({"publishType":"collection"})");
    topic->SetRelationTags({tag});
    topic->SetHasHistoryTopic(true);
    if (topic->Run(client)) return nullptr;
    topic->SetLinkState(true);
    const bool online = WaitUntil([&] {
      eventbus::PublishCollectRecords(model::MakeRecords({{tag, G, "v0", 100}}));
      return sub.WaitFor("rt", 500ms).has_value();
    });
    if (online) return topic;
    topic->Stop();
    return nullptr;
  }

  testsupport::TempDir dir_;
  fs::path old_;
  testsupport::Mosquitto broker_;
  std::unique_ptr<storeManager> store_;
  LinkStruct link_;
  std::string prefix_;
  int clients_ = 0;
};

TEST_F(TopicTest, RunRefusesMissingTemplatesAndTags) {
  auto missing = RealData("nope.js", R"({"publishType":"timer"})");
  missing->SetRelationTags({Tag("a")});
  auto err = missing->Run(nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "实时主题：[rt]内容为空, 请检查模板文件路径是否正确");

  auto empty = RealData("empty.js", R"({"publishType":"timer"})");
  empty->SetRelationTags({Tag("a")});
  EXPECT_TRUE(empty->Run(nullptr));

  auto escaping = RealData("../../etc/passwd", R"({"publishType":"timer"})");
  escaping->SetRelationTags({Tag("a")});
  EXPECT_TRUE(escaping->Run(nullptr));

  auto notags = RealData("json.js", R"({"publishType":"timer"})");
  err = notags->Run(nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "实时数据主题: [rt] 没有上传数据点");

  // An unsupported mode starts nothing and succeeds.
  auto odd = RealData("json.js", R"({"publishType":"Timer"})");
  odd->SetRelationTags({Tag("a")});
  EXPECT_FALSE(odd->Run(nullptr));
  odd->Stop();

  // A config that is not JSON: every 10 s, Good records only.
  auto fallback = RealData("json.js", "not json");
  EXPECT_EQ(fallback->Policy(), (RealTimePolicy{"timer", 10, 0, {"statusGood"}}));
}

TEST_F(TopicTest, UploadRendersPublishesOrKeeps) {
  auto client = Connect();
  testsupport::MosquittoSub sub(broker_, {"rt", "rt2"});
  leftcache::cache::InsertCache({{Tag("a"), G, "1", 100}, {Tag("b"), 0, "2", 200}});

  auto topic = RealData("json.js", R"({"publishType":"timer","freq":3600})");
  topic->SetRelationTags({Tag("a"), Tag("b")});
  topic->SetHasHistoryTopic(true);
  ASSERT_FALSE(topic->Run(client));
  topic->SetLinkState(true);

  // Connected: published; each record's fields printed once, status a number.
  topic->Upload({Tag("a"), Tag("b")});
  const std::string want = R"([{"id":")" + Tag("a") + R"(","status":192,"val":"1","timestamp":100},{"id":")" +
                           Tag("b") + R"(","status":0,"val":"2","timestamp":200}])";
  EXPECT_EQ(sub.WaitFor("rt"), want);

  // Down with a History topic: kept in the link's store, not published.
  topic->SetLinkState(false);
  topic->Upload({Tag("b")});
  leftcache::cache::InsertCache({{Tag("b"), G, "3", 300}});
  topic->Upload({Tag("b")});
  EXPECT_THAT(Stored(), ElementsAre(R"([{"id":")" + Tag("b") + R"(","status":0,"val":"2","timestamp":200}])",
                                    R"([{"id":")" + Tag("b") + R"(","status":192,"val":"3","timestamp":300}])"));

  // Nothing to upload: nothing kept.
  topic->Upload({Tag("never-cached")});
  topic->Upload({});
  EXPECT_THAT(Stored(), ElementsAre());

  // A failed publish is kept too; without History it is dropped.
  topic->SetLinkState(true);
  broker_.Stop();
  topic->Upload({Tag("a")});
  EXPECT_EQ(Stored().size(), 1u);
  topic->SetHasHistoryTopic(false);
  topic->Upload({Tag("a")});
  EXPECT_THAT(Stored(), ElementsAre());
  topic->Stop();
  EXPECT_EQ(sub.Messages().size(), 1u);
}

TEST_F(TopicTest, TemplateFailuresAndEmptyResultsPublishNothing) {
  auto client = Connect();
  leftcache::cache::InsertCache({{Tag("a"), G, "1", 100}});
  for (const char* t : {"throws.js", "blank.js"}) {
    auto topic = RealData(t, R"({"publishType":"timer","freq":3600})");
    topic->SetRelationTags({Tag("a")});
    topic->SetHasHistoryTopic(true);
    ASSERT_FALSE(topic->Run(client));
    topic->Upload({Tag("a")});  // link down: would be kept if it rendered
    topic->Stop();
  }
  EXPECT_THAT(Stored(), ElementsAre());
}

TEST_F(TopicTest, InterpreterGlobalsPersistPerTopic) {
  leftcache::cache::InsertCache({{Tag("a"), G, "1", 100}});
  auto first = RealData("counter.js", R"({"publishType":"timer","freq":3600})");
  auto second = RealData("counter.js", R"({"publishType":"timer","freq":3600})");
  for (auto* t : {first.get(), second.get()}) {
    t->SetRelationTags({Tag("a")});
    t->SetHasHistoryTopic(true);
  }
  first->Upload({Tag("a")});
  first->Upload({Tag("a")});
  second->Upload({Tag("a")});
  EXPECT_THAT(Stored(), ElementsAre("run-1", "run-2", "run-1"));
}

TEST_F(TopicTest, ValueChangedFilterPerTopic) {
  leftcache::cache::InsertCache({{Tag("a"), G, "1", 100}, {Tag("b"), G, "1", 100}});
  auto first = RealData("ids.js", R"({"publishType":"timer","freq":3600,"filter":["valueChanged"]})");
  auto second = RealData("ids.js", R"({"publishType":"timer","freq":3600,"filter":["valueChanged"]})");
  for (auto* t : {first.get(), second.get()}) {
    t->SetRelationTags({Tag("a"), Tag("b")});
    t->SetHasHistoryTopic(true);
  }
  const std::vector<std::string> ids{Tag("a"), Tag("b")};
  first->Upload(ids);                                         // first: all
  first->Upload(ids);                                         // nothing changed: no payload
  leftcache::cache::InsertCache({{Tag("a"), G, "2", 101}});   // a changed
  first->Upload(ids);                                         // a
  leftcache::cache::InsertCache({{Tag("b"), 0, "1", 102}});   // b went bad, same text
  first->Upload(ids);                                         // nothing
  leftcache::cache::InsertCache({{Tag("b"), G, "1", 103}});   // b Good again
  first->Upload(ids);                                         // b
  second->Upload(ids);  // the other topic still sees everything as new
  const std::string a = Tag("a"), b = Tag("b");
  EXPECT_THAT(Stored(), ElementsAre(a + "=1," + b + "=1", a + "=2", b + "=1", a + "=2," + b + "=1"));
}

TEST_F(TopicTest, CollectionModeUploadsCacheValuesOfRelatedTags) {
  auto client = Connect();
  testsupport::MosquittoSub sub(broker_, {"rt"});
  leftcache::cache::InsertCache({{Tag("a"), G, "cached", 100}});
  auto topic = RealData("ids.js", R"({"publishType":"collection"})");
  topic->SetRelationTags({Tag("a")});
  ASSERT_FALSE(topic->Run(client));
  topic->SetLinkState(true);
  // The reader task subscribes the bus on its own: publish until it is there.
  ASSERT_TRUE(WaitUntil([&] {
    eventbus::PublishCollectRecords(model::MakeRecords({{Tag("a"), G, "batch value", 100}}));
    return sub.WaitFor("rt", 500ms).has_value();
  }));
  const size_t before = sub.Messages().size();
  EXPECT_EQ(sub.Messages().back().payload, Tag("a") + "=cached");
  // A batch without related tags uploads nothing; the next one does.
  eventbus::PublishCollectRecords(model::MakeRecords({{Tag("other"), G, "1", 1}}));
  leftcache::cache::InsertCache({{Tag("a"), G, "later", 101}});
  eventbus::PublishCollectRecords(model::MakeRecords({{Tag("other"), G, "1", 1}, {Tag("a"), G, "x", 1}}));
  ASSERT_TRUE(WaitUntil([&] { return sub.Messages().size() > before; }));
  auto msgs = sub.Messages();
  EXPECT_EQ(msgs.back().payload, Tag("a") + "=later");
  topic->Stop();
}

// Collected batches are rendered and sent while the ones before them are
// still on their way: with the broker stalled, every payload waits out the
// same publish time-out at about the same time (not one after the other),
// and each failed one is kept for History, in the order rendered.
TEST_F(TopicTest, CollectionSendsWhileEarlierPayloadsAreOnTheirWay) {
  auto client = Connect(30s);
  testsupport::MosquittoSub sub(broker_, {"rt"});
  auto topic = CollectionOnline(client, sub, Tag("p"));
  ASSERT_TRUE(topic);
  std::this_thread::sleep_for(300ms);  // what was sent meanwhile is answered
  ASSERT_TRUE(Stored().empty());

  broker_.Pause();
  std::vector<std::string> want;
  for (int i = 1; i <= 5; ++i) {
    const std::string v = "v" + std::to_string(i);
    leftcache::cache::InsertCache({{Tag("p"), G, v, 100 + i}});  // handed on to the collection bus
    want.push_back(Tag("p") + "=" + v);
    std::this_thread::sleep_for(100ms);
  }
  // one publish wait (5 s) and slack, far below five waits in a row; under
  // load the topic may merge waiting batches (a tag once, its newest value),
  // so what is stored is the values in order, ending with the last one
  std::this_thread::sleep_for(7s);
  const auto stored = Stored();
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back(), want.back());
  auto next = want.begin();
  for (const auto& p : stored) {
    next = std::find(next, want.end(), p);
    ASSERT_NE(next, want.end()) << p << " out of order";
    ++next;
  }
  broker_.Resume();
  topic->Stop();
}

// A topic whose broker stopped reading holds its own lane only: a topic of
// another link keeps uploading every collected value at once, and plain jobs
// on the executor are not held up, while the stalled topic's window is full
// and its lane waits for answers that never come.
TEST_F(TopicTest, StalledBrokerHoldsOnlyItsTopicsLane) {
  testsupport::Mosquitto other;
  auto stalledClient = Connect(30s);
  auto liveClient = ConnectTo(other, 30s);
  testsupport::MosquittoSub sub(broker_, {"rt"});
  testsupport::MosquittoSub otherSub(other, {"rt"});
  auto stalled = CollectionOnline(stalledClient, sub, Tag("s"));
  ASSERT_TRUE(stalled);
  leftcache::cache::InsertCache({{Tag("l"), G, "v0", 100}});
  auto live = RealData("ids.js", R"({"publishType":"collection"})");
  live->SetRelationTags({Tag("l")});
  ASSERT_FALSE(live->Run(liveClient));
  live->SetLinkState(true);

  broker_.Pause();
  utils::Lane plain("plain", utils::Kind::Core);  // another component's jobs
  // more payloads than the window: the stalled topic's lane waits for the
  // oldest answer
  for (size_t i = 1; i <= RealTimeDataTopic::kWindow + 8; ++i) {
    leftcache::cache::InsertCache({{Tag("s"), G, "v" + std::to_string(i), static_cast<int64_t>(100 + i)}});
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(300ms);
  for (int i = 1; i <= 10; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    const std::string want = Tag("l") + "=v" + std::to_string(i);
    leftcache::cache::InsertCache({{Tag("l"), G, "v" + std::to_string(i), 100 + i}});
    ASSERT_TRUE(WaitUntil([&] { return !otherSub.OnTopic("rt").empty() && otherSub.OnTopic("rt").back() == want; },
                          3s))
        << want;
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    plain.Post([ran] { ran->set_value(); });
    EXPECT_EQ(done.wait_for(1s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << want;
  }
  broker_.Resume();
  stalled->Stop();
  live->Stop();
}

// A payload made once the link is known down waits behind the ones still on
// their way: History gets every payload in the order it was made.
TEST_F(TopicTest, PayloadsKeptWhileDownStayBehindThoseOnTheirWay) {
  auto client = Connect(30s);
  testsupport::MosquittoSub sub(broker_, {"rt"});
  auto topic = CollectionOnline(client, sub, Tag("q"));
  ASSERT_TRUE(topic);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(Stored().empty());

  broker_.Pause();
  leftcache::cache::InsertCache({{Tag("q"), G, "v1", 101}});  // on its way, never answered
  std::this_thread::sleep_for(300ms);
  topic->SetLinkState(false);
  for (int i = 2; i <= 4; ++i) {
    leftcache::cache::InsertCache({{Tag("q"), G, "v" + std::to_string(i), 100 + i}});
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(7s);  // v1's publish wait (5 s) ends
  EXPECT_THAT(Stored(), ElementsAre(Tag("q") + "=v1", Tag("q") + "=v2", Tag("q") + "=v3", Tag("q") + "=v4"));
  broker_.Resume();
  topic->Stop();
}

TEST_F(TopicTest, CollectionQueueMergesWhenFull) {
  // A broker that answers nothing holds the first upload for the publish
  // wait; meanwhile the topic keeps taking batches off the bus into its
  // queue, and once that is full the tag ids join the newest batch, so the
  // last collected value is still uploaded.
  auto client = Connect();
  testsupport::MosquittoSub sub(broker_, {"rt"});
  std::vector<std::string> tags;
  for (int i = 0; i < 200; ++i) tags.push_back(Tag("m" + std::to_string(i)));
  auto topic = RealData("ids.js", R"({"publishType":"collection"})", "rt", 1);
  topic->SetRelationTags(tags);
  topic->SetHasHistoryTopic(true);
  ASSERT_FALSE(topic->Run(client));
  topic->SetLinkState(true);
  leftcache::cache::InsertCache({{tags[0], G, "0", 0}});
  ASSERT_TRUE(WaitUntil([&] {  // the reader task is subscribed
    eventbus::PublishCollectRecords(model::MakeRecords({{tags[0], G, "0", 0}}));
    return sub.WaitFor("rt", 500ms).has_value();
  }));
  broker_.Pause();
  for (int i = 0; i < 200; ++i) {
    leftcache::cache::InsertCache({{tags[i], G, std::to_string(i), i}});
    eventbus::PublishCollectRecords(model::MakeRecords({{tags[i], G, std::to_string(i), i}}));
    std::this_thread::sleep_for(2ms);
  }
  broker_.Resume();
  const std::string last = tags[199] + "=199";
  std::vector<std::string> stored;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& m : sub.Messages()) {
          if (m.payload.find(last) != std::string::npos) return true;
        }
        for (const auto& p : Stored()) stored.push_back(p);
        for (const auto& p : stored) {
          if (p.find(last) != std::string::npos) return true;
        }
        return false;
      },
      60s));
  topic->Stop();
}

TEST_F(TopicTest, TimerModeFreqZeroIsOnePerSecond) {
  auto client = Connect();
  testsupport::MosquittoSub sub(broker_, {"rt"});
  leftcache::cache::InsertCache({{Tag("a"), G, "1", 1}});
  auto topic = RealData("ids.js", R"({"publishType":"timer","freq":0})");
  topic->SetRelationTags({Tag("a")});
  ASSERT_FALSE(topic->Run(client));
  topic->SetLinkState(true);
  EXPECT_TRUE(WaitUntil([&] { return sub.Messages().size() >= 2; }));
  topic->Stop();
}

TEST_F(TopicTest, ClockModeUploadsOnWholeSecondsAndStopsAtOnce) {
  auto client = Connect();
  testsupport::MosquittoSub sub(broker_, {"rt"});
  leftcache::cache::InsertCache({{Tag("a"), G, "1", 1}});
  auto topic = RealData("ids.js", R"({"publishType":"clock","clockFreq":1})");
  topic->SetRelationTags({Tag("a")});
  ASSERT_FALSE(topic->Run(client));
  topic->SetLinkState(true);
  EXPECT_TRUE(WaitUntil([&] { return sub.Messages().size() >= 2; }));
  auto t0 = std::chrono::steady_clock::now();
  topic->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  std::this_thread::sleep_for(300ms);  // an upload just before Stop arrives
  size_t n = sub.Messages().size();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(sub.Messages().size(), n);
}

// The wall clock set back a day (NTP correcting a board whose clock ran
// ahead), then forward a year: the clock mode uploads on at the new clock's
// whole seconds, without catching up the seconds passed over.
TEST_F(TopicTest, ClockModeFollowsAWallClockSetBackOrForward) {
  auto client = Connect();
  testsupport::MosquittoSub sub(broker_, {"rt"});
  leftcache::cache::InsertCache({{Tag("a"), G, "1", 1}});
  auto topic = RealData("ids.js", R"({"publishType":"clock","clockFreq":1})");
  topic->SetRelationTags({Tag("a")});
  auto offset = std::make_shared<std::atomic<int64_t>>(0);  // seconds added to the system clock
  topic->SetWallClock([offset] { return std::chrono::system_clock::now() + std::chrono::seconds(offset->load()); });
  ASSERT_FALSE(topic->Run(client));
  topic->SetLinkState(true);
  ASSERT_TRUE(WaitUntil([&] { return sub.Messages().size() >= 2; }));
  for (int64_t shift : {-86400LL, 365 * 86400LL}) {
    SCOPED_TRACE(shift);
    *offset += shift;
    const size_t before = sub.Messages().size();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUntil([&] { return sub.Messages().size() >= before + 3; }, 10s));
    // one a second
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  }
  topic->Stop();
}

// Stored payloads -> connect -> every payload arrives in order at the pause
// (19 pauses of 200 ms between the first send and the last); the drain ends
// when the store is empty.
TEST_F(TopicTest, HistoryDrainsInOrderAndEnds) {
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(store_->StoreHistory("L", "p" + std::to_string(i)));
  auto client = Connect();
  testsupport::MosquittoSub sub(broker_, {"hist"});
  HistoryTopic h(link_, HistoryRow(R"({"freq":200})"), store_.get());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(h.Run(client));
  ASSERT_TRUE(WaitUntil([&] { return sub.Messages().size() >= 20; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 19 * 200ms);
  ASSERT_TRUE(WaitUntil([&] { return !h.Draining(); }));
  auto msgs = sub.Messages();
  ASSERT_EQ(msgs.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(msgs[i].payload, "p" + std::to_string(i));
  std::string out;
  EXPECT_TRUE(store_->FirstRowHistory("L", out));

  // A drain whose publishes fail keeps the payload at the front. (Stopped
  // first, as on a lost connection: stored while connected, it would be
  // drained at once.)
  h.Stop();
  ASSERT_FALSE(store_->StoreHistory("L", "kept"));
  broker_.Stop();
  ASSERT_FALSE(h.Run(client));
  ASSERT_TRUE(WaitUntil([&] { return !h.Draining(); }));
  EXPECT_THAT(Stored(), ElementsAre("kept"));
}

// A broker that stalls for longer than a publish waits while the connection
// lives on (keep-alive 30 s): the drain ends on the failed publish, but
// starts again after the link's retry period, and a payload stored while
// connected starts one too. Every payload arrives, in order, within one
// period after the broker resumes; none waits for a reconnect.
TEST_F(TopicTest, HistoryDrainResumesWhileTheLinkStaysUp) {
  const auto retry = mqttService::ConnectRetryPeriod();
  mqttService::SetConnectRetryPeriod(2s);
  auto client = Connect(30s);
  testsupport::MosquittoSub sub(broker_, {"hist"});
  HistoryTopic h(link_, HistoryRow(R"({"freq":0})"), store_.get());
  ASSERT_FALSE(h.Run(client));
  ASSERT_TRUE(WaitUntil([&] { return !h.Draining(); }));  // nothing stored yet

  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) {
    want.push_back("a" + std::to_string(i));
    ASSERT_FALSE(store_->StoreHistory("L", want.back()));
  }
  ASSERT_TRUE(WaitUntil([&] { return sub.Messages().size() >= 3; })) << "stored while connected: drained at once";

  broker_.Pause();
  for (int i = 0; i < 5; ++i) {
    want.push_back("b" + std::to_string(i));
    ASSERT_FALSE(store_->StoreHistory("L", want.back()));
  }
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(client->IsConnected());
  broker_.Resume();
  auto firsts = [&] {  // first arrivals, repeats dropped
    std::vector<std::string> out;
    for (const auto& m : sub.Messages()) {
      if (std::find(out.begin(), out.end(), m.payload) == out.end()) out.push_back(m.payload);
    }
    return out;
  };
  // one retry period, and slack for a loaded machine
  EXPECT_TRUE(WaitUntil([&] { return firsts().size() >= want.size(); }, 2s + 4s)) << firsts().size();
  EXPECT_EQ(firsts(), want);
  EXPECT_TRUE(Stored().empty());
  mqttService::SetConnectRetryPeriod(retry);
}

// A drain with no pause keeps a window of publishes on its way. The broker
// stalls for 8 s in the middle (the connection lives on): the drain ends on
// the time-out keeping every unacknowledged record and resumes from the
// oldest; every record arrives, first arrivals in order, and no more than
// one window is sent twice.
TEST_F(TopicTest, WindowedDrainAcrossABrokerStall) {
  const auto retry = mqttService::ConnectRetryPeriod();
  mqttService::SetConnectRetryPeriod(2s);
  std::vector<std::string> want;
  // enough records that the drain is still going when the subscriber,
  // slower under load, has seen the first 200
  for (int i = 0; i < 20000; ++i) {
    want.push_back("w" + std::to_string(i) + std::string(200, 'x'));
    ASSERT_FALSE(store_->StoreHistory("L", want.back()));
  }
  auto client = Connect(30s);
  testsupport::MosquittoSub sub(broker_, {"hist"});
  HistoryTopic h(link_, HistoryRow(R"({"freq":0})"), store_.get());
  ASSERT_FALSE(h.Run(client));
  ASSERT_TRUE(WaitUntil([&] { return sub.Messages().size() >= 200; }, 60s));
  broker_.Pause();
  std::this_thread::sleep_for(8s);
  ASSERT_TRUE(client->IsConnected());
  auto firsts = [&] {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& m : sub.Messages()) {
      if (seen.insert(m.payload).second) out.push_back(m.payload);
    }
    return out;
  };
  ASSERT_LT(firsts().size(), want.size()) << "the stall came after the drain";
  broker_.Resume();
  EXPECT_TRUE(WaitUntil([&] { return firsts().size() >= want.size(); }, 120s)) << firsts().size();
  EXPECT_TRUE(firsts() == want);
  EXPECT_LE(sub.Messages().size() - want.size(), HistoryTopic::kWindow);
  EXPECT_TRUE(WaitUntil([&] { return !h.Draining(); }));
  EXPECT_TRUE(Stored().empty());
  mqttService::SetConnectRetryPeriod(retry);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The disk fills while the link is down: the payloads kept before stay, the
// ones made while it is full are refused, with a line for each kind rather
// than for each payload. The link comes back while the disk is still full:
// the drain cannot read the store and reads it again every kFetchRetry
// while the connection stays up; once there is space again every kept
// payload arrives, in order, with no reconnect. Both kinds of drain.
TEST_F(TopicTest, HistoryDrainRetriesAStoreThatCannotBeRead) {
  const std::string tag = Tag("full");
  int round = 0;
  for (const char* config : {R"({"freq":0})", R"({"freq":50})"}) {
    SCOPED_TRACE(config);
    const std::string root = dir_ / ("full" + std::to_string(++round));
    store_ = std::make_unique<storeManager>(root);
    std::shared_ptr<seriescache::ISeriesCache> real;
    ASSERT_FALSE(seriescache::New(root, "L", kStoreCapacity, kStoreMaxSize, real));
    auto disk = std::make_shared<FullDiskStore>(real);
    store_->AddStore("L", disk);
    auto topic = RealData("ids.js", R"({"publishType":"timer","freq":3600})");
    topic->SetRelationTags({tag});
    topic->SetHasHistoryTopic(true);  // link down: uploads are kept
    auto client = Connect(30s);
    testsupport::MosquittoSub sub(broker_, {"hist"});
    HistoryTopic h(link_, HistoryRow(config), store_.get());

    std::vector<std::string> want;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 20; ++i) {
      leftcache::cache::InsertCache({{tag, G, "v" + std::to_string(i), 100 + i}});
      if (i == 5) disk->full = true;
      if (i < 5) want.push_back(tag + "=v" + std::to_string(i));
      topic->Upload({tag});
    }
    EXPECT_FALSE(h.Run(client));
    EXPECT_TRUE(WaitUntil([&] { return disk->failedReads >= 3; }, 2 * HistoryTopic::kFetchRetry + 6s))
        << "the drain gave up on the failed read";
    EXPECT_TRUE(h.Draining());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(out, "实时数据主题：[rt] 缓存数据"), 1u) << out;
    EXPECT_EQ(Count(out, "insert mqttCache failure err: write record: No space left on device"), 1u) << out;
    EXPECT_EQ(Count(out, "历史主题:[hist] 从缓存中获取第一条历史数据出错:unzip: No space left on device"), 1u) << out;
    EXPECT_TRUE(sub.Messages().empty());

    disk->full = false;
    // one retry period, and slack for a loaded machine
    ASSERT_TRUE(WaitUntil([&] { return sub.Messages().size() >= want.size(); }, HistoryTopic::kFetchRetry + 4s));
    std::vector<std::string> got;
    for (const auto& m : sub.Messages()) got.push_back(m.payload);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(WaitUntil([&] { return !h.Draining(); }));  // empty: the drain ends
    EXPECT_TRUE(client->IsConnected());
    EXPECT_TRUE(Stored().empty());
  }
}

TEST_F(TopicTest, HistoryStopEndsTheDrainAndRunWaitsForIt) {
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(store_->StoreHistory("L", "p" + std::to_string(i)));
  auto client = Connect();
  testsupport::MosquittoSub sub(broker_, {"hist"});
  HistoryTopic h(link_, HistoryRow(R"({"freq":200})"), store_.get());
  ASSERT_FALSE(h.Run(client));
  ASSERT_TRUE(WaitUntil([&] { return sub.Messages().size() >= 2; }));
  h.Stop();
  ASSERT_TRUE(WaitUntil([&] { return !h.Draining(); }));
  // Stop and start again at once: still every payload once or more, in order.
  h.Stop();
  ASSERT_FALSE(h.Run(client));
  h.Stop();
  ASSERT_FALSE(h.Run(client));
  ASSERT_TRUE(WaitUntil([&] {
    std::string out;
    return store_->FirstRowHistory("L", out).has_value();
  }, 60s));
  // A row leaves the store once the broker has taken it; the subscriber gets
  // it a moment later.
  std::vector<std::string> firsts;
  WaitUntil([&] {
    firsts.clear();
    for (const auto& m : sub.Messages()) {
      if (std::find(firsts.begin(), firsts.end(), m.payload) == firsts.end()) firsts.push_back(m.payload);
    }
    return firsts.size() >= 50;
  });
  ASSERT_EQ(firsts.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(firsts[i], "p" + std::to_string(i));
}

}  // namespace
}  // namespace right::outputs::mqttService::topics::pubTopics
