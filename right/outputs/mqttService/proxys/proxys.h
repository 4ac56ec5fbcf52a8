// The platform adapters of the MQTT service. An adapter turns one configured
// link into a running link: status tag, topic objects, client with its
// connect task, and the connect / loss handling of the topics.
//
//   DefaultProxy  connects with the link's configured settings ("MQTT", "JD",
//                 "quenby" and six platform keys that behave the same);
//   ZorvexProxy   ("zorvex") ignores the configured connection settings and
//                 signs in with the device identity of "/etc/msg/edge.ini".
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "right/outputs/mqttService/link_base.h"
#include "right/outputs/mqttService/topics_base.h"

namespace right::outputs::mqttService::proxys {

// What the default and the signed-identity adapter share: the link name, the
// link base, the topic set and the stop callback that ends them with the
// start context.
class LinkProxy : public IProxy {
 public:
  LinkProxy() = default;
  ~LinkProxy() override;

  const std::string& LinkName() const { return linkName_; }
  MQTTLinkBase& Link() { return link_; }
  MQTTTopicsBase& Topics() { return topics_; }

 protected:
  // Registers the status tag and keeps the link name (adapter steps 2 and 3).
  void Begin(const std::string& link_name);
  // Topics, client, real-data start and stop callback with `settings`.
  Error Launch(std::stop_token ctx, const BaseStruct& settings, const MQTTConfig& config);

 private:
  void OnConnect(const ClientPtr& client);
  void OnConnectionLost(const ClientPtr& client, const std::string& cause);
  void End();

  std::string linkName_;
  MQTTLinkBase link_;
  MQTTTopicsBase topics_;
  std::mutex topics_mu_;  // one topic operation at a time (handlers, end)
  bool ended_ = false;    // guarded by topics_mu_
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

class DefaultProxy : public LinkProxy {
 public:
  Error Start(std::stop_token ctx, const MQTTConfig& config) override;
};

// Platform keys that behave exactly as the default adapter.
class AlinkProxy : public DefaultProxy {};
class EcavaProxy : public DefaultProxy {};
class MorvaneProxy : public DefaultProxy {};
class Veltor2961Proxy : public DefaultProxy {};
class TesquonProxy : public DefaultProxy {};
class TlinkProxy : public DefaultProxy {};

class ZorvexProxy : public LinkProxy {
 public:
  Error Start(std::stop_token ctx, const MQTTConfig& config) override;
};

// The fixed timestamp of the signed identity (ten decimal digits).
inline constexpr const char* kZorvexTimestamp = "1700000000";

// The device identity file: "/etc/msg/edge.ini"; tests point it elsewhere.
std::string IdentityFile();
void SetIdentityFile(std::string path);

// Adds every key and value of the INI file `path` to `out`, a key of a later
// section replacing the same key of an earlier one. Nothing when the file is
// missing or cannot be parsed.
void ReadiniFile(const std::string& path, std::map<std::string, std::string>& out);

// Lowercase hexadecimal HMAC-SHA256 of `text` with the key `secret`.
std::string HmacSha256Hex(const std::string& secret, const std::string& text);

// The connection settings of the signed identity from the identity keys
// ("sn", "secret", "ip", "port"): client id, user name, signed password,
// broker ip and port + 2, keep-alive 60 s, time-out 30 s, plain TCP, no will.
BaseStruct ZorvexSettings(const std::map<std::string, std::string>& identity);

// Replaces every "{sn}" in the publish and subscribe topics and in the set
// response topics of `config` by `sn`.
void ReplaceSn(MQTTConfig& config, const std::string& sn);

// Enters the adapters in MqttProxys.
void RegisterProxys();

}  // namespace right::outputs::mqttService::proxys
