// The MQTT northbound service: one client connection (a link) per configured
// row of right_mqtt_links, with publish and subscribe topics hung on it.
//
// This header holds the configuration records of a link, shared by the
// readers (configs/, architech/), the link and topic framework
// (link_base.h, topics_base.h), the platform adapters (proxys/) and the topic
// classes, plus the module logger "MQTT" of every MQTT package.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "utils/error.h"
#include "utils/jsengine/jsengine.h"

namespace right::outputs::mqttService {

// An operation's failure text; no value when it succeeded.
using utils::Error;

// The module logger "MQTT", shared by every MQTT package.
const logger::Logger& Log();

// The last will of a link; configured when its topic is not empty.
struct LastwillStruct {
  uint8_t Qos = 0;
  bool Retain = false;
  std::string Topic;
  std::string Message;

  bool IsEmpty() const { return Topic.empty(); }
  bool operator==(const LastwillStruct&) const = default;
};

// The connection settings of a link, decoded from the JSON text of
// right_mqtt_links.config (see DecodeBaseStruct for the key rules).
struct BaseStruct {
  bool CleanSession = false;  // "clean_session"
  std::string Clientid;       // "clientid"
  std::string IP;             // "ip"
  int64_t KeepAlive = 0;      // "keep_alive", seconds
  std::string Password;       // "password"
  int64_t Port = 0;           // "port"
  // "ssl": null (absent or JSON null) plain TCP; an object with the optional
  // texts "ca", "cert", "key" (files under the TLS folder) TLS; anything else
  // makes the link unusable.
  nlohmann::json SSL;
  int64_t Timeout = 0;      // "timeout", connect time-out in seconds
  std::string Username;     // "username"
  LastwillStruct Lastwill;  // "lastwill"
  std::string Remark;       // "remark", carried only
  // "tlsVerify": verify the broker's certificate and host name. Absent means
  // true; false only for a broker with a self-signed certificate.
  bool TlsVerify = true;
  // "maxPayload": the largest "Write", "Inquire" or "Reboot" request, in
  // bytes, that the link's subscribe topics take; larger ones are logged and
  // dropped. "Configure" carries a whole database and takes at least 8 MiB
  // (ConfigurePayloadLimit).
  int64_t MaxPayload = kDefaultMaxPayload;

  static constexpr int64_t kDefaultMaxPayload = 1 << 20;
  bool operator==(const BaseStruct&) const = default;
};

// Decodes a link's `config` text. Keys match without regard to letter case
// and other keys are ignored; a missing key or a JSON null leaves the field
// as it is; a later key replaces an earlier one that names the same field. A
// value of the wrong kind (a quoted port, a fractional keep-alive, a QoS
// outside 0..255) or text that is no JSON object fails with `err`.
bool DecodeBaseStruct(const std::string& text, BaseStruct& out, std::string* err);

// `text` (a link's JSON configuration, maybe malformed) with the value of
// every "password" or "secret" member (any letter case) replaced by "******".
// Use it for every log line that shows a link configuration.
std::string MaskConfigText(const std::string& text);

// One publish topic row of right_mqtt_pubtopics.
struct PublishStruct {
  int64_t Id = 0;
  std::string Topic;  // may hold placeholders that the adapters fill
  std::string Class;  // the topic class key in PubTopics
  uint8_t Qos = 0;
  bool Retain = false;
  std::string TemplateOrMessage;  // template file name or fixed message
  std::string Config;             // the class's own JSON settings

  // An empty row (no topic) is skipped.
  bool IsEmpty() const { return Topic.empty(); }
  bool operator==(const PublishStruct&) const = default;
};

// The reply of a subscribe topic; configured when its topic is not empty.
struct ResponseStruct {
  std::string Topic;
  uint8_t Qos = 0;
  bool Retain = false;
  std::string TemplateOrMessage;

  bool IsEmpty() const { return Topic.empty(); }
  bool operator==(const ResponseStruct&) const = default;
};

// One subscribe topic row of right_mqtt_subtopics.
struct SubscribeStruct {
  int64_t Id = 0;
  std::string Topic;
  std::string Class;  // the topic class key in SubTopics
  uint8_t Qos = 0;
  std::string Template;
  std::string Config;
  ResponseStruct Response;

  bool IsEmpty() const { return Topic.empty(); }
  bool operator==(const SubscribeStruct&) const = default;
};

// An extension object of the device or point model: a JSON object.
using ExtMap = std::map<std::string, nlohmann::json>;
// Device code -> tag ids (order within a list not defined).
using Device2TagsMap = std::map<std::string, std::vector<std::string>>;
// Publish row id -> the tag ids its "RealData" topic uploads.
using RelationTagsMap = std::map<int64_t, std::vector<std::string>>;

// One configured link.
struct MQTTConfig {
  std::string LinkName;   // right_mqtt_links.name
  std::string ClassName;  // the adapter key in MqttProxys
  BaseStruct Base;
  std::vector<PublishStruct> PubTopics;
  std::vector<SubscribeStruct> SubTopics;
  bool CustomArchitect = false;  // the link has its own device and point model
  ExtMap DeviceId2Ext;           // device name -> {"description", "advance", ...}
  // tag id -> {"deviceCode", "tagCode", "description", advance members}: made
  // once, read-only, and shared by the link and all its topics (never null
  // once read from the configuration)
  utils::jsengine::JsonTablePtr TagExtTable;
  Device2TagsMap Device2Tags;
  RelationTagsMap RealDataRelationTags;
};

// What a topic creator receives of its link.
struct LinkStruct : BaseStruct {
  std::string Name;  // the link name
  ExtMap DeviceId2Ext;
  ExtMap TagId2Ext;  // empty when TagExtTable holds the tags
  Device2TagsMap Device2Tags;
  // The extension maps as every template of the link reads them: made once
  // when the link is made and shared read-only by all its topics. Absent:
  // each topic makes its own from the maps above.
  utils::jsengine::JsonTablePtr DeviceExtTable;
  utils::jsengine::JsonTablePtr TagExtTable;
};

// The link status tag of link `link_name`: "system.<link_name>".
std::string StatusTagId(const std::string& link_name);

}  // namespace right::outputs::mqttService
