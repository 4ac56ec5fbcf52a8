#include "left/agent/agent.h"

#include "left/agent/collector.h"
#include "left/agent/stages.h"
#include "left/writeunit/writeunit.h"
#include "leftcache/leftcache.h"

namespace left::agent {

void Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db) {
  Wiring w;
  w.registry = &leftcache::structure::Instance();
  w.linkCache = [](std::shared_ptr<RecordsChan> ch) { leftcache::cache::LinkDataChannel(std::move(ch)); };
  w.startWriteConvert = [](std::stop_token c, std::shared_ptr<WriteListChan> in, std::shared_ptr<WriteChan> out) {
    return writeunit::StartWriteConvert(c, std::move(in), std::move(out));
  };
  // The holder lives for the process, as do the tasks it starts.
  // Scaling and aggregate rules sit between the inputs and the cache.
  auto* registry = w.registry;
  auto* collector = new Collector(std::move(w), NewProcessorStage(), NewAggregatorStage(*registry));
  collector->Start(ctx, *db);
}

}  // namespace left::agent
