/*
 * Adapts the processor and aggregator units to the pipeline stage interface, configuring each from
 * the database when Dispatch is called. The processor stage asks every provider key for its
 * configuration, and the aggregator stage reads its rules together with the tag registry.
 */
#include "left/agent/stages.h"

#include <any>
#include <string>

#include "left/leftdb/aggregatorSets/aggregatorSets.h"
#include "left/leftdb/processorsSets/processorsDB/processorsDB.h"
#include "left/leftdb/processorsSets/processorsSets.h"

namespace left::agent {

void ProcessorStage::Dispatch(utils::sqldb::DB& db) {
  for (const auto& key : leftdb::processorsSets::FilterProvider().Keys()) {
    std::any conf;
    std::string err;
    // A key is skipped when reading fails or gives no value, so Present stays false when no key
    // yields a configuration.
    if (!leftdb::processorsSets::processorsDB::AcquireSets(db, key, conf, &err) || !conf.has_value()) continue;
    unit_.SetTask(key, conf);
  }
}

// Uses the process-wide cache and registry; the null default publisher makes the unit fall back to
// the event bus.
AggregatorStage::AggregatorStage() : AggregatorStage(leftcache::cache::Instance(), leftcache::structure::Instance()) {}

AggregatorStage::AggregatorStage(leftcache::ICache& cache, leftcache::IStructure& registry,
                                 aggregator::aggregatorUnit::PublishResult publish)
    : registry_(registry), unit_(cache, std::move(publish)) {}

void AggregatorStage::Dispatch(utils::sqldb::DB& db) {
  auto conf = leftdb::aggregatorSets::GetAggregatorConfig(db, registry_);
  // A missing configuration becomes an empty one, so the unit starts with no rules and Present
  // reports false.
  unit_.SetTask(conf ? *conf : leftdb::aggregatorSets::AggregatorConfig{});
}

}  // namespace left::agent
