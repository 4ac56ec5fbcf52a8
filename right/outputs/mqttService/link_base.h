// The link base: the MQTT client of one link built from its settings (broker,
// TLS files under the TLS folder, will, clean session, keep-alive), the
// endless connect task, the link's connected state with its status record
// "system.<link>" and the status LED; and the adapter contract IProxy with its
// registry MqttProxys.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "right/outputs/mqttService/mqtt_service.h"
#include "right/outputs/mqttService/topics_base.h"
#include "utils/every.h"
#include "utils/mqtt/client.h"

namespace right::outputs::mqttService {

// A platform adapter: turns one configured link into a running link.
class IProxy {
 public:
  virtual ~IProxy() = default;
  // Called once per link on the start-up thread; returns once the link is
  // created (the first connection is made by the link's connect task). The
  // link's topics and client are ended when `ctx` is stopped.
  virtual Error Start(std::stop_token ctx, const MQTTConfig& config) = 0;
};

using ProxyPtr = std::shared_ptr<IProxy>;
using Creator = std::function<ProxyPtr()>;

// The adapter registry MqttProxys. A second registration under a key replaces
// the first; FindProxy gives an empty creator for an unknown key.
void AddProxy(const std::string& key, Creator creator);
Creator FindProxy(const std::string& key);
std::vector<std::string> ProxyKeys();

// The TLS folder: "mqtt/ssl/" (relative to the program's directory) with the
// subfolders "cafile/", "certfile/" and "keyfile/". Tests point it elsewhere.
std::string SSLDir();
void SetSSLDir(std::string dir);

// The pause of the connect task between two looks at the link: 10 s. Tests
// shorten it.
std::chrono::milliseconds ConnectRetryPeriod();
void SetConnectRetryPeriod(std::chrono::milliseconds period);

// The client options of a link: scheme "tcp" (no "ssl" or null) or "ssl" (an
// "ssl" object), broker "<scheme>://<ip>:<port>", credentials, keep-alive,
// connect time-out (30 s when 0 or less), clean session, will (when its topic
// is set), TLS files and verification. False with `err` for an "ssl" value of
// another kind, a TLS file name that is not a plain file name, or a
// non-text file entry.
bool BuildClientOptions(const BaseStruct& base, const std::string& link_name, utils::mqtt::Options& out,
                        std::string* err);

class MQTTLinkBase {
 public:
  // Run on the link's event task (never inside the MQTT library's callbacks).
  using ConnectHandler = std::function<void(const ClientPtr&)>;
  using LostHandler = std::function<void(const ClientPtr&, const std::string& cause)>;

  MQTTLinkBase() = default;
  ~MQTTLinkBase();
  MQTTLinkBase(const MQTTLinkBase&) = delete;
  MQTTLinkBase& operator=(const MQTTLinkBase&) = delete;

  // Creates the client and starts the connect task; null (logged "MQTT Create
  // Client failure") when the client cannot be built. Called once.
  ClientPtr Start(const BaseStruct& base, const std::string& link_name, ConnectHandler on_connect, LostHandler on_lost);

  bool IsConnected() const;
  // Disconnects the client when there is one and it is connected.
  void Disconnect();
  // Connect / loss bookkeeping of link `link_name`: status LED (on while any
  // link is connected), status record "1" / "0" in the latest-value cache,
  // connected flag.
  void OnConnect(const std::string& link_name);
  void OnConnectionLost(const std::string& link_name);

  // Ends the connect task, lets a running handler finish and silences the
  // handlers, then lets the client go. The owner calls it before the objects
  // the handlers use go away; the destructor calls it too.
  void Close();

  // Connection attempts made so far by the connect timer, and the error of
  // the last one (empty when it succeeded).
  int ConnectAttempts() const;
  std::string LastConnectError() const;

  const ClientPtr& Client() const { return client_; }
  const BaseStruct& Base() const { return base_; }

 private:
  struct Gate;
  void ConnectAttempt();

  BaseStruct base_;
  ClientPtr client_;
  mutable std::mutex mu_;
  bool connected_ = false;  // guarded by mu_
  int attempts_ = 0;        // guarded by mu_
  std::string last_error_;  // guarded by mu_
  std::string name_;
  std::shared_ptr<Gate> gate_;
  utils::Timer connect_timer_;  // last: stopped before the fields above go
};

// For tests: the number of links connected now (the LED is on while it is
// above 0).
int ConnectedLinks();

}  // namespace right::outputs::mqttService
