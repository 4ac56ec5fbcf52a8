#include "right/outputs/mqttService/topics/subTopics/write.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "left/inputs/knxip/knxip.h"
#include "left/inputs/knxip/test_support.h"
#include "left/writeunit/writeunit.h"
#include "leftcache/leftcache.h"
#include "right/outputs/mqttService/topics/subTopics/test_helpers.h"
#include "tests/support/fakeleftcache.h"
#include "utils/runtime.h"

namespace right::outputs::mqttService::topics::subTopics {
namespace {

using namespace subtopics_test;

// Each result takes the write of its own token, once; results of writes
// nobody here waits for (token 0, a token never given out) take nothing.
// Past the bound of a tag the tag's oldest write gives way and is handed
// back, so its result can never answer another write.
TEST(PendingWrites, EachTokenItsOwnWriteOnce) {
  PendingWrites p;
  EXPECT_FALSE(p.Pop(1));
  ASSERT_TRUE(p.Push({1, "t", "1", "a"}));
  ASSERT_TRUE(p.Push({2, "t", "2", "b"}));
  ASSERT_TRUE(p.Push({3, "u", "3", "x"}));
  EXPECT_FALSE(p.Push({2, "u", "4", "again"}));  // a token is taken once
  EXPECT_EQ(p.Waiting("t"), 2u);
  EXPECT_FALSE(p.Pop(0));
  EXPECT_FALSE(p.Pop(99));
  EXPECT_EQ(p.Pop(2), "b");
  EXPECT_FALSE(p.Pop(2));
  EXPECT_EQ(p.Pop(3), "x");
  EXPECT_EQ(p.Pop(1), "a");
  EXPECT_EQ(p.Size(), 0u);
  // Results that never come do not pile up without end: the oldest of the
  // tag gives way, and another tag's writes stay.
  ASSERT_TRUE(p.Push({50, "u", "u", "other"}));
  for (size_t i = 0; i < PendingWrites::kPerTagLimit + 5; ++i) {
    std::optional<PendingWrites::Write> dropped;
    ASSERT_TRUE(p.Push({100 + i, "t", "v" + std::to_string(i), std::to_string(i)}, &dropped));
    if (i < PendingWrites::kPerTagLimit) {
      EXPECT_FALSE(dropped) << i;
    } else {
      ASSERT_TRUE(dropped) << i;
      const size_t old = i - PendingWrites::kPerTagLimit;
      EXPECT_EQ(dropped->token, 100 + old);
      EXPECT_EQ(dropped->tagId, "t");
      EXPECT_EQ(dropped->value, "v" + std::to_string(old));
      EXPECT_EQ(dropped->seq, std::to_string(old));
    }
  }
  EXPECT_EQ(p.Waiting("t"), PendingWrites::kPerTagLimit);
  EXPECT_FALSE(p.Pop(100));  // gave way: its result answers nothing
  EXPECT_EQ(p.Pop(105), "5");
  EXPECT_EQ(p.Pop(100 + PendingWrites::kPerTagLimit + 4), std::to_string(PendingWrites::kPerTagLimit + 4));
  EXPECT_EQ(p.Pop(50), "other");
}

// The table as a whole stays bounded (its oldest gives way), and entries
// whose result never came expire.
TEST(PendingWrites, BoundedAndExpiring) {
  PendingWrites p;
  size_t gaveWay = 0;
  for (size_t i = 0; i < PendingWrites::kTotalLimit + 10; ++i) {
    std::optional<PendingWrites::Write> dropped;
    p.Push({i + 1, "t" + std::to_string(i), "", "s" + std::to_string(i)}, &dropped);
    if (dropped) {
      EXPECT_EQ(dropped->seq, "s" + std::to_string(gaveWay));
      ++gaveWay;
    }
  }
  EXPECT_EQ(gaveWay, 10u);
  EXPECT_EQ(p.Size(), PendingWrites::kTotalLimit);
  EXPECT_FALSE(p.Pop(1));
  EXPECT_EQ(p.Pop(11), "s10");
  EXPECT_EQ(p.Pop(PendingWrites::kTotalLimit + 10), "s" + std::to_string(PendingWrites::kTotalLimit + 9));

  PendingWrites shortLived(std::chrono::milliseconds(200));
  shortLived.Push({1, "old", "", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  shortLived.Push({2, "new", "", "2"});
  EXPECT_EQ(shortLived.Size(), 1u);
  EXPECT_EQ(shortLived.Waiting("old"), 0u);
  EXPECT_FALSE(shortLived.Pop(1));
  EXPECT_EQ(shortLived.Pop(2), "2");
}

TEST(ParseWriteRequest, MembersAndTypes) {
  const struct {
    const char* text;
    bool ok;
    size_t tags;
  } cases[] = {
      {R"({"topic":"a","value":"v","writeTags":[{"writeTagID":"t","writeValue":"1","seq":"s"}]})", true, 1},
      {R"({})", true, 0},
      {R"(null)", true, 0},
      {R"({"TOPIC":"a","writetags":[{"WriteTagId":"t"}]})", true, 1},
      {R"({"topic":null,"writeTags":null})", true, 0},
      {R"({"topic":5})", false, 0},
      {R"({"value":true})", false, 0},
      {R"({"writeTags":{"writeTagID":"t"}})", false, 0},
      {R"({"writeTags":[{"writeTagID":"t","writeValue":1}]})", false, 0},
      {R"({"writeTags":["t"]})", false, 0},
      {R"([1,2])", false, 0},
      {R"(undefined)", false, 0},
      {R"(not json)", false, 0},
  };
  for (const auto& c : cases) {
    writesRetrunStruct r;
    EXPECT_EQ(ParseWriteRequest(c.text, r), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.writeTags.size(), c.tags) << c.text;
    }
  }
  writesRetrunStruct r;
  ASSERT_TRUE(ParseWriteRequest(R"({"TOPIC":"a","writetags":[{"WriteTagId":"t","seq":"q"}]})", r));
  EXPECT_EQ(r.topic, "a");
  EXPECT_EQ(r.writeTags[0].writeTagID, "t");
  EXPECT_EQ(r.writeTags[0].seq, "q");
}

// The write side of the gateway as the topic meets it: every list published
// on WriteEventBus is recorded and handed to the real write converter; the
// inputs "drvA" and "drvB" answer every write with success, "held" never
// does (the test answers those itself, see AnswerHeld), and the writes of
// "KNX_IP" go to the KNX input a test installs. The write bus keeps its
// subscribers for the life of the process, so the pipeline lives as long.
class WritePipeline {
 public:
  using Input = std::function<void(const model::GoWrite&)>;

  WritePipeline() {
    registry_.InsertTag({"plant.t1", "drvA", "dev", model::AO});
    registry_.InsertTag({"plant.t2", "drvB", "dev", model::AV});
    registry_.InsertTag({"plant.t3", "drvA", "dev", model::AI});  // read-only
    registry_.InsertTag({"held.t", "held", "dev", model::AV});
    registry_.InsertTag({"held.u", "held", "dev", model::AV});
    for (int i = 0; i < 500; ++i) registry_.InsertTag({"conc." + std::to_string(i), "drvB", "dev", model::AV});
    for (int i = 0; i < 5; ++i) registry_.InsertTag({"knx." + std::to_string(i), "KNX_IP", "dev", model::AV});
    // The write topic checks the process-wide registry.
    for (const auto& t : registry_.tags) leftcache::structure::InsertTag(t);
    sub_ = eventbus::SubscribeWrite(
        [this](const model::WriteItemsPtr& items) {
          {
            std::lock_guard lk(mu_);
            lists_.push_back(*items);
          }
          for (const auto& w : left::writeunit::ConvertWriteItems(*items, registry_)) {
            if (w.Name == "held") continue;
            if (w.Name == "KNX_IP") {
              std::lock_guard lk(mu_);
              if (knx_) knx_(w);
              continue;
            }
            for (const auto& i : w.WriteItems) eventbus::PublishWriteResult(model::ResultOf(i, true));
          }
        },
        16);
  }
  // The writes of "held" published so far, oldest first.
  std::vector<model::GoWriteItem> Held() {
    std::vector<model::GoWriteItem> out;
    for (const auto& l : Lists()) {
      for (const auto& i : l) {
        if (i.TagId.starts_with("held.")) out.push_back(i);
      }
    }
    return out;
  }
  // Answers the held write of `tag` = `value` as the input would.
  void AnswerHeld(const std::string& tag, const std::string& value, bool ok) {
    for (const auto& i : Held()) {
      if (i.TagId == tag && i.TagValue == value) {
        eventbus::PublishWriteResult(model::ResultOf(i, ok));
        return;
      }
    }
    ADD_FAILURE() << "no held write " << tag << "=" << value;
  }
  void SetKnx(Input fn) {
    std::lock_guard lk(mu_);
    knx_ = std::move(fn);
  }
  std::vector<model::WriteItemList> Lists() {
    std::lock_guard lk(mu_);
    return lists_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lists_.clear();
  }

 private:
  testsupport::FakeStructure registry_;
  std::mutex mu_;
  std::vector<model::WriteItemList> lists_;
  Input knx_;
  eventbus::Subscription sub_;
};

WritePipeline& Pipeline() {
  static WritePipeline p;
  return p;
}

// The loop keeps the interpreter busy a while, so concurrent runs contend.
constexpr const char* kRequestTemplate = R"JS(
var d = JSON.parse(data);
for (var i = 0; i < 20000; i++) {}
JSON.stringify({topic: d.ack ? "ack/" + currentTopic : "", value: "got " + d.id, writeTags: d.tags});
)JS";

// Tag t2's answers go to a topic of their own; every other answer has an
// empty "topic" and goes whole to the response topic.
constexpr const char* kAnswerTemplate = R"JS(
if (data.id === "plant.t2") {
  JSON.stringify({topic: "answer/t2", value: seq + ":" + data.status});
} else {
  JSON.stringify({topic: "", value: "", id: data.TagId, seq: seq, val: data.val, status: data.Status});
}
)JS";

class WriteTopicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pipeline().Clear();
    WriteFile(dir_.path() / "mqtt/write/req.js", kRequestTemplate);
    WriteFile(dir_.path() / "mqtt/writeResponse/sub/resp.js", kAnswerTemplate);
    row_.Topic = "gw/write";
    row_.Class = kClassWrite;
    row_.Qos = 1;
    row_.Template = "req.js";
    row_.Response = {"resp/all", 1, false, "sub/resp.js"};
    gateway_ = Connect(broker_, "gw");
    platform_ = Connect(broker_, "platform");
    ASSERT_TRUE(gateway_ && platform_);
  }
  void Send(const std::string& payload) {
    auto r = platform_->Publish("gw/write", payload, 1, false, 20s);
    ASSERT_TRUE(r.ok()) << r.error;
  }
  // The answers on the response topic, parsed, in arrival order.
  static std::vector<nlohmann::json> Answers(const testsupport::MosquittoSub& sub) {
    std::vector<nlohmann::json> out;
    for (const auto& p : Payloads(sub, "resp/all")) out.push_back(nlohmann::json::parse(p, nullptr, false));
    return out;
  }

  InDir dir_;
  testsupport::Mosquitto broker_;
  SubscribeStruct row_;
  std::shared_ptr<utils::mqtt::Client> gateway_, platform_;
};

TEST_F(WriteTopicTest, ThreeTagsAnsweredPerTemplate) {
  Pipeline();
  testsupport::MosquittoSub sub(broker_, {"ack/#", "answer/#", "resp/#"});
  auto topic = std::make_shared<WriteTopic>(LinkStruct{}, row_);
  ASSERT_EQ(topic->ClassName(), "Write");
  ASSERT_FALSE(topic->Subscribe(gateway_));
  EXPECT_TRUE(topic->ResultTaskRunning());

  Send(R"({"id":"r1","ack":true,"tags":[
    {"writeTagID":"plant.t1","writeValue":"11","seq":"s1"},
    {"writeTagID":"plant.t2","writeValue":"22","seq":""},
    {"writeTagID":"plant.t3","writeValue":"33","seq":"s3"}]})");

  EXPECT_EQ(sub.WaitFor("ack/gw/write"), "got r1");
  // t2 had no "seq": its pending entry held the written value.
  EXPECT_EQ(sub.WaitFor("answer/t2"), "22:true");
  ASSERT_TRUE(WaitUntil([&] { return Answers(sub).size() >= 2; }));
  std::map<std::string, nlohmann::json> byTag;
  for (const auto& a : Answers(sub)) byTag[a.value("id", "")] = a;
  ASSERT_EQ(byTag.size(), 2u);
  EXPECT_EQ(byTag["plant.t1"]["seq"], "s1");
  EXPECT_EQ(byTag["plant.t1"]["val"], "11");
  EXPECT_EQ(byTag["plant.t1"]["status"], true);
  // The read-only tag: refused by the write converter.
  EXPECT_EQ(byTag["plant.t3"]["seq"], "s3");
  EXPECT_EQ(byTag["plant.t3"]["status"], false);

  // One write request per tag, each holding one item.
  auto lists = Pipeline().Lists();
  ASSERT_EQ(lists.size(), 3u);
  std::set<std::string> ids;
  for (const auto& l : lists) {
    ASSERT_EQ(l.size(), 1u);
    ids.insert(l[0].TagId + "=" + l[0].TagValue);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"plant.t1=11", "plant.t2=22", "plant.t3=33"}));
  EXPECT_EQ(topic->Pending().Size(), 0u);

  ASSERT_FALSE(topic->UnSubscribe(gateway_));
  EXPECT_FALSE(topic->ResultTaskRunning());
}

TEST_F(WriteTopicTest, EachResultAnswersItsOwnWriteOnce) {
  Pipeline();
  testsupport::MosquittoSub sub(broker_, {"resp/#"});
  auto topic = std::make_shared<WriteTopic>(LinkStruct{}, row_);
  ASSERT_FALSE(topic->Subscribe(gateway_));
  Send(R"({"id":"a","tags":[{"writeTagID":"held.t","writeValue":"1","seq":"first"}]})");
  Send(R"({"id":"b","tags":[{"writeTagID":"held.t","writeValue":"2","seq":"second"}]})");
  ASSERT_TRUE(WaitUntil([&] { return topic->Pending().Waiting("held.t") == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return Pipeline().Held().size() == 2; }));

  // Writes by other components, to the same tags: no answer here.
  eventbus::PublishWriteResult({"held.u", "9", true});
  eventbus::PublishWriteResult({"held.t", "1", true});
  eventbus::PublishWriteResult({"held.t", "7", true, model::NewWriteToken()});
  // The second write's result comes first: it answers the second write.
  Pipeline().AnswerHeld("held.t", "2", false);
  Pipeline().AnswerHeld("held.t", "1", true);
  Pipeline().AnswerHeld("held.t", "2", true);  // a second result of one write
  // Results are handled in order: once the two are answered, the others are
  // behind us, and a marker request for held.u can follow.
  ASSERT_TRUE(WaitUntil([&] { return Answers(sub).size() >= 2; }));
  Send(R"({"id":"m","tags":[{"writeTagID":"held.u","writeValue":"4","seq":"marker"}]})");
  ASSERT_TRUE(WaitUntil([&] { return topic->Pending().Waiting("held.u") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Pipeline().Held().size() == 3; }));
  Pipeline().AnswerHeld("held.u", "4", true);

  ASSERT_TRUE(WaitUntil([&] { return Answers(sub).size() >= 3; }));
  std::this_thread::sleep_for(200ms);
  auto answers = Answers(sub);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["seq"], "second");
  EXPECT_EQ(answers[0]["val"], "2");
  EXPECT_EQ(answers[0]["status"], false);
  EXPECT_EQ(answers[1]["seq"], "first");
  EXPECT_EQ(answers[1]["val"], "1");
  EXPECT_EQ(answers[1]["status"], true);
  EXPECT_EQ(answers[2]["seq"], "marker");
  EXPECT_EQ(topic->Pending().Size(), 0u);
  ASSERT_FALSE(topic->UnSubscribe(gateway_));
}

TEST_F(WriteTopicTest, MissingTemplatesAndNoResponse) {
  Pipeline();
  // No request template: never subscribes.
  SubscribeStruct missing = row_;
  missing.Template = "nope.js";
  auto none = std::make_shared<WriteTopic>(LinkStruct{}, missing);
  EXPECT_EQ(none->Subscribe(gateway_), "vm is nil");
  EXPECT_FALSE(none->ResultTaskRunning());

  // An unreadable answer template only stops the answers; without a
  // result task (no response, or its template unreadable) nothing waits for
  // results, so nothing piles up for results never answered.
  for (ResponseStruct resp : {ResponseStruct{"resp/all", 1, false, "missing.js"}, ResponseStruct{}}) {
    SubscribeStruct row = row_;
    row.Response = resp;
    auto topic = std::make_shared<WriteTopic>(LinkStruct{}, row);
    ASSERT_FALSE(topic->Subscribe(gateway_));
    EXPECT_FALSE(topic->ResultTaskRunning());
    Pipeline().Clear();
    Send(R"({"id":"x","tags":[{"writeTagID":"held.t","writeValue":"5","seq":"q"}]})");
    ASSERT_TRUE(WaitUntil([&] { return Pipeline().Lists().size() == 1; }));
    EXPECT_EQ(topic->Pending().Size(), 0u);
    ASSERT_FALSE(topic->UnSubscribe(gateway_));
  }
}

// A template that hands back whatever the request says: a topic that is no
// valid topic name is logged and not published, and the link stays up (a
// broker closes the connection of a client that publishes to a wildcard).
TEST_F(WriteTopicTest, InvalidTopicFromTheTemplateIsNotPublished) {
  Pipeline();
  WriteFile(dir_.path() / "mqtt/write/pass.js", "data;");
  WriteFile(dir_.path() / "mqtt/writeResponse/sub/pass.js", "JSON.stringify({topic: seq, value: 'answer'});");
  row_.Template = "pass.js";
  row_.Response.TemplateOrMessage = "sub/pass.js";
  testsupport::MosquittoSub sub(broker_, {"ok/#"});
  auto topic = std::make_shared<WriteTopic>(LinkStruct{}, row_);
  ASSERT_FALSE(topic->Subscribe(gateway_));
  int round = 0;
  for (const std::string& bad :
       {std::string("p2/+/#"), std::string("p2/#"), std::string("a+b"), std::string("x\0y", 3)}) {
    SCOPED_TRACE(bad);
    const std::string ok = "ok/ack" + std::to_string(round++);
    // The acknowledgement, and the answer to a held write, on the bad topic.
    nlohmann::json req = {
        {"topic", bad}, {"value", "x"}, {"writeTags", {{{"writeTagID", "held.t"}, {"writeValue", "1"}, {"seq", bad}}}}};
    Send(req.dump());
    ASSERT_TRUE(WaitUntil([&] { return topic->Pending().Waiting("held.t") == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return !Pipeline().Held().empty(); }));
    Pipeline().AnswerHeld("held.t", "1", true);
    ASSERT_TRUE(WaitUntil([&] { return topic->Pending().Waiting("held.t") == 0; }));
    Pipeline().Clear();
    // A good one after it is still sent on the same connection.
    Send(R"({"topic":")" + ok + R"(","value":"fine"})");
    EXPECT_EQ(sub.WaitFor(ok), "fine");
  }
  EXPECT_TRUE(gateway_->IsConnected());
  ASSERT_FALSE(topic->UnSubscribe(gateway_));
}

// Resident memory of this process, in bytes.
size_t Rss() {
  std::ifstream in("/proc/self/statm");
  size_t total = 0, resident = 0;
  in >> total >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Requests for tags nobody knows and requests far above the size limit:
// the former are answered failed at once and never wait, the latter are
// refused before the template sees them. Memory stays bounded and a normal
// write afterwards is answered.
TEST_F(WriteTopicTest, FloodsOfUnknownTagsAndHugeRequestsStayBounded) {
  Pipeline();
  WriteFile(dir_.path() / "mqtt/writeResponse/sub/failed.js",
            "data.Status ? JSON.stringify({topic: '', seq: seq, val: data.TagValue, status: true}) : "
            "JSON.stringify({topic: 'failed/' + data.TagId, value: seq});");
  row_.Response.TemplateOrMessage = "sub/failed.js";
  testsupport::MosquittoSub sub(broker_, {"resp/#", "failed/#"});
  LinkStruct link;
  link.MaxPayload = 2 << 20;
  auto topic = std::make_shared<WriteTopic>(link, row_);
  ASSERT_FALSE(topic->Subscribe(gateway_));

  // One unknown tag: answered failed at once, never published as a write.
  Pipeline().Clear();
  Send(R"({"id":"u","tags":[{"writeTagID":"nobody.knows","writeValue":"1","seq":"q1"}]})");
  EXPECT_EQ(sub.WaitFor("failed/nobody.knows"), "q1");
  EXPECT_EQ(topic->Pending().Size(), 0u);
  EXPECT_TRUE(Pipeline().Lists().empty());

  ::malloc_trim(0);
  const size_t before = Rss();
  // Five requests of 20,000 unknown tags each, answered without a template
  // result to publish for them (the answer template may give nothing).
  WriteFile(dir_.path() / "mqtt/writeResponse/sub/failed.js",
            "data.Status ? JSON.stringify({topic: '', seq: seq, val: data.TagValue}) : '';");
  ASSERT_FALSE(topic->UnSubscribe(gateway_));
  ASSERT_FALSE(topic->Subscribe(gateway_));
  // Each unknown tag's answer runs the template: the sanitizer builds, many
  // times slower at that, flood with a tenth of the tags.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kFlood = 2000;
#else
  constexpr int kFlood = 20000;
#endif
  for (int r = 0; r < 5; ++r) {
    std::string tags;
    for (int i = 0; i < kFlood; ++i) {
      if (i) tags += ",";
      tags += R"({"writeTagID":"unknown.)" + std::to_string(r * kFlood + i) + R"(","writeValue":"1"})";
    }
    topic->OnRequest(gateway_, utils::mqtt::Message{"gw/write", R"({"id":"f","tags":[)" + tags + "]}"});
    EXPECT_EQ(topic->Pending().Size(), 0u);
  }
  EXPECT_TRUE(Pipeline().Lists().empty());
  // Five requests of 10 MB each: refused whole.
  testing::internal::CaptureStdout();
  size_t hugeSize = 0;
  for (int r = 0; r < 5; ++r) {
    utils::mqtt::Message huge{"gw/write", R"({"id":"h","tags":[{"writeTagID":"held.t","writeValue":")" +
                                              std::string(10 << 20, 'x') + R"("}]})"};
    hugeSize = huge.payload.size();
    topic->OnRequest(gateway_, huge);
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("subscribe topic [gw/write]: request of " + std::to_string(hugeSize) +
                     " bytes refused, the link takes at most 2097152"),
            std::string::npos)
      << out.substr(0, 2000);
  EXPECT_EQ(topic->Pending().Waiting("held.t"), 0u);
  ::malloc_trim(0);
  // Far below the hundreds of megabytes such floods took when every unknown
  // tag waited and every huge request went through the template. (The
  // sanitizers' allocators hold freed memory in quarantine: no bound there.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(Rss(), before + (64u << 20)) << before;
#else
  (void)before;
#endif

  // A normal write is still answered.
  Send(R"({"id":"n","tags":[{"writeTagID":"plant.t1","writeValue":"5","seq":"normal"}]})");
  ASSERT_TRUE(WaitUntil([&] { return !Answers(sub).empty(); }));
  EXPECT_EQ(Answers(sub).back()["seq"], "normal");
  ASSERT_FALSE(topic->UnSubscribe(gateway_));
}

// A burst of results whose answers take a while each (a slow template, a
// broker that acknowledges late): every result is still answered, none is
// lost while the task is busy with the ones before it.
TEST_F(WriteTopicTest, ABurstOfSlowAnswersLosesNone) {
  Pipeline();
  WriteFile(dir_.path() / "mqtt/writeResponse/sub/slow.js",
            "var until = Date.now() + 15; while (Date.now() < until) {}\n"
            "JSON.stringify({topic: '', seq: seq, val: data.TagValue});");
  row_.Response.TemplateOrMessage = "sub/slow.js";
  testsupport::MosquittoSub sub(broker_, {"resp/#"});
  auto topic = std::make_shared<WriteTopic>(LinkStruct{}, row_);
  ASSERT_FALSE(topic->Subscribe(gateway_));
  // 200 answers of at least 15 ms each: three seconds of answering.
  constexpr int kBurst = 200;
  std::string tags;
  for (int i = 0; i < kBurst; ++i) {
    if (i) tags += ",";
    tags +=
        R"({"writeTagID":"held.t","writeValue":")" + std::to_string(i) + R"(","seq":"b)" + std::to_string(i) + R"("})";
  }
  Send(R"({"id":"burst","tags":[)" + tags + "]}");
  ASSERT_TRUE(WaitUntil([&] { return topic->Pending().Waiting("held.t") == kBurst; }));
  ASSERT_TRUE(WaitUntil([&] { return Pipeline().Held().size() == size_t{kBurst}; }));
  for (const auto& w : Pipeline().Held()) eventbus::PublishWriteResult(model::ResultOf(w, true));
  EXPECT_TRUE(WaitUntil([&] { return Answers(sub).size() >= size_t{kBurst}; }, 60s)) << Answers(sub).size();
  auto answers = Answers(sub);
  ASSERT_EQ(answers.size(), size_t{kBurst});
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(answers[i]["seq"], "b" + std::to_string(i));
    EXPECT_EQ(answers[i]["val"], std::to_string(i));
  }
  ASSERT_FALSE(topic->UnSubscribe(gateway_));
}

// Every answer of a request is checked against the write it names: "seq"
// is "s" followed by the written value, and the tag is the one that value
// went to. Returns the answers by seq; each seq answered once.
std::map<std::string, nlohmann::json> AnswersBySeq(const std::vector<nlohmann::json>& answers,
                                                   const std::function<std::string(int)>& tagOf) {
  std::map<std::string, nlohmann::json> bySeq;
  for (const auto& a : answers) {
    const std::string val = a.value("val", "");
    const std::string seq = a.value("seq", "");
    EXPECT_EQ(seq, "s" + val) << a.dump();
    EXPECT_EQ(a.value("id", ""), tagOf(std::stoi(val))) << a.dump();
    EXPECT_TRUE(bySeq.emplace(seq, a).second) << "answered twice: " << a.dump();
  }
  return bySeq;
}

std::string Request(int n, const std::function<std::string(int)>& tagOf) {
  std::string tags;
  for (int i = 0; i < n; ++i) {
    if (i) tags += ",";
    tags += R"({"writeTagID":")" + tagOf(i) + R"(","writeValue":")" + std::to_string(i) + R"(","seq":"s)" +
            std::to_string(i) + R"("})";
  }
  return R"({"id":"burst","tags":[)" + tags + "]}";
}

// One request of more writes than the KNX channel's queue holds, over five
// tags: the writes the queue refuses are answered failed at once, the queued
// ones as they are sent, each answer with its own write's seq, tag and value.
TEST_F(WriteTopicTest, AKnxQueueBurstIsAnsweredWriteByWrite) {
  using left::inputs::knxip::KNXDriver;
  using left::inputs::knxip::testing::FakeSocket;
  Pipeline();
  testsupport::MosquittoSub sub(broker_, {"resp/#"});
  // The KNX input, handing its results over as the collector does.
  auto handOver = std::make_shared<left::inputs::HandOver>(16);
  handOver->SetReader([](const model::RecordsPtr&) {});
  handOver->SetResultTaker([](left::inputs::WriteResults rs) {
    for (const auto& r : rs) eventbus::PublishWriteResult(r);
  });
  std::jthread carry([handOver](std::stop_token st) { handOver->Run(st); });
  KNXDriver knx;
  knx.SetHandOver(handOver);
  nlohmann::json tags = nlohmann::json::array();
  for (int i = 0; i < 5; ++i) {
    tags.push_back({{"id", "knx." + std::to_string(i)},
                    {"groupAddress", "1/2/" + std::to_string(i + 1)},
                    {"objectType", "AO"},
                    {"dataType", "5.010"}});
  }
  constexpr int kQueue = 20, kWrites = 60;
  auto channels = knx.ParseTask(nlohmann::json::array(
      {{{"config", {{"ip", "224.0.23.12"}, {"port", 3671}}},
        {"advance", {{"IndividualAddr", "1.1.20"}, {"netAdapter", "lo"}, {"writeQueueLimit", kQueue}}},
        {"devices", nlohmann::json::array({{{"tags", tags}}})}}}));
  ASSERT_EQ(channels.size(), 1u);
  auto socket = std::make_shared<FakeSocket>(utils::Loop().get_executor());
  channels[0]->TestSocket = socket;
  knx.Run(channels);
  Pipeline().SetKnx([&knx](const model::GoWrite& w) { knx.Write(w.WriteItems); });

  auto topic = std::make_shared<WriteTopic>(LinkStruct{}, row_);
  ASSERT_FALSE(topic->Subscribe(gateway_));
  auto tagOf = [](int i) { return "knx." + std::to_string(i % 5); };
  Send(Request(kWrites, tagOf));
  EXPECT_TRUE(WaitUntil([&] { return Answers(sub).size() >= size_t{kWrites}; }, 30s)) << Answers(sub).size();
  std::this_thread::sleep_for(300ms);
  auto answers = Answers(sub);
  Pipeline().SetKnx(nullptr);
  knx.Stop();
  ASSERT_EQ(answers.size(), size_t{kWrites});
  auto bySeq = AnswersBySeq(answers, tagOf);
  ASSERT_EQ(bySeq.size(), size_t{kWrites});
  // The group value writes that went out, as "<group address>=<value>"
  // (1/2/n, one byte of data).
  std::set<std::string> onTheBus;
  for (const auto& f : socket->SentFrames()) {
    if (f.bytes.size() == 18 && (f.bytes[16] & 0x80) != 0) {
      onTheBus.insert("1/2/" + std::to_string(f.bytes[13]) + "=" + std::to_string(f.bytes[17]));
    }
  }
  // A write answered ok went out, one answered failed did not; the queue
  // was full for some.
  int ok = 0;
  for (int i = 0; i < kWrites; ++i) {
    const bool sent = onTheBus.contains("1/2/" + std::to_string(i % 5 + 1) + "=" + std::to_string(i));
    EXPECT_EQ(bySeq["s" + std::to_string(i)]["status"], sent) << i;
    ok += sent ? 1 : 0;
  }
  EXPECT_EQ(onTheBus.size(), size_t(ok));
  EXPECT_GE(ok, kQueue);
  EXPECT_LT(ok, kWrites);
  EXPECT_EQ(topic->Pending().Size(), 0u);
  ASSERT_FALSE(topic->UnSubscribe(gateway_));
}

// More writes to one tag than may wait for their results (a device that
// answers slowly, or never): every write is sent; the oldest waiting ones
// give way and are answered failed at once under their own seq, and every
// write that still waits is answered by its own result, whatever the order
// results come in. The results of the writes that gave way answer nothing.
TEST_F(WriteTopicTest, PastTheTagBoundTheOldestWaitingWritesGiveWay) {
  Pipeline();
  testsupport::MosquittoSub sub(broker_, {"resp/#"});
  auto topic = std::make_shared<WriteTopic>(LinkStruct{}, row_);
  ASSERT_FALSE(topic->Subscribe(gateway_));
  constexpr int kWrites = 300;
  constexpr int kKept = static_cast<int>(PendingWrites::kPerTagLimit);
  constexpr int kGaveWay = kWrites - kKept;
  auto tagOf = [](int) { return std::string("held.t"); };
  // Nothing may end the test while the output is captured.
  testing::internal::CaptureStdout();
  auto sent = platform_->Publish("gw/write", Request(kWrites, tagOf), 1, false, 20s);
  const bool gaveWayAnswered = WaitUntil([&] { return Answers(sub).size() >= size_t{kGaveWay}; });
  const bool allSent = WaitUntil([&] { return Pipeline().Held().size() >= size_t{kWrites}; });
  std::this_thread::sleep_for(200ms);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sent.ok()) << sent.error;
  EXPECT_TRUE(gaveWayAnswered);
  EXPECT_TRUE(allSent);
  EXPECT_NE(out.find("write topic [gw/write]: 44 waiting writes (the first seq s0) answered as failed to make room"),
            std::string::npos)
      << out;
  auto early = Answers(sub);
  ASSERT_EQ(early.size(), size_t{kGaveWay});
  for (const auto& a : early) {
    EXPECT_EQ(a["status"], false) << a.dump();
    EXPECT_LT(std::stoi(a.value("val", "0")), kGaveWay) << a.dump();
  }
  // Every write was sent; all results come, newest first.
  auto held = Pipeline().Held();
  ASSERT_EQ(held.size(), size_t{kWrites});
  for (int i = 0; i < kWrites; ++i) EXPECT_EQ(held[i].TagValue, std::to_string(i));
  for (auto it = held.rbegin(); it != held.rend(); ++it) eventbus::PublishWriteResult(model::ResultOf(*it, true));
  EXPECT_TRUE(WaitUntil([&] { return Answers(sub).size() >= size_t{kWrites}; }, 30s)) << Answers(sub).size();
  std::this_thread::sleep_for(200ms);
  auto answers = Answers(sub);
  ASSERT_EQ(answers.size(), size_t{kWrites});
  auto bySeq = AnswersBySeq(answers, tagOf);
  ASSERT_EQ(bySeq.size(), size_t{kWrites});
  for (int i = 0; i < kWrites; ++i) EXPECT_EQ(bySeq["s" + std::to_string(i)]["status"], i >= kGaveWay) << i;
  EXPECT_EQ(topic->Pending().Size(), 0u);
  ASSERT_FALSE(topic->UnSubscribe(gateway_));
}

// The request handler, the result task and rebinding at subscribe use the
// one interpreter at the same time (run under TSan too).
TEST_F(WriteTopicTest, ConcurrentRequestsAndResults) {
  Pipeline();
  testsupport::MosquittoSub sub(broker_, {"resp/#"});
  auto topic = std::make_shared<WriteTopic>(LinkStruct{}, row_);
  ASSERT_FALSE(topic->Subscribe(gateway_));
  auto answered = [&](const std::string& v) {
    for (const auto& a : Answers(sub))
      if (a.value("val", "") == v) return true;
    return false;
  };
  auto request = [](const std::string& v) {
    return R"({"id":"c","tags":[{"writeTagID":"conc.)" + v + R"(","writeValue":")" + v + R"(","seq":"s)" + v +
           R"("}]})";
  };
  // Each writer waits for its answer before the next request: the results
  // never pile up beyond what the result bus hands over in time.
  constexpr int kThreads = 4, kEach = 10;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string v = std::to_string(t * 100 + i);
          topic->OnRequest(gateway_, utils::mqtt::Message{"gw/write", request(v)});
          EXPECT_TRUE(WaitUntil([&] { return answered(v); }, 60s)) << v;
        }
      });
    }
    // Broker messages through the client's own task meanwhile.
    for (int i = 0; i < kEach; ++i) {
      const std::string v = std::to_string(400 + i);
      Send(request(v));
      EXPECT_TRUE(WaitUntil([&] { return answered(v); }, 60s)) << v;
    }
  }
  // Every request ran with its own payload and every answer with its own
  // result and seq (one write per tag).
  std::set<std::string> seen;
  for (const auto& a : Answers(sub)) {
    EXPECT_EQ(a["seq"], "s" + a.value("val", ""));
    EXPECT_EQ(a["id"], "conc." + a.value("val", ""));
    seen.insert(a.value("val", ""));
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kEach + kEach});
  ASSERT_FALSE(topic->UnSubscribe(gateway_));
}

}  // namespace
}  // namespace right::outputs::mqttService::topics::subTopics
