/*
 * Shared helpers of the subscribe topics: loading a topic's template, building a script
 * interpreter for a link, rendering a received message through it, refusing oversized payloads or
 * too deeply nested JSON, reading members of a parsed answer and publishing a reply. RenderMessage
 * sets the globals and runs the template under the caller's mutex, so concurrent messages on one
 * interpreter never see each other's data.
 */
#include "right/outputs/mqttService/topics/subTopics/common.h"

#include <strings.h>

#include <chrono>
#include <functional>

#include "logger/ratelimit.h"
#include "utils/jsonparse/jsonparse.h"

namespace right::outputs::mqttService::topics::subTopics {

bool LoadTopicTemplate(std::string_view folder, const std::string& name, const char* readFailFmt,
                       const std::string& rowTopic, std::string& text) {
  std::string path, err;
  if (js::ReadTemplate(folder, name, text, path, &err)) return true;
  Log().Errorf(readFailFmt, rowTopic, path, err);
  // A failed load leaves the caller an empty template.
  text.clear();
  return false;
}

std::unique_ptr<js::Interpreter> TopicInterpreter(const LinkStruct& link, bool with_tags) {
  auto vm = js::NewInterpreter();
  js::ExploreBase(*vm, link);
  js::ExploreCacheJs(*vm);
  // Tag helpers are registered only when the caller asks for them.
  if (with_tags) {
    js::ExploreTagExt(*vm, link);
    js::ExploreQueryTagJs(*vm);
  }
  return vm;
}

utils::jsengine::Result RenderMessage(js::Interpreter& vm, std::mutex& mu, const std::string& text,
                                      const utils::mqtt::Message& msg, bool with_topic) {
  std::lock_guard lk(mu);
  vm.SetGlobal("data", js::Value(msg.payload));
  if (with_topic) vm.SetGlobal("currentTopic", js::Value(msg.topic));
  return js::RunTemplate(vm, text);
}

// A limit of zero or less means the default: -1 gives BaseStruct::kDefaultMaxPayload, 4096 gives
// 4096.
size_t PayloadLimit(int64_t max_payload) {
  return static_cast<size_t>(max_payload > 0 ? max_payload : BaseStruct::kDefaultMaxPayload);
}

bool RefuseOversized(int64_t limit, const utils::mqtt::Message& msg) {
  // a peer that sends nothing else is told once a second per topic
  static auto* lines = new logger::RateLimitedByKey(std::chrono::seconds(1), 256);
  const size_t max = PayloadLimit(limit);
  // True means the message is accepted.
  if (msg.PayloadSize() <= max) return true;
  lines->Errorf(std::hash<std::string>{}(msg.topic), Log(),
                "subscribe topic [%s]: request of %d bytes refused, the link takes at most %d (\"maxPayload\")",
                msg.topic, msg.PayloadSize(), max);
  return false;
}

bool RefuseTooDeep(const std::string& text) {
  if (utils::jsonparse::TooDeepAt(text) == 0) return true;
  Log().Errorf("JSON nested deeper than %d levels refused: %s", utils::jsonparse::kMaxDepth,
               utils::jsonparse::Cut(text));
  return false;
}

const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  // An exact key wins; otherwise a case-insensitive match is searched, and when several keys
  // differ only in case, the last one in the object's order is returned.
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  const nlohmann::json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key().size() == key.size() && ::strncasecmp(it.key().data(), key.data(), key.size()) == 0) {
      found = &it.value();
    }
  }
  return found;
}

std::optional<nlohmann::json> ParseObject(const std::string& text) {
  if (!RefuseTooDeep(text)) return std::nullopt;
  nlohmann::json j = utils::jsonparse::Parse(text, false);
  // Text too deep, unparsable (it comes back discarded) or not an object gives no value.
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

bool StatusTrue(const nlohmann::json& answer) {
  const nlohmann::json* s = Member(answer, "status");
  // Only a boolean true counts: the string "true" or the number 1 gives false.
  return s && s->is_boolean() && s->get<bool>();
}

Error PublishMessage(const ClientPtr& client, const ResponseStruct& resp, const nlohmann::json& message) {
  // A message that is not a string is logged and returned as the error, and nothing is published.
  if (!message.is_string()) {
    std::string err = "message is not a string: " + utils::jsonparse::Shown(message);
    Log().Errorf("Publish failure topic:%s,error：%v", resp.Topic, err);
    return err;
  }
  return PublishTimeout(client, resp.Topic, resp.Qos, resp.Retain, message.get<std::string>());
}

}  // namespace right::outputs::mqttService::topics::subTopics
