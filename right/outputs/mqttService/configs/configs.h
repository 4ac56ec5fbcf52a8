// Reads the MQTT links of the configuration database, once, when the MQTT
// output starts: right_mqtt_links (used ones), their publish and subscribe
// topics, the tags of each "RealData" topic and the device and point model.
// No reader fails: errors are logged and give an empty or shorter result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "right/outputs/mqttService/mqtt_service.h"
#include "utils/sqldb/sqldb.h"

namespace right::outputs::mqttService::configs {

using DBPtr = std::shared_ptr<utils::sqldb::DB>;

// The used links, in the order the database returns them.
std::vector<MQTTConfig> GetMQTTConfig(const DBPtr& db);
std::vector<PublishStruct> GetPubTopics(const DBPtr& db, int64_t link_id);
std::vector<SubscribeStruct> GetSubTopics(const DBPtr& db, int64_t link_id);
// The tag ids configured for publish topic `topic_id`, as stored.
std::vector<std::string> GetRealTimeRelationPoints(const DBPtr& db, int64_t topic_id);

}  // namespace right::outputs::mqttService::configs
