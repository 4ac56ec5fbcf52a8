// The publish topics that tell the platform about events and states rather
// than tag values:
//   "Event"           every alarm of AlarmEventBus, while the link is connected;
//   "DeviceState"     every device online/offline change of
//                     DeviceStatusEventBus, while the link is connected;
//   "AllDeviceState"  at every connect, the online state of each device of
//                     the link;
//   "Connected"       at every connect, a fixed text or a template's result.
// Events and changes that happen while the link is down are not sent later.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eventbus/eventbus.h"
#include "right/outputs/mqttService/topics/js/js.h"
#include "right/outputs/mqttService/topics_base.h"
#include "utils/task.h"

namespace right::outputs::mqttService::topics::pubTopics {

inline constexpr const char* kClassEvent = "Event";
inline constexpr const char* kClassDeviceState = "DeviceState";
inline constexpr const char* kClassAllDeviceState = "AllDeviceState";
inline constexpr const char* kClassConnected = "Connected";

// The alarm as the log shows it: its field values in field order, separated
// by blanks, in braces.
std::string AlarmText(const model::AlarmHistory& a);

// The state tag of a device in the latest-value cache: "system.<code>_status".
std::string DeviceStatusTag(const std::string& deviceCode);

// A topic that forwards one bus's events from Run to Stop through a
// subscription of its own; its delivery task alone uses the interpreter.
class ForwardingTopic : public IPubTopic {
 public:
  // Events held while earlier ones are forwarded (each publish may wait for
  // the broker): a burst is forwarded whole instead of losing every event
  // the bus could not hand over within its second.
  static constexpr size_t kBacklog = 1024;

  ~ForwardingTopic() override;
  void Stop() override;
  bool Forwarding();

 protected:
  // Ends a running subscription, then subscribes with `subscribe` (holding
  // kBacklog) a delivery task `name` that hands each item to `forward` (an
  // exception ends only that item).
  template <class Item>
  void StartForwarding(const char* name,
                       eventbus::Subscription (*subscribe)(std::function<void(const Item&)>, size_t,
                                                           const std::string&),
                       std::function<void(const Item&)> forward) {
    Stop();
    auto sub = subscribe(
        [name, forward = std::move(forward)](const Item& item) { utils::RunGuarded(name, [&] { forward(item); }); },
        kBacklog, name);
    std::lock_guard lk(mu_);
    sub_ = std::move(sub);
  }

  PublishStruct row_;
  std::string template_;
  std::unique_ptr<js::Interpreter> vm_;

 private:
  std::mutex mu_;
  eventbus::Subscription sub_;
};

class EventTopic : public ForwardingTopic {
 public:
  // Reads the template from "mqtt/event".
  EventTopic(const LinkStruct& link, const PublishStruct& row);
  ~EventTopic() override { Stop(); }
  std::string ClassName() override { return kClassEvent; }
  // Subscribes to AlarmEventBus and starts forwarding.
  Error Run(const ClientPtr& client) override;

 private:
  void Forward(const ClientPtr& client, const model::AlarmHistory& alarm);
};

class DeviceStateTopic : public ForwardingTopic {
 public:
  // Reads the template from "mqtt/deviceStatus".
  DeviceStateTopic(const LinkStruct& link, const PublishStruct& row);
  ~DeviceStateTopic() override { Stop(); }
  std::string ClassName() override { return kClassDeviceState; }
  // Subscribes to DeviceStatusEventBus and starts forwarding.
  Error Run(const ClientPtr& client) override;

 private:
  void Forward(const ClientPtr& client, const model::GoDeviceStatus& status);
};

class AllDeviceStateTopic : public IPubTopic {
 public:
  // Reads the template from "mqtt/deviceStatus"; the devices are those of the
  // link's device extension map.
  AllDeviceStateTopic(const LinkStruct& link, const PublishStruct& row);
  std::string ClassName() override { return kClassAllDeviceState; }
  // Publishes the state of every device that has a state tag in the cache.
  Error Run(const ClientPtr& client) override;
  void Stop() override {}

 private:
  PublishStruct row_;
  std::string template_;
  std::unique_ptr<js::Interpreter> vm_;
  std::vector<std::string> devices_;
};

class ConnectedTopic : public IPubTopic {
 public:
  // A `TemplateOrMessage` ending in ".js" names a template of "mqtt/connect";
  // any other text is itself the message.
  ConnectedTopic(const LinkStruct& link, const PublishStruct& row);
  std::string ClassName() override { return kClassConnected; }
  Error Run(const ClientPtr& client) override;
  void Stop() override {}

 private:
  PublishStruct row_;
  bool templateMode_ = false;
  std::string template_;
  std::unique_ptr<js::Interpreter> vm_;
};

// Enters the four classes in the publish topic registry.
void RegisterStateTopics();

}  // namespace right::outputs::mqttService::topics::pubTopics
