// Helpers shared by the subscribe topic classes.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "right/outputs/mqttService/topics/js/js.h"
#include "right/outputs/mqttService/topics_base.h"
#include "utils/task.h"

namespace right::outputs::mqttService::topics::subTopics {

// Reads template `name` of class folder `folder`. On failure logs `readFailFmt`
// (row topic, path, error) at error level and returns false.
bool LoadTopicTemplate(std::string_view folder, const std::string& name, const char* readFailFmt,
                       const std::string& rowTopic, std::string& text);

// An interpreter with "base" and the cache functions; `with_tags` adds the
// tag extensions and the tag query.
std::unique_ptr<js::Interpreter> TopicInterpreter(const LinkStruct& link, bool with_tags);

// Runs the template under `mu` with the global "data" set to the message's
// payload (and "currentTopic" to its topic when `with_topic`).
utils::jsengine::Result RenderMessage(js::Interpreter& vm, std::mutex& mu, const std::string& text,
                                      const utils::mqtt::Message& msg, bool with_topic = false);

// The request size limit of a link's "maxPayload" (BaseStruct::MaxPayload),
// the default when it is not positive.
size_t PayloadLimit(int64_t max_payload);

// Subscribes the row's topic; each message goes to `on` of the topic, while
// it exists, as a guarded call named `task`. A payload over `max_payload`
// (PayloadLimit) is not copied: `on` refuses it (RefuseOversized).
template <class T>
Error SubscribeTopic(const ClientPtr& client, const SubscribeStruct& row, std::weak_ptr<T> self, const char* task,
                     void (T::*on)(const ClientPtr&, const utils::mqtt::Message&), int64_t max_payload) {
  std::weak_ptr<utils::mqtt::Client> weak = client;
  return SubscribeTimeout(
      client, row.Topic, row.Qos,
      [self, weak, task, on](const utils::mqtt::Message& msg) {
        if (auto t = self.lock()) utils::RunGuarded(task, [&] { ((*t).*on)(weak.lock(), msg); });
      },
      kOperationWait, PayloadLimit(max_payload));
}

// The member `key` of a JSON object, matched without regard to letter case
// when no member has exactly that name (the last such member wins); null when
// absent.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key);

// False, with an error line, when `text` (a template result) nests arrays
// and objects deeper than outside JSON may.
bool RefuseTooDeep(const std::string& text);

// False, with an error line naming the topic, when the request payload (as
// received, Message::PayloadSize) is larger than `limit` bytes (the link's
// BaseStruct::MaxPayload, PayloadLimit). The line comes at most once a second
// per topic and counts the refusals it stands for.
bool RefuseOversized(int64_t limit, const utils::mqtt::Message& msg);

// A template result parsed as a JSON object; nothing when it is not one (one
// nested too deeply is logged).
std::optional<nlohmann::json> ParseObject(const std::string& text);

// True when the answer object holds "status": true.
bool StatusTrue(const nlohmann::json& answer);

// Publishes the answer's "message" on the response (waited). Only a JSON
// string can be published; another value fails like a refused publish.
Error PublishMessage(const ClientPtr& client, const ResponseStruct& resp, const nlohmann::json& message);

}  // namespace right::outputs::mqttService::topics::subTopics
