/*
 * Registers a factory for each of the four subscribe topic classes under its class name. Each
 * factory builds its topic in a shared_ptr, which the weak_from_this calls in Subscribe depend on.
 */
#include "right/outputs/mqttService/topics/subTopics/subTopics.h"

namespace right::outputs::mqttService::topics::subTopics {

void RegisterSubTopics() {
  AddSubTopic(kClassConfigure, [](const LinkStruct& link, const SubscribeStruct& row) {
    return std::make_shared<ConfigureTopic>(link, row);
  });
  AddSubTopic(kClassInquire, [](const LinkStruct& link, const SubscribeStruct& row) {
    return std::make_shared<QueryTopic>(link, row);
  });
  AddSubTopic(kClassReboot, [](const LinkStruct& link, const SubscribeStruct& row) {
    return std::make_shared<RebootTopic>(link, row);
  });
  AddSubTopic(kClassWrite, [](const LinkStruct& link, const SubscribeStruct& row) {
    return std::make_shared<WriteTopic>(link, row);
  });
}

}  // namespace right::outputs::mqttService::topics::subTopics
