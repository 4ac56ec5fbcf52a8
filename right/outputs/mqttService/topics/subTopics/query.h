// The subscribe topics "Inquire" and "Reboot": a template checks the request
// and shapes the answer, which is published on the response topic. "Reboot"
// then restarts the device.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "right/outputs/mqttService/topics/js/js.h"
#include "right/outputs/mqttService/topics/subTopics/restart.h"
#include "right/outputs/mqttService/topics_base.h"

namespace right::outputs::mqttService::topics::subTopics {

inline constexpr const char* kClassInquire = "Inquire";
inline constexpr const char* kClassReboot = "Reboot";

class QueryTopic : public ISubTopic, public std::enable_shared_from_this<QueryTopic> {
 public:
  // Reads the template from "mqtt/inquire"; a file that cannot be read leaves
  // the topic without template and interpreter (logged).
  QueryTopic(const LinkStruct& link, const SubscribeStruct& row);

  std::string ClassName() override { return kClassInquire; }
  Error Subscribe(const ClientPtr& client) override;
  Error UnSubscribe(const ClientPtr& client) override;

  void OnMessage(const ClientPtr& client, const utils::mqtt::Message& msg);

 private:
  SubscribeStruct row_;
  int64_t maxPayload_;
  std::string template_;
  std::unique_ptr<js::Interpreter> vm_;
  std::mutex vm_mu_;
};

class RebootTopic : public ISubTopic, public std::enable_shared_from_this<RebootTopic> {
 public:
  // Reads the template from "mqtt/Reboot".
  RebootTopic(const LinkStruct& link, const SubscribeStruct& row);

  std::string ClassName() override { return kClassReboot; }
  Error Subscribe(const ClientPtr& client) override;
  Error UnSubscribe(const ClientPtr& client) override;

  // True when the device is to restart; the restart itself is requested by
  // the subscription handler after this returned.
  bool OnMessage(const ClientPtr& client, const utils::mqtt::Message& msg);

 private:
  SubscribeStruct row_;
  int64_t maxPayload_;
  std::string template_;
  std::unique_ptr<js::Interpreter> vm_;
  std::mutex vm_mu_;
  DeferredRestart restart_;
};

}  // namespace right::outputs::mqttService::topics::subTopics
