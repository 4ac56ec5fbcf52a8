/*
 * Default constructor binding the unit to the process-wide cache instance.
 */
#include "left/aggregator/aggregatorUnit/aggregatorUnit.h"

namespace left::aggregator::aggregatorUnit {

AggregatorUnit::AggregatorUnit() : AggregatorUnit(leftcache::cache::Instance()) {}

}  // namespace left::aggregator::aggregatorUnit
