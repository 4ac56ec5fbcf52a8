#include "left/agent/agent.h"

#include "left/agent/collector.h"
#include "left/agent/stages.h"
#include "left/writeunit/writeunit.h"
#include "leftcache/leftcache.h"

namespace left::agent {

void Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db) {
  Wiring w;
  w.registry = &leftcache::structure::Instance();
  // The read pipeline's task stores in the cache itself, and the write
  // pipeline's task converts: no task of their own.
  w.toCache = [](const model::RecordsPtr& batch) {
    if (batch) leftcache::cache::Instance().InsertCache(*batch);
  };
  w.convertWrites = [](const model::WriteItemList& items) {
    return writeunit::ConvertWriteItems(items, leftcache::structure::Instance());
  };
  // The holder lives for the process, as do the tasks it starts.
  auto* collector =
      new Collector(std::move(w), std::make_shared<ProcessorStage>(), std::make_shared<AggregatorStage>());
  collector->Start(ctx, *db);
}

}  // namespace left::agent
