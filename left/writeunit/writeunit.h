// The write converter: the first step of the write pipeline. Each list of
// write items from WriteEventBus is split per input; unknown and read-only
// tags are answered at once with a failed result.
#pragma once

#include <vector>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "model/model.h"

namespace left::writeunit {

// Converts one list: failed results for unknown and read-only tags go to
// WriteResultEventBus; the rest is grouped by input key, each group keeping
// the items' order, groups in order of first appearance.
std::vector<model::GoWrite> ConvertWriteItems(const model::WriteItemList& items, leftcache::IStructure& registry);

}  // namespace left::writeunit
