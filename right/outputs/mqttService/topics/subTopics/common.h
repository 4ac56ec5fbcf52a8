// Helpers shared by the subscribe topic classes.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "right/outputs/mqttService/topics/js/js.h"
#include "right/outputs/mqttService/topics_base.h"

namespace right::outputs::mqttService::topics::subTopics {

// Reads template `name` of class folder `folder`. On failure logs `readFailFmt`
// (row topic, path, error) at error level and returns false.
bool LoadTopicTemplate(std::string_view folder, const std::string& name, const char* readFailFmt,
                       const std::string& rowTopic, std::string& text);

// The member `key` of a JSON object, matched without regard to letter case
// when no member has exactly that name (the last such member wins); null when
// absent.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key);

// A template result parsed as a JSON object; nothing when it is not one.
std::optional<nlohmann::json> ParseObject(const std::string& text);

// True when the answer object holds "status": true.
bool StatusTrue(const nlohmann::json& answer);

// Publishes the answer's "message" on the response (waited). Only a JSON
// string can be published; another value fails like a refused publish.
Error PublishMessage(const ClientPtr& client, const ResponseStruct& resp, const nlohmann::json& message);

}  // namespace right::outputs::mqttService::topics::subTopics
