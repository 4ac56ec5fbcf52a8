// Shared by the collector's tests: the optional stages a case runs with, a
// configuration with the one input "Fake", and a fixture that starts a
// Collector and takes it down again.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>

#include "eventbus/eventbus.h"
#include "left/agent/collector.h"
#include "tests/support/bustap.h"
#include "tests/support/configdb.h"

namespace left::agent {

struct Stages {
  bool processor, aggregator;
  const char* name;
};

// Every combination of the optional stages, named for the test list.
inline auto AllStages() {
  return ::testing::Values(Stages{false, false, "none"}, Stages{true, false, "processor"},
                           Stages{false, true, "aggregator"}, Stages{true, true, "both"});
}
inline std::string StagesName(const ::testing::TestParamInfo<Stages>& info) { return info.param.name; }

class CollectorTest : public ::testing::TestWithParam<Stages> {
 protected:
  void TearDown() override {
    ctx_.request_stop();
    collector_.reset();
    results_.reset();
  }

  // The configuration database: input "Fake" with its one tag "fake.<tag>",
  // then `more`. Null (with a test failure) when it cannot be built.
  std::shared_ptr<utils::sqldb::DB> FakeConfig(const std::string& tag, const std::string& more = "") {
    const std::string id = "fake." + tag;
    std::string sql =
        "CREATE TABLE fake_tags (id TEXT, x INTEGER);"
        "INSERT INTO left_protocol VALUES ('Fake','fake_tags','',NULL,NULL);";
    sql += "INSERT INTO left_inputTag VALUES ('" + id + "','fake','" + tag + "','','AO');";
    sql += "INSERT INTO fake_tags VALUES ('" + id + "',1);";
    sql += more;
    std::string err;
    if (!testsupport::BuildConfigDb(tmp_ / "c.db", {testsupport::SchemaSQL(), sql}, &err)) {
      ADD_FAILURE() << err;
      return nullptr;
    }
    return utils::sqldb::DB::OpenReadOnly(tmp_ / "c.db");
  }

  // Taps the write results into `results_` and starts the collector.
  // The write pipeline's function is kept in `writes_` instead of being
  // subscribed to the write bus (which keeps its subscribers): a test calls
  // it as the bus's delivery task would.
  void StartCollector(Wiring w, std::shared_ptr<IStage> processors, std::shared_ptr<IStage> aggregators,
                      utils::sqldb::DB& db) {
    w.subscribeWriteFunction = [this](std::function<void(const model::WriteItemsPtr&)> fn, size_t,
                                      const std::string&) {
      writes_ = std::move(fn);
      if (onSubscribe_) onSubscribe_();
      return eventbus::Subscription();
    };
    collector_ = std::make_unique<Collector>(std::move(w), std::move(processors), std::move(aggregators));
    results_.reset(new testsupport::BusTap<model::GoWriteResult>(eventbus::SubscribeWriteResult));
    collector_->Start(ctx_.get_token(), db);
  }
  // One list through the write pipeline.
  void Write(model::WriteItemList items) { writes_(std::make_shared<const model::WriteItemList>(std::move(items))); }

  testsupport::TempDir tmp_;
  std::stop_source ctx_;
  std::unique_ptr<Collector> collector_;
  std::function<void(const model::WriteItemsPtr&)> writes_;
  std::function<void()> onSubscribe_;  // called when the write pipeline subscribes
  std::unique_ptr<testsupport::BusTap<model::GoWriteResult>> results_;
};

}  // namespace left::agent
