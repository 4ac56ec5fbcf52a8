// The topic framework of a link: the topic contracts, the registries of topic
// classes, the set of topic objects of one link (MQTTTopicsBase) and the
// publish / subscribe / unsubscribe operations with a bounded wait that every
// topic uses.
//
// A topic class enters its registry under its class key (the `class` column of
// right_mqtt_pubtopics or right_mqtt_subtopics) from the one registration
// function of the topic packages, which the agent's Register calls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "right/outputs/mqttService/mqtt_service.h"
#include "utils/mqtt/client.h"

namespace right::outputs::mqttService {

// The MQTT client of a link. Topics get it at Run / Subscribe and may keep it
// for tasks that outlive the call; it stays usable (requests fail while the
// link is down) until the last holder lets it go.
using ClientPtr = std::shared_ptr<utils::mqtt::Client>;

// A publish topic. Run is called on every connect of the link and Stop on
// every loss (and when the link ends); both run on the link's event task.
class IPubTopic {
 public:
  virtual ~IPubTopic() = default;
  virtual std::string ClassName() = 0;
  virtual Error Run(const ClientPtr& client) = 0;
  virtual void Stop() = 0;
};

// A publish topic of class "RealData": runs from the link's start to its end,
// across connects and losses, and is told the link state.
class IPubRealDataTopic : public IPubTopic {
 public:
  virtual void SetHasHistoryTopic(bool has) = 0;
  virtual void SetLinkState(bool connected) = 0;
  virtual void SetRelationTags(std::vector<std::string> tag_ids) = 0;
};

// A subscribe topic: Subscribe on every connect, UnSubscribe on every loss and
// when the link ends.
class ISubTopic {
 public:
  virtual ~ISubTopic() = default;
  virtual std::string ClassName() = 0;
  virtual Error Subscribe(const ClientPtr& client) = 0;
  virtual Error UnSubscribe(const ClientPtr& client) = 0;
};

using PubTopicPtr = std::shared_ptr<IPubTopic>;
using SubTopicPtr = std::shared_ptr<ISubTopic>;
using PubTopicCreator = std::function<PubTopicPtr(const LinkStruct&, const PublishStruct&)>;
using SubTopicCreator = std::function<SubTopicPtr(const LinkStruct&, const SubscribeStruct&)>;

// The registries PubTopics and SubTopics. A second registration under a key
// replaces the first. Find gives an empty creator for an unknown key.
void AddPubTopic(const std::string& key, PubTopicCreator creator);
void AddSubTopic(const std::string& key, SubTopicCreator creator);
PubTopicCreator FindPubTopic(const std::string& key);
SubTopicCreator FindSubTopic(const std::string& key);
std::vector<std::string> PubTopicKeys();
std::vector<std::string> SubTopicKeys();
// For tests.
void RemovePubTopic(const std::string& key);
void RemoveSubTopic(const std::string& key);

// The wait of PublishTimeout, SubscribeTimeout and UnsubscribeTimeout.
inline constexpr utils::mqtt::Millis kOperationWait{5000};

// Publishes and waits at most `wait`. Acknowledged: no error. Refused or not
// acknowledged within the wait: logged ("Publish failure topic:%s,error：%v")
// and returned as an error, so the caller can keep the payload. No client
// fails the same way.
Error PublishTimeout(const ClientPtr& client, const std::string& topic, int qos, bool retained,
                     const std::string& payload, utils::mqtt::Millis wait = kOperationWait);
// Subscribes with `handler` for the matching messages (run on the link's event
// task, one after the other); the same rules ("Subscribe failure ...").
// A failed subscription is made again at the next connect. A payload larger
// than `max_payload` bytes (0: no limit) reaches the handler uncopied
// (utils::mqtt::Client::Subscribe).
Error SubscribeTimeout(const ClientPtr& client, const std::string& topic, int qos, utils::mqtt::MessageHandler handler,
                       utils::mqtt::Millis wait = kOperationWait, size_t max_payload = 0);
// Unsubscribes; the same rules ("UnSubscribe failure ...").
Error UnsubscribeTimeout(const ClientPtr& client, const std::string& topic, utils::mqtt::Millis wait = kOperationWait);

// The topic objects of one link. Start builds them once, before the client
// exists; afterwards the lists are only read. Run, Stop and SetConnected are
// called by the adapter's connect and loss handlers on the link's event task;
// StartRealUpload once after the client is made; StopRealUpload when the link
// ends.
class MQTTTopicsBase {
 public:
  void Start(const LinkStruct& link, const std::vector<PublishStruct>& pubs, const std::vector<SubscribeStruct>& subs,
             const RelationTagsMap& relation_tags);
  void StartRealUpload(const ClientPtr& client, const std::string& link_name);
  void Run(const ClientPtr& client);
  void Stop(const ClientPtr& client);
  void SetConnected(bool connected);
  void StopRealUpload();

  bool HasHistory() const { return hasHistory_; }
  const std::vector<std::shared_ptr<IPubRealDataTopic>>& RealDataComponents() const { return realDataComponents_; }
  const std::vector<PubTopicPtr>& PubComponents() const { return pubComponents_; }
  const std::vector<SubTopicPtr>& SubComponents() const { return subComponents_; }

 private:
  std::vector<std::shared_ptr<IPubRealDataTopic>> realDataComponents_;
  std::vector<PubTopicPtr> pubComponents_;
  std::vector<SubTopicPtr> subComponents_;
  bool hasHistory_ = false;
};

}  // namespace right::outputs::mqttService
