/*
 * Builds and runs the MQTT client of one link. BuildClientOptions turns a decoded BaseStruct into
 * client options and resolves TLS file names under the TLS folder. MQTTLinkBase::Start creates the
 * client and arms a timer whose ConnectAttempt re-arms itself every retry period. Client callbacks
 * go through a shared Gate, so Close can wait for a running handler and silence later ones.
 * OnConnect and OnConnectionLost keep the link's connected flag, the process-wide connected-link
 * count behind the status LED, and a status record in the latest-value cache.
 */
#include "right/outputs/mqttService/link_base.h"

#include <ctime>
#include <map>

#include "leftcache/leftcache.h"
#include "utils/platform.h"
#include "utils/registry.h"
#include "utils/task.h"

namespace right::outputs::mqttService {
namespace {

utils::Registry<Creator>& MqttProxys() {
  // Allocated once and never destroyed, so the registry stays reachable during static destruction;
  // the same holds for the mutex and folder string below.
  static auto* r = new utils::Registry<Creator>();
  return *r;
}

std::mutex& ConfigMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::string& SSLDirRef() {
  static auto* dir = new std::string("mqtt/ssl/");
  return *dir;
}
// Atomic, so tests can change the retry period while connect timers read it, without taking
// ConfigMu.
std::atomic<int64_t> g_retry_ms{10000};

// The status LED follows the number of connected links.
std::mutex g_led_mu;
// Number of links whose connected flag is set, counted across all MQTTLinkBase objects; guarded by
// g_led_mu.
int g_connected_links = 0;

// A delta of 0 still re-applies the LED state. The LED stays lit while the count is above 0: with
// two links up and one lost, the count is 1 and the LED stays on.
void CountLink(int delta) {
  std::lock_guard lk(g_led_mu);
  g_connected_links += delta;
  utils::ContorlMQTTLED(g_connected_links > 0);
}

void InsertStatus(const std::string& link_name, const char* value) {
  model::GoRecord r;
  r.Id = StatusTagId(link_name);
  // The status is written as 0xC0 as given; the value is the text "1" or "0", and the timestamp is
  // in whole seconds.
  r.Status = 0xC0;
  r.Val = value;
  r.Timestamp = static_cast<int64_t>(std::time(nullptr));
  leftcache::cache::InsertCache({r});
}

// A TLS file entry of the "ssl" object: a plain file name, or absent.
bool FileEntry(const nlohmann::json& ssl, const char* key, const char* folder, std::string& path, std::string* err) {
  auto it = ssl.find(key);
  // An absent, null or empty entry succeeds and leaves `path` untouched, so that TLS file stays
  // unset.
  if (it == ssl.end() || it->is_null()) return true;
  if (!it->is_string()) {
    *err = std::string("mqtt SSL entry \"") + key + "\" is not a text";
    return false;
  }
  const std::string name = it->get<std::string>();
  if (name.empty()) return true;
  // Rejects any separator and the names "." and "..", so the file sits directly in its subfolder;
  // "../../etc/passwd" fails here.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." || name == "..") {
    *err = std::string("mqtt SSL entry \"") + key + "\" is not a plain file name: " + name;
    return false;
  }
  // With SSLDir "/ssl/", folder "cafile" and name "ca.crt", this gives "/ssl/cafile/ca.crt".
  path = SSLDir() + folder + "/" + name;
  return true;
}

}  // namespace

void AddProxy(const std::string& key, Creator creator) { MqttProxys().Add(key, std::move(creator)); }

Creator FindProxy(const std::string& key) { return MqttProxys().Lookup(key); }

std::vector<std::string> ProxyKeys() { return MqttProxys().Keys(); }

std::string SSLDir() {
  std::lock_guard lk(ConfigMu());
  return SSLDirRef();
}

void SetSSLDir(std::string dir) {
  // Adds the trailing slash that FileEntry relies on, so "/ssl" becomes "/ssl/". An empty folder
  // stays empty, which makes file paths relative, such as "cafile/ca.crt".
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::lock_guard lk(ConfigMu());
  SSLDirRef() = std::move(dir);
}

std::chrono::milliseconds ConnectRetryPeriod() { return std::chrono::milliseconds(g_retry_ms.load()); }
void SetConnectRetryPeriod(std::chrono::milliseconds period) { g_retry_ms.store(period.count()); }

int ConnectedLinks() {
  std::lock_guard lk(g_led_mu);
  return g_connected_links;
}

bool BuildClientOptions(const BaseStruct& base, const std::string& link_name, utils::mqtt::Options& opt,
                        std::string* err) {
  std::string scratch;
  // Callers may pass null; errors then go to a local string.
  if (!err) err = &scratch;
  std::string scheme;
  if (base.SSL.is_null()) {
    scheme = "tcp";
  } else if (base.SSL.is_object()) {
    scheme = "ssl";
    auto& t = opt.tls;
    // Stops at the first bad entry, with `err` set by that entry; files resolved before it stay in
    // opt.tls.
    if (!FileEntry(base.SSL, "ca", "cafile", t.ca_file, err) ||
        !FileEntry(base.SSL, "cert", "certfile", t.cert_file, err) ||
        !FileEntry(base.SSL, "key", "keyfile", t.key_file, err))
      return false;
    // Client authentication needs both a certificate and a key. If either is missing, both are
    // cleared and only the CA file, if any, is used.
    if (t.cert_file.empty() || t.key_file.empty()) {
      Log().Info("单向SSL");
      t.cert_file.clear();
      t.key_file.clear();
    }
    t.verify = base.TlsVerify;
  } else {
    // Any SSL value that is neither null nor an object, such as a string, boolean or array, fails
    // here.
    Log().Warning("mqtt SSL配置出错，退出");
    *err = "mqtt SSL配置出错，退出";
    return false;
  }
  opt.server_uri = logger::Sprintf("%s://%s:%d", scheme, base.IP, base.Port);
  opt.client_id = base.Clientid;
  opt.username = base.Username;
  opt.password = base.Password;
  // A negative keep-alive becomes 0 seconds.
  opt.keep_alive = std::chrono::seconds(std::max<int64_t>(0, base.KeepAlive));
  // A time-out of 0 or less means 30 s: Timeout -5 gives 30 s, and Timeout 4 gives 4 s.
  opt.connect_timeout = std::chrono::seconds(base.Timeout > 0 ? base.Timeout : 30);
  opt.clean_session = base.CleanSession;
  // Reconnection is left to the connect timer, not the client.
  opt.auto_reconnect = false;
  // A will is set only when its topic is non-empty; QoS, retain and message without a topic are
  // dropped.
  if (!base.Lastwill.IsEmpty()) {
    opt.will.topic = base.Lastwill.Topic;
    opt.will.payload = base.Lastwill.Message;
    opt.will.qos = base.Lastwill.Qos;
    opt.will.retained = base.Lastwill.Retain;
  }
  opt.name = link_name;
  return true;
}

// Shared between the link and the client's handlers: lets Close wait for a
// running handler and silence later ones.
struct MQTTLinkBase::Gate {
  // Held by each handler while it runs and by Close while it sets `closed`, so Close returns only
  // after a running handler ends.
  std::mutex mu;
  bool closed = false;
  // Weak, so the handlers do not own the client; once no owner holds the client, lock() yields
  // null and the handler does nothing.
  std::weak_ptr<utils::mqtt::Client> client;
};

// Closes first, so the timer and handlers stop before the fields they use are destroyed.
MQTTLinkBase::~MQTTLinkBase() { Close(); }

ClientPtr MQTTLinkBase::Start(const BaseStruct& base, const std::string& link_name, ConnectHandler on_connect,
                              LostHandler on_lost) {
  ClientPtr made;
  // On any failure inside, `made` stays null and no timer is armed.
  utils::RunGuarded("MQTT link " + link_name, [&] {
    base_ = base;
    name_ = link_name;
    utils::mqtt::Options opt;
    std::string err;
    if (!BuildClientOptions(base, link_name, opt, &err)) {
      // For an SSL object the specific error is logged here; for an SSL value of another kind,
      // BuildClientOptions has already logged a warning.
      if (!base.SSL.is_null() && base.SSL.is_object()) Log().Errorf("MQTT link [%s]: %s", link_name, err);
      Log().Errorf("MQTT Create Client failure");
      return;
    }
    auto gate = std::make_shared<Gate>();
    utils::mqtt::Handlers h;
    // Both handlers check `closed` under the gate lock before calling out, so no caller handler
    // runs once Close has set it.
    h.on_connected = [gate, on_connect] {
      std::lock_guard lk(gate->mu);
      if (gate->closed) return;
      if (auto c = gate->client.lock(); c && on_connect) on_connect(c);
    };
    h.on_connection_lost = [gate, on_lost](const std::string& cause) {
      std::lock_guard lk(gate->mu);
      if (gate->closed) return;
      if (auto c = gate->client.lock(); c && on_lost) on_lost(c, cause);
    };
    // messages that match no subscription are ignored
    h.on_message = [](const utils::mqtt::Message&) {};
    auto client = utils::mqtt::Client::Create(opt, std::move(h), &err);
    if (!client) {
      // The password is masked out of the error text before logging.
      Log().Errorf("MQTT link [%s]: %s", link_name, utils::mqtt::MaskSecret(err, base.Password));
      Log().Errorf("MQTT Create Client failure");
      return;
    }
    made = ClientPtr(std::move(client));
    // The gate receives the client only after Create returns, so a callback arriving earlier finds
    // no client and is skipped.
    gate->client = made;
    gate_ = gate;
    client_ = made;
    // A 0 ms delay makes the first attempt happen right away; each attempt then re-arms the timer
    // itself.
    connect_timer_.Arm(std::chrono::milliseconds(0), [this] { ConnectAttempt(); }, "mqtt connect " + link_name,
                       utils::Kind::Uplink);
  });
  return made;
}

// One connection attempt (when not connected), then the next one after the
// retry period. On the worker pool: Connect waits for the broker.
void MQTTLinkBase::ConnectAttempt() {
  // Skips the attempt when either the flag set by OnConnect or the client's own state says
  // connected; the timer is re-armed in both cases.
  if (!IsConnected() && !client_->IsConnected()) {
    utils::mqtt::Result r = client_->Connect();
    const std::string why = utils::mqtt::MaskSecret(r.error, base_.Password);
    if (!r.ok()) {
      Log().Errorf("Connect failure err: %v", why);
    } else {
      Log().Info("MQTT connect success");
    }
    std::lock_guard g(mu_);
    // Counts every attempt made, successful or not; a success clears the last error.
    ++attempts_;
    last_error_ = r.ok() ? std::string() : why;
  }
  // ignored once Close stopped the timer
  connect_timer_.Arm(ConnectRetryPeriod(), [this] { ConnectAttempt(); }, "mqtt connect " + name_,
                     utils::Kind::Uplink);
}

bool MQTTLinkBase::IsConnected() const {
  std::lock_guard lk(mu_);
  return connected_;
}

int MQTTLinkBase::ConnectAttempts() const {
  std::lock_guard lk(mu_);
  return attempts_;
}

std::string MQTTLinkBase::LastConnectError() const {
  std::lock_guard lk(mu_);
  return last_error_;
}

void MQTTLinkBase::Disconnect() {
  // Skipped while the link's flag says disconnected, even if the client reports a connection.
  if (client_ && IsConnected()) (void)client_->Disconnect();
}

void MQTTLinkBase::OnConnect(const std::string& link_name) {
  bool was;
  {
    std::lock_guard lk(mu_);
    was = connected_;
    connected_ = true;
  }
  // Only a change from false to true counts the link. A repeated connect leaves the count
  // unchanged but still writes status "1".
  CountLink(was ? 0 : 1);
  InsertStatus(link_name, "1");
}

void MQTTLinkBase::OnConnectionLost(const std::string& link_name) {
  bool was;
  {
    std::lock_guard lk(mu_);
    was = connected_;
    connected_ = false;
  }
  // Only a change from true to false uncounts the link, so a repeated loss cannot drive the count
  // below the number of connected links.
  CountLink(was ? -1 : 0);
  InsertStatus(link_name, "0");
}

void MQTTLinkBase::Close() {
  // Stopped first, so no attempt uses client_ after it is reset below.
  connect_timer_.Stop();  // waits for an attempt that is running
  if (gate_) {
    std::lock_guard lk(gate_->mu);
    gate_->closed = true;
  }
  {
    std::lock_guard lk(mu_);
    // CountLink takes g_led_mu while mu_ is held here, whereas OnConnect and OnConnectionLost take
    // the two locks one after the other.
    if (connected_) {
      connected_ = false;
      CountLink(-1);
    }
  }
  // Drops the link's hold on the client; handlers then find no client once no other owner keeps
  // it.
  client_.reset();
}

}  // namespace right::outputs::mqttService
