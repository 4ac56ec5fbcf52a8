// The device and point model that the payload templates of an MQTT link see:
// either the link's own model (right_mqtt_model_devices / _points) or the
// collection configuration's devices and the tags the link's topics name.
// No reader fails: errors are logged and give an empty or shorter model.
#pragma once

#include <cstdint>
#include <memory>

#include "right/outputs/mqttService/mqtt_service.h"
#include "utils/sqldb/sqldb.h"

namespace right::outputs::mqttService::architech {

using DBPtr = std::shared_ptr<utils::sqldb::DB>;

// The link's own devices: name -> {"description", "advance"}.
ExtMap GetCustomDevicesModel(const DBPtr& db, int64_t link_id);
// The link's own points: tag id -> {"deviceCode", "tagCode", "description",
// advance members}.
ExtMap GetCustomPointsModel(const DBPtr& db, int64_t link_id);

// Every device of the collection side: text -> {"description",
// "channelName", "slaveID", "advance", "disable"}.
ExtMap GetDevicesModel(const DBPtr& db);
// The input and system tags named by the link's publish topics.
ExtMap GetPointsModel(const DBPtr& db, int64_t link_id);

// Device code -> tag ids, from the points whose "deviceCode" is a text.
Device2TagsMap GetCustomDevice2TagName(const ExtMap& points);
Device2TagsMap GetDevice2TagName(const ExtMap& points);

}  // namespace right::outputs::mqttService::architech
