// The six process-wide buses. A subscriber gives a function, which the bus
// calls with every value; the subscription ends with its handle. The
// function is called on a delivery task of the subscription (one thread),
// or, given with `Posted` (below), from handlers posted to an executor (no
// thread).
//
// Each subscriber receives the values in publication order; a value not
// taken within one second is missed by that subscriber only, with the bus's
// failure text. A value is taken when its call starts; with a `backlog` of
// N, up to N values that come while the function is busy are held for it
// beyond their second. `name` names the delivery task.
//
// A function that never blocks (it hands the value over to a strand, a
// queue or the worker pool) is better given with `Posted`: it is then called
// from handlers posted to an executor (the loop by default) and costs no
// thread; the promises stay the same (see subscription.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "eventbus/subscription.h"
#include "model/model.h"

namespace eventbus {

void PublishAlarm(const model::AlarmHistory& alarm);
[[nodiscard]] Subscription SubscribeAlarm(std::function<void(const model::AlarmHistory&)> fn, size_t backlog = 0,
                                          const std::string& name = "bus-alarm");
[[nodiscard]] Subscription SubscribeAlarm(std::function<void(const model::AlarmHistory&)> fn, Posted how,
                                          const std::string& name = "bus-alarm");

void PublishCOVRecords(model::RecordsPtr records);
[[nodiscard]] Subscription SubscribeCOVRecords(std::function<void(const model::RecordsPtr&)> fn, size_t backlog = 0,
                                               const std::string& name = "bus-cov");
[[nodiscard]] Subscription SubscribeCOVRecords(std::function<void(const model::RecordsPtr&)> fn, Posted how,
                                               const std::string& name = "bus-cov");

void PublishCollectRecords(model::RecordsPtr records);
[[nodiscard]] Subscription SubscribeCollectRecords(std::function<void(const model::RecordsPtr&)> fn,
                                                   size_t backlog = 0, const std::string& name = "bus-collect");
[[nodiscard]] Subscription SubscribeCollectRecords(std::function<void(const model::RecordsPtr&)> fn, Posted how,
                                                   const std::string& name = "bus-collect");

void PublishDeviceStatus(const model::GoDeviceStatus& status);
[[nodiscard]] Subscription SubscribeDeviceStatus(std::function<void(const model::GoDeviceStatus&)> fn,
                                                 size_t backlog = 0, const std::string& name = "bus-device");
[[nodiscard]] Subscription SubscribeDeviceStatus(std::function<void(const model::GoDeviceStatus&)> fn, Posted how,
                                                 const std::string& name = "bus-device");

// The write bus has one subscriber for the life of the process: the write
// pipeline, whose backlog holds the lists that come while it is busy.
void PublishWrite(model::WriteItemsPtr items);
void PublishWrite(model::WriteItemList items);
[[nodiscard]] Subscription SubscribeWrite(std::function<void(const model::WriteItemsPtr&)> fn, size_t backlog = 0,
                                          const std::string& name = "bus-write");

void PublishWriteResult(const model::GoWriteResult& result);
[[nodiscard]] Subscription SubscribeWriteResult(std::function<void(const model::GoWriteResult&)> fn,
                                                size_t backlog = 0, const std::string& name = "bus-write-result");
[[nodiscard]] Subscription SubscribeWriteResult(std::function<void(const model::GoWriteResult&)> fn, Posted how,
                                                const std::string& name = "bus-write-result");

}  // namespace eventbus
