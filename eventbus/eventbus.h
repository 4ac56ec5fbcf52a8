// The six process-wide buses. A subscriber either gives a function, which
// the bus calls with every value on a delivery task of the subscription
// (the subscription ends with its handle), or creates its own channel
// (holding no values, except a write pipeline's, which holds 10),
// subscribes it, reads it on its own task, and when it stops unsubscribes
// and closes it. A function costs one thread, a channel two, a function
// given with `Posted` (below) none.
//
// Each subscriber receives the values in publication order; a value not
// taken within one second is missed by that subscriber only, with the bus's
// failure text. A function's value is taken when its call starts; with a
// `backlog` of N, up to N values that come while the function is busy are
// held for it, as a channel holding N would. `name` names the delivery task.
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
#include "utils/channel.h"

namespace eventbus {

using AlarmChannel = utils::Chan<model::AlarmHistory>;
using COVDataChannel = utils::Chan<model::RecordsPtr>;
using CollectDataChannel = utils::Chan<model::RecordsPtr>;
using DeviceStatusChannel = utils::Chan<model::GoDeviceStatus>;
using WriteChannel = utils::Chan<model::WriteItemsPtr>;
using WriteResultChannel = utils::Chan<model::GoWriteResult>;

void PublishAlarm(const model::AlarmHistory& alarm);
void SubscribeAlarmChannel(const std::shared_ptr<AlarmChannel>& ch);
void UnSubscribeAlarmChannel(const std::shared_ptr<AlarmChannel>& ch);
[[nodiscard]] Subscription SubscribeAlarm(std::function<void(const model::AlarmHistory&)> fn, size_t backlog = 0,
                                          const std::string& name = "bus-alarm");
[[nodiscard]] Subscription SubscribeAlarm(std::function<void(const model::AlarmHistory&)> fn, Posted how,
                                          const std::string& name = "bus-alarm");

void PublishCOVRecords(model::RecordsPtr records);
void SubscribeCOVRecordChannel(const std::shared_ptr<COVDataChannel>& ch);
void UnSubscribeCOVRecordChannel(const std::shared_ptr<COVDataChannel>& ch);
[[nodiscard]] Subscription SubscribeCOVRecords(std::function<void(const model::RecordsPtr&)> fn, size_t backlog = 0,
                                               const std::string& name = "bus-cov");
[[nodiscard]] Subscription SubscribeCOVRecords(std::function<void(const model::RecordsPtr&)> fn, Posted how,
                                               const std::string& name = "bus-cov");

void PublishCollectRecords(model::RecordsPtr records);
void SubscribeCollectRecordChannel(const std::shared_ptr<CollectDataChannel>& ch);
void UnSubscribeCollectRecordChannel(const std::shared_ptr<CollectDataChannel>& ch);
[[nodiscard]] Subscription SubscribeCollectRecords(std::function<void(const model::RecordsPtr&)> fn,
                                                   size_t backlog = 0, const std::string& name = "bus-collect");
[[nodiscard]] Subscription SubscribeCollectRecords(std::function<void(const model::RecordsPtr&)> fn, Posted how,
                                                   const std::string& name = "bus-collect");

void PublishDeviceStatus(const model::GoDeviceStatus& status);
void SubscribeDeviceStatusChannel(const std::shared_ptr<DeviceStatusChannel>& ch);
void UnSubscribeDeviceStatusChannel(const std::shared_ptr<DeviceStatusChannel>& ch);
[[nodiscard]] Subscription SubscribeDeviceStatus(std::function<void(const model::GoDeviceStatus&)> fn,
                                                 size_t backlog = 0, const std::string& name = "bus-device");
[[nodiscard]] Subscription SubscribeDeviceStatus(std::function<void(const model::GoDeviceStatus&)> fn, Posted how,
                                                 const std::string& name = "bus-device");

// The write bus has one subscriber for the life of the process (the write
// pipeline); a channel has no unsubscribe operation, a function ends with
// its handle.
void PublishWrite(model::WriteItemsPtr items);
void PublishWrite(model::WriteItemList items);
void SubscribeWriteChannel(const std::shared_ptr<WriteChannel>& ch);
[[nodiscard]] Subscription SubscribeWrite(std::function<void(const model::WriteItemsPtr&)> fn, size_t backlog = 0,
                                          const std::string& name = "bus-write");

void PublishWriteResult(const model::GoWriteResult& result);
void SubscribeWriteResultChannel(const std::shared_ptr<WriteResultChannel>& ch);
void UnSubscribeWriteResultChannel(const std::shared_ptr<WriteResultChannel>& ch);
[[nodiscard]] Subscription SubscribeWriteResult(std::function<void(const model::GoWriteResult&)> fn,
                                                size_t backlog = 0, const std::string& name = "bus-write-result");
[[nodiscard]] Subscription SubscribeWriteResult(std::function<void(const model::GoWriteResult&)> fn, Posted how,
                                                const std::string& name = "bus-write-result");

}  // namespace eventbus
