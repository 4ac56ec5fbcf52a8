// The output plug-in "MQTT": reads the configured links and starts one
// platform adapter per link.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "right/outputs/mqttService/link_base.h"
#include "right/outputs/outputs.h"

namespace right::outputs::mqttService::agent {

class MQTTAgent : public IOutputPlugin, public IComplexPlugin {
 public:
  // Keeps the database; always succeeds.
  outputs::Error SetConfigure(std::shared_ptr<utils::sqldb::DB> db) override;
  // Reads the links and starts their adapters: "mqtt no link is validate"
  // without links, "mqtt no instance is running" when no adapter started.
  outputs::Error Start(std::stop_token ctx) override;

  // The names of the links whose adapter started, in start order.
  const std::vector<std::string>& StartedLinks() const { return names_; }

 private:
  std::shared_ptr<utils::sqldb::DB> db_;
  std::vector<ProxyPtr> proxies_;
  std::vector<std::string> names_;
};

// Hands the names of the configured links to the history store manager,
// before the links start: it removes the stores of every other link and
// opens one store per configured link.
void OpenLinkStores(const std::vector<std::string>& configured_links);

// Enters the adapters in MqttProxys, the topic classes in PubTopics and
// SubTopics, and "MQTT" in the output registry.
void Register();

}  // namespace right::outputs::mqttService::agent
