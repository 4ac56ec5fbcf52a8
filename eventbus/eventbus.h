// The six process-wide buses. A subscriber creates its own channel (holding
// no values, except the write pipeline's, which holds 10), subscribes it,
// reads it on its own task, and when it stops unsubscribes and closes it.
#pragma once

#include <memory>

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

void PublishCOVRecords(model::RecordsPtr records);
void SubscribeCOVRecordChannel(const std::shared_ptr<COVDataChannel>& ch);
void UnSubscribeCOVRecordChannel(const std::shared_ptr<COVDataChannel>& ch);

void PublishCollectRecords(model::RecordsPtr records);
void SubscribeCollectRecordChannel(const std::shared_ptr<CollectDataChannel>& ch);
void UnSubscribeCollectRecordChannel(const std::shared_ptr<CollectDataChannel>& ch);

void PublishDeviceStatus(const model::GoDeviceStatus& status);
void SubscribeDeviceStatusChannel(const std::shared_ptr<DeviceStatusChannel>& ch);
void UnSubscribeDeviceStatusChannel(const std::shared_ptr<DeviceStatusChannel>& ch);

// The write bus has one subscriber for the life of the process (the write
// pipeline) and no unsubscribe operation.
void PublishWrite(model::WriteItemsPtr items);
void PublishWrite(model::WriteItemList items);
void SubscribeWriteChannel(const std::shared_ptr<WriteChannel>& ch);

void PublishWriteResult(const model::GoWriteResult& result);
void SubscribeWriteResultChannel(const std::shared_ptr<WriteResultChannel>& ch);
void UnSubscribeWriteResultChannel(const std::shared_ptr<WriteResultChannel>& ch);

}  // namespace eventbus
