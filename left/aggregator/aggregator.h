// Aggregators: rules that derive a tag from the Good readings of a source
// tag ("avg", "count", "max", "min", "sum"), in the read pipeline between
// the processor stage and the latest-value cache.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "left/leftdb/aggregatorSets/aggregatorSets.h"
#include "leftcache/leftcache.h"
#include "logger/logger.h"
#include "model/model.h"
#include "utils/registry.h"

namespace left::aggregator {

// The stage's module logger ("aggregator").
const logger::Logger& Log();

// The current value of every aggregated tag as the stage computed it. The
// cache lags behind the stage (batches in flight) and rounds to its
// precision, so the stage keeps its own value; the cache only seeds it.
class RunningValues {
 public:
  struct Value {
    bool has = false;
    std::string text;
  };
  explicit RunningValues(leftcache::ICache& cache) : cache_(cache) {}

  // Every call below is made with Mutex() held.
  std::mutex& Mutex() { return mu_; }
  // The aggregate's value; while the stage has none, the cache's record.
  const Value& Current(const std::string& aggregated_id);
  void Set(const std::string& aggregated_id, std::string text);
  leftcache::ICache& Cache() { return cache_; }

 private:
  leftcache::ICache& cache_;
  std::mutex mu_;
  std::unordered_map<std::string, Value> values_;
};

class IAggregator {
 public:
  virtual ~IAggregator() = default;
  // Appends a record of the aggregated tag for each Good reading of a
  // source among the records present when the call begins. Called with the
  // running values' lock held.
  virtual void ApplyRead(model::Records& records, RunningValues& running) = 0;
  virtual void SetTask(const std::vector<leftdb::aggregatorSets::AggregatorSet>& rows) = 0;
};

using Creator = std::function<std::unique_ptr<IAggregator>()>;

// Rule key -> creator; holds the five rules from the start.
utils::Registry<Creator>& AggregatorProviders();
void Add(const std::string& key, Creator creator);

// A rule that maps each source tag to one aggregated tag and computes the
// new aggregate from a reading and the current value.
class RuleAggregator : public IAggregator {
 public:
  void ApplyRead(model::Records& records, RunningValues& running) override;
  void SetTask(const std::vector<leftdb::aggregatorSets::AggregatorSet>& rows) override;

 protected:
  // The new aggregate text, or nothing when the reading changes nothing.
  virtual std::optional<std::string> Step(const std::string& reading, const RunningValues::Value& current) = 0;

 private:
  std::unique_ptr<std::unordered_map<std::string, std::string>> origin2aggregated_;
};

// Number readings: a 64-bit float as the cache's number parser reads it
// (sign, decimals, exponent, hex with "p", "_" between digits, "inf",
// "nan"); out of range does not parse.
bool ParseFloat(std::string_view text, double& out);
// The integer part: the text before the first ".", an optional sign and
// decimal digits within 64 bits.
bool ParseIntPart(std::string_view text, int64_t& out);
// Six decimals ("%f").
std::string FormatF(double v);
// Whole seconds since 1970.
int64_t NowSeconds();

}  // namespace left::aggregator
