/*
 * Provides the parts that every aggregator rule shares: the module logger, the registry of
 * built-in rules, the store of running aggregate values and the common read step. The running
 * values are seeded from the cache. RuleAggregator maps each Good source reading to its aggregated
 * tag and asks the subclass's Step for the new value. It then appends that value as a record and
 * stores it as the running value for the next reading. It also holds the number parsing and
 * formatting helpers the rules use.
 */
#include "left/aggregator/aggregator.h"

#include <ctime>
#include <limits>

#include "left/aggregator/avg/avg.h"
#include "left/aggregator/count/count.h"
#include "left/aggregator/max/max.h"
#include "left/aggregator/min/min.h"
#include "left/aggregator/sum/sum.h"
#include "utils/strings.h"

namespace left::aggregator {

const logger::Logger& Log() {
  static const logger::Logger& log = *new logger::Logger("aggregator");  // never destroyed: tasks may log at exit
  return log;
}

utils::Registry<Creator>& AggregatorProviders() {
  static auto* providers = new utils::Registry<Creator>{
      {"avg", [] { return std::make_unique<avg::AvgAggregator>(); }},
      {"count", [] { return std::make_unique<count::CountAggregator>(); }},
      {"max", [] { return std::make_unique<max::MaxAggregator>(); }},
      {"min", [] { return std::make_unique<min::MinAggregator>(); }},
      {"sum", [] { return std::make_unique<sum::SumAggregator>(); }},
  };
  return *providers;
}

void Add(const std::string& key, Creator creator) { AggregatorProviders().Add(key, std::move(creator)); }

const RunningValues::Value& RunningValues::Current(const std::string& aggregated_id) {
  // operator[] inserts an empty entry on the first lookup of an id.
  Value& v = values_[aggregated_id];
  // The cache is consulted only while no value is held, so a cache miss is retried on the next
  // call.
  if (!v.has) {
    model::GoRecord rec;
    if (cache_.GetCacheTag(aggregated_id, rec, nullptr)) {
      v.has = true;
      v.text = std::move(rec.Val);
    }
  }
  return v;
}

void RunningValues::Set(const std::string& aggregated_id, std::string text) {
  Value& v = values_[aggregated_id];
  v.has = true;
  v.text = std::move(text);
}

void RuleAggregator::SetTask(const std::vector<leftdb::aggregatorSets::AggregatorSet>& rows) {
  // Later calls add to the map; a source listed twice keeps the aggregated id of its last row.
  if (!origin2aggregated_) origin2aggregated_ = std::make_unique<std::unordered_map<std::string, std::string>>();
  for (const auto& r : rows) (*origin2aggregated_)[r.OriginalId] = r.Id;
}

void RuleAggregator::ApplyRead(model::Records& records, RunningValues& running) {
  // Until SetTask has run, a read leaves the records untouched.
  if (!origin2aggregated_) return;
  model::Records produced;
  const size_t n = records.size();
  for (size_t i = 0; i < n; ++i) {
    const model::GoRecord& rec = records[i];
    auto it = origin2aggregated_->find(rec.Id);
    // Readings that are not Good, and tags with no rule, add nothing.
    if (it == origin2aggregated_->end() || rec.Status != model::QUALITY_GOOD) continue;
    const RunningValues::Value& cur = running.Current(it->second);
    // Step still runs with an empty current value, so the rule starts from nothing.
    if (!cur.has) Log().Warningf("tag: [%s] not found in cache", rec.Id);
    std::optional<std::string> next = Step(rec.Val, cur);
    if (!next) continue;
    produced.push_back(model::GoRecord{it->second, model::QUALITY_GOOD, *next, NowSeconds()});
    // Storing each result at once lets readings in one batch chain: a sum at 18 with readings 1
    // and 1 yields 19, then 20.
    running.Set(it->second, std::move(*next));
  }
  // Aggregated records are appended after every original reading, in the order they were produced.
  for (auto& p : produced) records.push_back(std::move(p));
}

// The same number syntax as the cache's precision rule, so both agree on
// what a number is.
bool ParseFloat(std::string_view s, double& out) { return utils::ParseFloat64(s, out); }

bool ParseIntPart(std::string_view s, int64_t& out) {
  // Accepting a fraction takes the text before the ".", so "12.7" gives 12.
  return utils::ParseInt64(s, out, {.fraction = true}) == utils::IntParse::kOk;
}

// For example, 13 becomes "13.000000".
std::string FormatF(double v) { return logger::Sprintf("%f", v); }

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace left::aggregator
