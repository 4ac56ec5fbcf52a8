#include "left/writeunit/writeunit.h"

#include <utility>

#include "logger/logger.h"
#include "utils/task.h"

namespace left::writeunit {
namespace {
// Never destroyed: a task may still log while the process ends.
const logger::Logger& log = *new logger::Logger("WriteUnit");
}

std::vector<model::GoWrite> ConvertWriteItems(const model::WriteItemList& items, leftcache::IStructure& registry) {
  std::vector<model::GoWrite> groups;
  for (const auto& item : items) {
    model::TagModel tag;
    if (!registry.GetTagInfoFromTag(item.TagId, tag)) {
      log.Warningf("can't found this tag [%s] in structure model", item.TagId);
      eventbus::PublishWriteResult(model::GoWriteResult{item.TagId, item.TagValue, false});
      continue;
    }
    if (!model::IsWritable(tag.ObjectType)) {
      log.Warningf("This tag [%s] is not a writable tag", item.TagId);
      eventbus::PublishWriteResult(model::GoWriteResult{item.TagId, item.TagValue, false});
      continue;
    }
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

std::jthread StartWriteConvert(std::stop_token ctx, std::shared_ptr<WriteListChannel> in,
                               std::shared_ptr<GoWriteChannel> out, leftcache::IStructure& registry) {
  return utils::Go("WriteConvert", [ctx, in = std::move(in), out = std::move(out), reg = &registry](std::stop_token own) {
    std::stop_source stop;
    std::stop_callback on_ctx(ctx, [&] { stop.request_stop(); });
    std::stop_callback on_own(own, [&] { stop.request_stop(); });
    const std::stop_token st = stop.get_token();
    while (auto items = in->Recv(st)) {
      if (!*items) continue;
      std::vector<model::GoWrite> writes;
      // One bad list leaves a panic record; the converter goes on.
      if (!utils::RunGuarded("write convert", [&] { writes = ConvertWriteItems(**items, *reg); })) continue;
      for (auto& w : writes) {
        auto s = out->Send(std::move(w), st);
        if (s == utils::SendStatus::Stopped || s == utils::SendStatus::Closed) return;
      }
    }
  });
}

}  // namespace left::writeunit
