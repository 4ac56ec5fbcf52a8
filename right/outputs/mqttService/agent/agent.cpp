#include "right/outputs/mqttService/agent/agent.h"

#include "right/outputs/mqttService/configs/configs.h"
#include "right/outputs/mqttService/proxys/proxys.h"
#include "right/outputs/mqttService/topics/pubTopics/pubTopics.h"
#include "right/outputs/mqttService/topics/pubTopics/state_topics.h"
#include "right/outputs/mqttService/topics/store.h"
#include "right/outputs/mqttService/topics/subTopics/subTopics.h"

namespace right::outputs::mqttService::agent {

outputs::Error MQTTAgent::SetConfigure(std::shared_ptr<utils::sqldb::DB> db) {
  db_ = std::move(db);
  return std::nullopt;
}

outputs::Error MQTTAgent::Start(std::stop_token ctx) {
  std::vector<MQTTConfig> links;
  if (db_) links = configs::GetMQTTConfig(db_);
  if (links.empty()) return "mqtt no link is validate";
  // The stores open before any link starts, so the payloads a link keeps
  // while its first connection is made are not lost; a configured link that
  // fails to start keeps its stored payloads for a later start.
  std::vector<std::string> configured;
  for (const MQTTConfig& link : links) configured.push_back(link.LinkName);
  OpenLinkStores(configured);
  for (const MQTTConfig& link : links) {
    Creator creator = FindProxy(link.ClassName);
    if (!creator) {
      Log().Warningf("MQTT Not found this class: [%s] proxy, use default proxy", link.ClassName);
      creator = FindProxy("MQTT");
    }
    if (!creator) continue;
    ProxyPtr proxy = creator();
    if (!proxy) continue;
    if (proxy->Start(ctx, link)) continue;  // the adapter logged the cause
    proxies_.push_back(std::move(proxy));
    names_.push_back(link.LinkName);
  }
  if (proxies_.empty()) return "mqtt no instance is running";
  return std::nullopt;
}

void OpenLinkStores(const std::vector<std::string>& configured_links) { topics::OpenLinkStores(configured_links); }

void Register() {
  proxys::RegisterProxys();
  topics::pubTopics::RegisterPubTopics();
  topics::pubTopics::RegisterStateTopics();
  topics::subTopics::RegisterSubTopics();
  outputs::Add("MQTT", [] { return std::make_shared<MQTTAgent>(); });
}

}  // namespace right::outputs::mqttService::agent
