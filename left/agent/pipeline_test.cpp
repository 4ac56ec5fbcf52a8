// The three collection pipelines, with the optional stages present or not.
// Stand-in stages mark what passes through them, so the order of the marks
// shows the order of the stages.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "left/agent/collector_testing.h"
#include "left/inputs/inputs.h"
#include "tests/support/configdb.h"
#include "left/leftdb/handlerSets/handlerSets.h"
#include "tests/support/fakeleftcache.h"
#include "utils/channel.h"
#include "utils/task.h"

namespace left::agent {
namespace {

using namespace std::chrono_literals;
// Each wait is bounded by this; a passing test never waits it out, so it only limits how long a
// hang takes to fail.
constexpr auto kWait = 20s;

// A shared log of start-up events.
struct EventLog {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy taken under the lock, so a test compares a snapshot while the collector's tasks
  // may still add events.
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return events;
  }
};

// A stage that appends its mark to every value it passes on.
class MarkStage : public IStage {
 public:
  // `present` decides whether the collector puts the stage in a pipeline; Dispatch is logged
  // either way, because taskDispatch calls it on any non-null stage.
  MarkStage(std::string mark, bool present, EventLog& log) : mark_(std::move(mark)), present_(present), log_(log) {}
  void Dispatch(utils::sqldb::DB&) override { log_.Add("dispatch " + mark_); }
  bool Present() const override { return present_; }
  // Works on a copy and returns a new batch, leaving the batch it was given unchanged; a value "0"
  // through P and then A comes out as "0PA".
  model::RecordsPtr Read(const model::RecordsPtr& b) override {
    model::Records rs = *b;
    for (auto& r : rs) r.Val += mark_;
    return model::MakeRecords(std::move(rs));
  }
  // Changes the write in place and always returns true, so every write goes on to the next stage
  // and the inputs.
  bool Write(model::GoWrite& w) override {
    for (auto& it : w.WriteItems) it.TagValue += mark_;
    return true;
  }
  // The hook appends "h" and the mark, so a result through the processor hook gains "hP".
  void WriteResultProcess(WriteResults& rs) override {
    for (auto& r : rs) r.TagValue += "h" + mark_;
  }

 private:
  std::string mark_;
  bool present_;
  EventLog& log_;
};

// The input under test: writes are recorded and answered through the
// write-result hand-over.
class FakeInput : public inputs::IInputPlugin, public inputs::IInputWritePlugin {
 public:
  explicit FakeInput(EventLog& log) : log_(log) {}
  inputs::Error Start(const std::string&) override {
    log_.Add("input start");
    return std::nullopt;
  }
  void Stop() override {}
  void EnableWriteCallBack() override { log_.Add("input enable"); }
  // Records the items under the lock, because writes come from the pipeline's task while the test
  // reads them.
  void Write(const std::vector<model::GoWriteItem>& items) override {
    {
      std::lock_guard lk(mu);
      writes.push_back(items);
    }
    // Answers at once with one written result for the first item only; it reaches the bus through
    // the write-result hand-over and the hooks.
    WriteStructCallback({{items[0].TagId, items[0].TagValue, true}});
  }
  std::mutex mu;
  std::vector<std::vector<model::GoWriteItem>> writes;

 private:
  EventLog& log_;
};

class FakeHandler : public handlers::ILeftHanfler {
 public:
  explicit FakeHandler(EventLog& log) : log_(log) {}
  handlers::Error Start(std::stop_token, const std::any&) override {
    log_.Add("handler start");
    return std::nullopt;
  }
  void Stop() override {}

 private:
  EventLog& log_;
};

// Returns a value with no error, so the handler "fakeh" has a configuration to start with.
class FakeSets : public leftdb::handlerSets::IHandlerSets {
 public:
  std::pair<std::any, leftdb::handlerSets::Error> GetSets(utils::sqldb::DB&) override { return {std::any(1), {}}; }
};

class PipelineTest : public CollectorTest {
 protected:
  // The factories are registered before the configuration is built and the collector started,
  // because start-up looks them up; the input factory returns the one shared `input_` so the test
  // can inspect its writes.
  void SetUp() override {
    input_ = std::make_shared<FakeInput>(log_);
    inputs::Add("Fake", [in = input_] { return in; });
    handlers::Add("fakeh", [this] { return std::make_shared<FakeHandler>(log_); });
    leftdb::handlerSets::Add("fakeh", [] { return std::make_shared<FakeSets>(); });
    db_ = FakeConfig("t1");
    ASSERT_TRUE(db_);

    Wiring w;
    w.registry = &registry_;
    // A cache that takes a hop's worth of batches until the test takes them.
    w.toCache = [this, st = ctx_.get_token()](const model::RecordsPtr& b) { cache_->Send(b, st); };
    // Every list goes to input "Fake", each value gaining "C", so a written value is "<v>C"
    // followed by the stage marks.
    w.convertWrites = [](const model::WriteItemList& items) {
      model::GoWrite g{"Fake", items};
      for (auto& it : g.WriteItems) it.TagValue += "C";
      return std::vector<model::GoWrite>{std::move(g)};
    };
    onSubscribe_ = [this] { log_.Add("subscribe"); };
    auto p = GetParam();
    StartCollector(std::move(w), std::make_shared<MarkStage>("P", p.processor, log_),
                   std::make_shared<MarkStage>("A", p.aggregator, log_), *db_);
  }
  // Keeps only the marks of present stages: "PA" gives "A" with only the aggregator, and "" with
  // none.
  std::string Marks(const std::string& order) const {
    auto p = GetParam();
    std::string out;
    for (char c : order)
      if ((c == 'P' && p.processor) || (c == 'A' && p.aggregator)) out.push_back(c);
    return out;
  }

  EventLog log_;
  std::shared_ptr<utils::sqldb::DB> db_;
  testsupport::FakeStructure registry_;
  std::shared_ptr<FakeInput> input_;
  std::shared_ptr<utils::Chan<model::RecordsPtr>> cache_ = std::make_shared<utils::Chan<model::RecordsPtr>>(kQueueSize);
};

TEST_P(PipelineTest, StartsInOrder) {
  auto p = GetParam();
  (void)p;
  // The same list holds for every stage combination, since both stages are dispatched whether
  // present or not; the rest follows the order in which Collector::Start runs its steps.
  std::vector<std::string> want = {"dispatch P", "dispatch A", "input enable", "subscribe", "handler start",
                                   "input start"};
  EXPECT_EQ(log_.Get(), want);
}

TEST_P(PipelineTest, ReadsPassStagesInOrder) {
  // Each batch has one Good record (status 0xC0) with value and timestamp i.
  for (int i = 0; i < 3; ++i) collector_->Out().Read(model::Records{{"fake.t1", 0xC0, std::to_string(i), i}});
  for (int i = 0; i < 3; ++i) {
    // RecvFor gives nothing on timeout, hence the assertion before the value is read.
    auto b = cache_->RecvFor(kWait);
    ASSERT_TRUE(b);
    EXPECT_EQ((**b)[0].Val, std::to_string(i) + Marks("PA"));
  }
}

TEST_P(PipelineTest, WritesPassStagesInOrderAndResultsPassHooks) {
  for (int i = 0; i < 3; ++i) Write({{"fake.t1", std::to_string(i)}});
  for (int i = 0; i < 3; ++i) {
    auto r = results_->Next(kWait);
    ASSERT_TRUE(r);
    // With both stages, i = 2 goes "2" to "2C" in the converter, "2CA" in the aggregator and
    // "2CAP" in the processor; the hook then makes the result "2CAPhP".
    std::string written = std::to_string(i) + "C" + Marks("AP");
    // Only a present processor stage runs its write-result hook.
    EXPECT_EQ(*r, (model::GoWriteResult{"fake.t1", written + (GetParam().processor ? "hP" : ""), true}));
  }
  // The input's writes are read under its lock, since Write ran on the pipeline's task.
  std::lock_guard lk(input_->mu);
  ASSERT_EQ(input_->writes.size(), 3u);
  EXPECT_EQ(input_->writes[2][0].TagValue, "2C" + Marks("AP"));
}

// A stalled cache holds the inputs back once the hand-over is full; draining
// it lets everything through, in order.
TEST_P(PipelineTest, StalledCacheBlocksInputs) {
  // Counts the Read calls that returned.
  std::atomic<int> sent{0};
  constexpr int kBatches = 60;
  std::jthread producer([&] {
    for (int i = 0; i < kBatches; ++i) {
      collector_->Out().Read(model::Records{{"fake.t1", 0xC0, std::to_string(i), i}});
      ++sent;
    }
  });
  // Blocked: the cache is full, and so is the hand-over behind it.
  auto blocked = [&] { return cache_->Size() == kQueueSize && collector_->Out().Waiting() == kQueueSize; };
  auto end = std::chrono::steady_clock::now() + kWait;
  while (!blocked() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(blocked());
  // Sixty batches are more than the two queues of ten and the batch the task holds, so the
  // producer cannot have finished.
  EXPECT_LT(sent.load(), kBatches);
  // Draining all sixty in order shows no batch was lost or reordered while the inputs were held
  // back.
  for (int i = 0; i < kBatches; ++i) {
    auto b = cache_->RecvFor(kWait);
    ASSERT_TRUE(b);
    EXPECT_EQ((**b)[0].Val, std::to_string(i) + Marks("PA"));
  }
  // Joined before the count is checked, so the last Read has returned.
  producer.join();
  EXPECT_EQ(sent.load(), kBatches);
}

// Runs each PipelineTest case once per stage combination, named none, processor, aggregator and
// both.
INSTANTIATE_TEST_SUITE_P(Stages, PipelineTest, AllStages(), StagesName);

// With the real bus: a write published before the pipeline subscribed is lost.
TEST(WriteBus, PublishedBeforeSubscriptionIsLost) {
  EventLog log;
  auto input = std::make_shared<FakeInput>(log);
  inputs::Add("Fake", [input] { return input; });
  Wiring w;
  w.convertWrites = [](const model::WriteItemList& items) { return std::vector<model::GoWrite>{{"Fake", items}}; };
  std::stop_source ctx;
  testsupport::BusTap<model::GoWriteResult> results(eventbus::SubscribeWriteResult);
  {
    // Null stages: the pipelines run with no processors or aggregators.
    Collector c(std::move(w), nullptr, nullptr);
    // The task is set directly, without a configuration database.
    c.Inputs().SetTask("Fake", "t", "");
    // Published before writePipeline subscribes, so the write pipeline has no subscription to take
    // it.
    eventbus::PublishWrite(model::WriteItemList{{"early", "1"}});
    c.driverLaunch();
    c.writeResultPipeline(ctx.get_token());
    c.writePipeline(ctx.get_token());
    c.readPipeline(ctx.get_token());
    eventbus::PublishWrite(model::WriteItemList{{"late", "2"}});
    auto r = results.Next(kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->TagId, "late");
    // The start context is ended before the collector is destroyed, as its destructor requires.
    ctx.request_stop();
  }
  // The collector is gone here, so no more writes can reach the input.
  std::lock_guard lk(input->mu);
  ASSERT_EQ(input->writes.size(), 1u);
  EXPECT_EQ(input->writes[0][0].TagId, "late");
}

// A hook that fails on one list leaves the task taking later lists.
class ThrowingHook : public IStage {
 public:
  void Dispatch(utils::sqldb::DB&) override {}
  bool Present() const override { return true; }
  model::RecordsPtr Read(const model::RecordsPtr& b) override { return b; }
  bool Write(model::GoWrite&) override { return true; }
  // Fails only on a list whose first value is "bad", inside the lane job that carries the list.
  void WriteResultProcess(WriteResults& rs) override {
    if (rs[0].TagValue == "bad") throw std::runtime_error("hook failed");
  }
};

TEST(WriteResultTask, FailedListDoesNotStopLaterLists) {
  auto hook = std::make_shared<ThrowingHook>();
  Wiring w;
  std::stop_source ctx;
  testsupport::BusTap<model::GoWriteResult> results(eventbus::SubscribeWriteResult);
  {
    Collector c(std::move(w), hook, nullptr);
    c.writeResultPipeline(ctx.get_token());
    // Two lists are handed over with no input involved; the first fails in the hook, so the first
    // result on the bus must be b's.
    c.Out().Results({{"a", "bad", true}});
    c.Out().Results({{"b", "good", true}});
    auto r = results.Next(kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->TagId, "b");
    ctx.request_stop();
  }
}

std::string FatalLog(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A batch the cache fails on, and an item list the converter fails on, leave
// a panic record each; the batches and lists after them go on.
TEST(Failures, BadBatchOrListLeavesARecordAndThePipelinesGoOn) {
  testsupport::TempDir dir;
  // Panic records are written to this file, read back once the collector is gone.
  utils::SetFatalLogPath(dir / "fatal.log");
  auto stored = std::make_shared<utils::Chan<std::string>>(10);
  Wiring w;
  w.toCache = [stored](const model::RecordsPtr& b) {
    if ((*b)[0].Id == "boom") throw std::runtime_error("bad batch");
    stored->Send((*b)[0].Id);
  };
  w.convertWrites = [](const model::WriteItemList& items) {
    if (items[0].TagId == "boom") throw std::runtime_error("registry failure");
    // No input "nobody" is configured, so the later list comes back as a result marked not
    // written.
    return std::vector<model::GoWrite>{{"nobody", items}};
  };
  std::function<void(const model::WriteItemsPtr&)> writes;
  w.subscribeWriteFunction = [&](std::function<void(const model::WriteItemsPtr&)> fn, size_t, const std::string&) {
    writes = std::move(fn);
    return eventbus::Subscription();
  };
  std::stop_source ctx;
  testsupport::BusTap<model::GoWriteResult> results(eventbus::SubscribeWriteResult);
  {
    Collector c(std::move(w), nullptr, nullptr);
    c.writeResultPipeline(ctx.get_token());
    c.writePipeline(ctx.get_token());
    c.readPipeline(ctx.get_token());
    c.Out().Read(model::Records{{"boom", 0xC0, "1", 1}});
    c.Out().Read(model::Records{{"fine", 0xC0, "2", 1}});
    auto got = stored->RecvFor(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "fine");
    ASSERT_TRUE(writes);
    // Standard output is captured and discarded around the two lists.
    testing::internal::CaptureStdout();
    writes(std::make_shared<const model::WriteItemList>(model::WriteItemList{{"boom", "1"}}));
    writes(std::make_shared<const model::WriteItemList>(model::WriteItemList{{"later", "2"}}));
    testing::internal::GetCapturedStdout();
    auto r = results.Next(kWait);  // the later list reached the inputs: no such input
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (model::GoWriteResult{"later", "2", false}));
    ctx.request_stop();
  }
  // Read after the collector is destroyed, when both failures have been recorded.
  const std::string fatal = FatalLog(dir / "fatal.log");
  EXPECT_NE(fatal.find("bad batch"), std::string::npos) << fatal;
  EXPECT_NE(fatal.find("registry failure"), std::string::npos) << fatal;
}

}  // namespace
}  // namespace left::agent
