// The subscribe topic classes "Configure", "Inquire", "Reboot" and "Write".
#pragma once

#include "right/outputs/mqttService/topics/subTopics/configure.h"
#include "right/outputs/mqttService/topics/subTopics/query.h"
#include "right/outputs/mqttService/topics/subTopics/write.h"

namespace right::outputs::mqttService::topics::subTopics {

// Enters the four classes in the subscribe topic registry.
void RegisterSubTopics();

}  // namespace right::outputs::mqttService::topics::subTopics
