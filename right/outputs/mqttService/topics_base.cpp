/*
 * Keeps two process-wide registries that map a class key to a creator of publish or subscribe
 * topics, and wraps the client's publish, subscribe and unsubscribe so that a missing client or a
 * failed request is logged and returned as one Error. MQTTTopicsBase::Start looks up each
 * configured row's class in these registries and sorts the built topics into real-data, other
 * publish and subscribe lists. Run and Stop walk the publish and subscribe lists on each connect
 * and loss, while StartRealUpload, SetConnected and StopRealUpload drive only the real-data list.
 */
#include "right/outputs/mqttService/topics_base.h"

#include "utils/registry.h"

namespace right::outputs::mqttService {
namespace {

// The function-local static is built on first use, so an Add made during another file's static
// initialization still finds it; the pointer is never deleted, so the registry stays valid during
// static destruction.
utils::Registry<PubTopicCreator>& PubTopics() {
  static auto* r = new utils::Registry<PubTopicCreator>();
  return *r;
}

utils::Registry<SubTopicCreator>& SubTopics() {
  static auto* r = new utils::Registry<SubTopicCreator>();
  return *r;
}

}  // namespace

void AddPubTopic(const std::string& key, PubTopicCreator creator) { PubTopics().Add(key, std::move(creator)); }
void AddSubTopic(const std::string& key, SubTopicCreator creator) { SubTopics().Add(key, std::move(creator)); }
// An unknown key gives an empty creator, which Start tests before calling it.
PubTopicCreator FindPubTopic(const std::string& key) { return PubTopics().Lookup(key); }
SubTopicCreator FindSubTopic(const std::string& key) { return SubTopics().Lookup(key); }
std::vector<std::string> PubTopicKeys() { return PubTopics().Keys(); }
std::vector<std::string> SubTopicKeys() { return SubTopics().Keys(); }
void RemovePubTopic(const std::string& key) { PubTopics().Remove(key); }
void RemoveSubTopic(const std::string& key) { SubTopics().Remove(key); }

Error PublishTimeout(const ClientPtr& client, const std::string& topic, int qos, bool retained,
                     const std::string& payload, utils::mqtt::Millis wait) {
  // A null client becomes a refused result, so it takes the same log-and-return path as a failed
  // request.
  utils::mqtt::Result r =
      client ? client->Publish(topic, payload, qos, retained, wait) : utils::mqtt::Result::Refuse("no MQTT client");
  if (r.ok()) return std::nullopt;
  Log().Errorf("Publish failure topic:%s,error：%v", topic, r.error);
  return r.error;
}

Error SubscribeTimeout(const ClientPtr& client, const std::string& topic, int qos, utils::mqtt::MessageHandler handler,
                       utils::mqtt::Millis wait, size_t max_payload) {
  utils::mqtt::Result r = client ? client->Subscribe(topic, qos, wait, std::move(handler), max_payload)
                                 : utils::mqtt::Result::Refuse("no MQTT client");
  if (r.ok()) return std::nullopt;
  Log().Errorf("Subscribe failure topic:%s,error：%v", topic, r.error);
  return r.error;
}

Error UnsubscribeTimeout(const ClientPtr& client, const std::string& topic, utils::mqtt::Millis wait) {
  utils::mqtt::Result r = client ? client->Unsubscribe(topic, wait) : utils::mqtt::Result::Refuse("no MQTT client");
  if (r.ok()) return std::nullopt;
  Log().Errorf("UnSubscribe failure topic:%s,error：%v", topic, r.error);
  return r.error;
}

void MQTTTopicsBase::Start(const LinkStruct& link, const std::vector<PublishStruct>& pubs,
                           const std::vector<SubscribeStruct>& subs, const RelationTagsMap& relation_tags) {
  // Clearing first makes a repeated Start replace the topics instead of adding to them.
  pubComponents_.clear();
  realDataComponents_.clear();
  for (const auto& row : pubs) {
    if (row.IsEmpty()) continue;
    auto creator = FindPubTopic(row.Class);
    if (!creator) continue;
    // This is set before the creator runs, so a History row counts even when its creator returns
    // null.
    if (row.Class == "History") hasHistory_ = true;
    PubTopicPtr topic = creator(link, row);
    if (!topic) continue;
    auto real = std::dynamic_pointer_cast<IPubRealDataTopic>(topic);
    // Both the cast and the class name must match. A RealData object that is not an
    // IPubRealDataTopic, or any other class, goes to pubComponents_ and is started on each connect
    // instead of once.
    if (real && row.Class == "RealData") {
      // Tags are keyed by the row's Id; with no entry, SetRelationTags is not called at all.
      auto it = relation_tags.find(row.Id);
      if (it != relation_tags.end()) real->SetRelationTags(it->second);
      realDataComponents_.push_back(std::move(real));
    } else {
      pubComponents_.push_back(std::move(topic));
    }
  }
  subComponents_.clear();
  for (const auto& row : subs) {
    if (row.IsEmpty()) continue;
    auto creator = FindSubTopic(row.Class);
    if (!creator) continue;
    SubTopicPtr topic = creator(link, row);
    if (topic) subComponents_.push_back(std::move(topic));
  }
}

void MQTTTopicsBase::StartRealUpload(const ClientPtr& client, const std::string& link_name) {
  (void)link_name;
  for (auto& t : realDataComponents_) {
    // The history flag is handed over before Run, so it is already set when the topic starts.
    t->SetHasHistoryTopic(hasHistory_);
    (void)t->Run(client);  // each topic logs its own failure
  }
}

void MQTTTopicsBase::Run(const ClientPtr& client) {
  // Publish topics are started before any subscription is requested, and a failing topic does not
  // stop the rest.
  for (auto& t : pubComponents_) (void)t->Run(client);
  for (auto& t : subComponents_) (void)t->Subscribe(client);
}

void MQTTTopicsBase::Stop(const ClientPtr& client) {
  for (auto& t : pubComponents_) t->Stop();
  for (auto& t : subComponents_) (void)t->UnSubscribe(client);
}

void MQTTTopicsBase::SetConnected(bool connected) {
  // Only real-data topics hear the link state, because Stop leaves them running across a loss.
  for (auto& t : realDataComponents_) t->SetLinkState(connected);
}

void MQTTTopicsBase::StopRealUpload() {
  for (auto& t : realDataComponents_) t->Stop();
}

}  // namespace right::outputs::mqttService
