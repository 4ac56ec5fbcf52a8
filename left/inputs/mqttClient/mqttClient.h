// The MQTT subscribing input: each channel of the task document is one broker
// connection; each device subscribes one topic and names a JavaScript template
// under "mqtt/receivData/" that turns a received payload into tag records.
//
// Registered under "MQTTClient" and "zorvex". Read-only: writes are accepted
// and dropped. A payload over 1 MiB (utils::mqtt::kDefaultMaxPayload) is
// dropped before any template runs, with an error line naming the topic and
// the size; messages that come faster than the templates run wait within the
// client's bounds (utils::mqtt::Options).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "left/inputs/inputs.h"
#include "utils/mqtt/client.h"

namespace left::inputs::mqttClient {

struct LastwillStruct {
  uint8_t Qos = 0;
  bool Retain = false;
  std::string Topic;  // no will when empty
  std::string Message;
};

// The connection settings of one channel (its "advance" object; keys match
// without regard to letter case, absent keys keep the zero values).
struct BaseStruct {
  bool CleanSession = false;
  std::string Clientid;
  std::string IP;
  int64_t KeepAlive = 0;
  std::string Password;
  int64_t Port = 0;
  // null: plain TCP; an object: TLS with the optional members "ca", "cert"
  // and "key" (file names under "mqtt/ssl/cafile/", "certfile/", "keyfile/");
  // anything else: the client cannot be built.
  nlohmann::json SSL;
  // Seconds to wait for each subscription's acknowledgement; 0 or less: 5 s.
  int64_t Timeout = 0;
  std::string Username;
  LastwillStruct Lastwill;
  // "tlsVerify": false turns off the broker certificate check (self-signed
  // brokers); absent means true.
  bool TlsVerify = true;
};

// Decodes a channel's "advance" object; a value of the wrong kind (a text
// where a number belongs, a fraction for an integer) fails with `err` set.
bool DecodeBaseStruct(const nlohmann::json& j, BaseStruct& out, std::string* err);

// One device's subscription.
struct RequestStruct {
  int Qos = 0;
  std::string Topic;
  std::string Format;  // template file name under "mqtt/receivData/"
};

struct MQTTClientTags {
  std::string TagId;
};

// topic -> device name -> "attributes1" -> binding.
using TopicBindings = std::map<std::string, std::map<std::string, std::map<std::string, MQTTClientTags>>>;

// One parsed channel.
struct ChannelConfig {
  BaseStruct Base;
  std::vector<RequestStruct> Requests;  // device order
  TopicBindings Topics;
};

// Parses the task array into channels. Channels of the wrong shape are logged
// and skipped; settings that cannot be decoded fail the whole parse.
Error parseChannelConfig(const nlohmann::json& task, std::vector<ChannelConfig>& out);

// The client options of a channel. False with `err` set when "ssl" is of a
// wrong kind or names a file outside its folder.
bool NewClientOptions(const BaseStruct& base, utils::mqtt::Options& out, std::string* err);

// The folder that holds "mqtt/" (the working directory when empty).
void SetFilesRoot(std::string dir);
std::string FilesRoot();

// One channel: its client, subscriptions, bindings and template cache.
class MQTTClient;

class MQTTClientDriver : public IInputPlugin, public IInputWritePlugin {
 public:
  MQTTClientDriver();
  // Ends the connection tasks and closes every client.
  ~MQTTClientDriver() override;

  Error Start(const std::string& task) override;
  // Connections stay for the life of the process.
  void Stop() override {}
  void EnableWriteCallBack() override {}
  // Writes are dropped: no result is ever produced for them.
  void Write(const std::vector<model::GoWriteItem>&) override {}

 private:
  std::vector<std::unique_ptr<MQTTClient>> clients_;
};

// Enters the input under "MQTTClient" and "zorvex".
void Register();

}  // namespace left::inputs::mqttClient
