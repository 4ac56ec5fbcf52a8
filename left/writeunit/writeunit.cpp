/*
 * Turns one list of write items into write groups keyed by the tag's DriverName. Each item is
 * checked against the registry first. An item whose tag is unknown, or whose object type isn't
 * writable, gets a warning and a failed result on the write-result bus, and is left out of every
 * group.
 */
#include "left/writeunit/writeunit.h"

#include <utility>

#include "logger/logger.h"

namespace left::writeunit {
namespace {
// Never destroyed: a pipeline may still log while the process ends.
const logger::Logger& log = *new logger::Logger("WriteUnit");
}

std::vector<model::GoWrite> ConvertWriteItems(const model::WriteItemList& items, leftcache::IStructure& registry) {
  std::vector<model::GoWrite> groups;
  for (const auto& item : items) {
    model::TagModel tag;
    if (!registry.GetTagInfoFromTag(item.TagId, tag)) {
      log.Warningf("can't found this tag [%s] in structure model", item.TagId);
      eventbus::PublishWriteResult(model::ResultOf(item, false));
      continue;
    }
    if (!model::IsWritable(tag.ObjectType)) {
      log.Warningf("This tag [%s] is not a writable tag", item.TagId);
      eventbus::PublishWriteResult(model::ResultOf(item, false));
      continue;
    }
    // Groups are found by a linear scan, so they stay in order of first appearance. The pointer
    // into `groups` is used before the next push_back, so the vector's growth never leaves it
    // dangling.
    model::GoWrite* group = nullptr;
    for (auto& g : groups) {
      if (g.Name == tag.DriverName) {
        group = &g;
        break;
      }
    }
    if (!group) {
      groups.push_back(model::GoWrite{tag.DriverName, {}});
      group = &groups.back();
    }
    group->WriteItems.push_back(item);
  }
  return groups;
}

}  // namespace left::writeunit
