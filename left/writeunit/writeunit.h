// The write converter: the first stage of the write pipeline. Each list of
// write items from WriteEventBus is split per input; unknown and read-only
// tags are answered at once with a failed result.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "model/model.h"
#include "utils/channel.h"

namespace left::writeunit {

using WriteListChannel = eventbus::WriteChannel;    // lists of write items
using GoWriteChannel = utils::Chan<model::GoWrite>;  // one write per input

// Converts one list: failed results for unknown and read-only tags go to
// WriteResultEventBus; the rest is grouped by input key, each group keeping
// the items' order, groups in order of first appearance.
std::vector<model::GoWrite> ConvertWriteItems(const model::WriteItemList& items, leftcache::IStructure& registry);

// Starts the converter's task and returns it; the task ends when `ctx` (the
// start context) or the returned thread is asked to stop. A failure while
// converting one list leaves a panic record and the task goes on.
[[nodiscard]] std::jthread StartWriteConvert(std::stop_token ctx, std::shared_ptr<WriteListChannel> in,
                                             std::shared_ptr<GoWriteChannel> out,
                                             leftcache::IStructure& registry = leftcache::structure::Instance());

}  // namespace left::writeunit
