/*
 * Turns a configured MQTT link into a running one. Begin registers the link's status tag. Launch
 * starts the topic set, then the client with its connect and loss handlers, then real-data upload,
 * and finally ties End to the stop of the start context. The connect handler, the loss handler and
 * End all take topics_mu_ and check ended_, so once End has run a late handler does nothing and a
 * second End returns early. The default adapter hands the link's configured settings to Launch.
 * The signed-identity adapter instead builds them from the keys of the identity INI file and puts
 * its "sn" into the topics. RegisterProxys maps each class key to a factory that makes a fresh
 * adapter.
 */
#include "right/outputs/mqttService/proxys/proxys.h"

#include <ini.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>


#include "leftcache/leftcache.h"
#include "utils/strings.h"
#include "utils/task.h"

namespace right::outputs::mqttService::proxys {
namespace {

// Guards the identity path so it can be swapped, as the tests do, while a starting link reads it.
std::mutex g_identity_mu;
std::string g_identity_file = "/etc/msg/edge.ini";  // guarded by g_identity_mu

// inih callback. Sections are ignored, so a key met later in the file overwrites the same key from
// any earlier section or from before the first one. A null name or value becomes an empty string,
// and returning 1 tells inih to keep parsing.
int IniHandler(void* user, const char* /*section*/, const char* name, const char* value) {
  auto* m = static_cast<std::map<std::string, std::string>*>(user);
  (*m)[name ? name : ""] = value ? value : "";
  return 1;
}

// The decimal integer of `s` (an optional sign, then digits); 0 otherwise.
int64_t Atoi(const std::string& s) {
  int64_t v = 0;
  return utils::ParseInt64(s, v) == utils::IntParse::kOk ? v : 0;
}

// A missing key gives an empty string, so absent identity keys become empty fields rather than
// errors.
std::string Get(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again; "up/{sn}/data/{sn}" with "A1" becomes "up/A1/data/A1".
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

LinkStruct MakeLinkStruct(const BaseStruct& settings, const MQTTConfig& config) {
  LinkStruct l;
  // Copies only the BaseStruct part, the connection settings, into the derived link struct.
  static_cast<BaseStruct&>(l) = settings;
  l.Name = config.LinkName;
  l.DeviceId2Ext = config.DeviceId2Ext;
  // The tags reach the topics only through the shared table, never copied.
  l.DeviceExtTable = std::make_shared<const utils::jsengine::JsonTable>(config.DeviceId2Ext);
  // An unset tag table becomes an empty one, so the link never carries a null table.
  l.TagExtTable = config.TagExtTable ? config.TagExtTable : std::make_shared<const utils::jsengine::JsonTable>();
  l.Device2Tags = config.Device2Tags;
  return l;
}

}  // namespace

std::string IdentityFile() {
  std::lock_guard lk(g_identity_mu);
  return g_identity_file;
}

void SetIdentityFile(std::string path) {
  std::lock_guard lk(g_identity_mu);
  g_identity_file = std::move(path);
}

void ReadiniFile(const std::string& path, std::map<std::string, std::string>& out) {
  std::map<std::string, std::string> read;
  // Parsing fills a scratch map first, so a file that fails part way adds none of the keys read
  // before the error; inih returns nonzero both when the file cannot be opened and on a syntax
  // error.
  if (ini_parse(path.c_str(), IniHandler, &read) != 0) return;  // missing or not parsable: no keys
  for (auto& [k, v] : read) out[k] = std::move(v);
}

std::string HmacSha256Hex(const std::string& secret, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &len);
  // Each digest byte becomes two characters, high nibble first: 0x3a gives "3a". SHA-256 yields 32
  // bytes, so the result has 64 characters.
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

BaseStruct ZorvexSettings(const std::map<std::string, std::string>& identity) {
  const std::string sn = Get(identity, "sn");
  const std::string secret = Get(identity, "secret");
  const std::string ts = kZorvexTimestamp;
  BaseStruct b;
  b.CleanSession = false;
  // With sn "A1" the client id is "A1A1|securemode=3,signmethod=hmacsha256,timestamp=" followed by
  // the timestamp and a closing "|".
  b.Clientid = sn + sn + "|securemode=3,signmethod=hmacsha256,timestamp=" + ts + "|";
  b.IP = Get(identity, "ip");
  // A missing or non-numeric port parses as 0, so the port becomes 2; "1883" gives 1885.
  b.Port = Atoi(Get(identity, "port")) + 2;
  b.Username = sn + "|" + sn;
  // The signed text repeats sn for each field and uses the same timestamp as the client id, keyed
  // by the identity secret.
  b.Password = HmacSha256Hex(secret, "clientId" + sn + "devicename" + sn + "productkey" + sn + "timestamp" + ts);
  b.KeepAlive = 60;
  b.Timeout = 30;
  return b;  // SSL null: plain TCP; no will
}

void ReplaceSn(MQTTConfig& config, const std::string& sn) {
  for (auto& p : config.PubTopics) ReplaceAll(p.Topic, "{sn}", sn);
  for (auto& s : config.SubTopics) {
    ReplaceAll(s.Topic, "{sn}", sn);
    // An empty response topic is skipped; response templates are never substituted.
    if (!s.Response.Topic.empty()) ReplaceAll(s.Response.Topic, "{sn}", sn);
  }
}

LinkProxy::~LinkProxy() {
  // Dropping the stop callback first keeps the token from calling End on a half-destroyed object;
  // End then runs here and returns at once if it already ran.
  on_stop_.reset();  // waits for an end that runs elsewhere
  End();
}

void LinkProxy::Begin(const std::string& link_name) {
  model::TagModel tag;
  tag.TagId = StatusTagId(link_name);
  tag.DriverName = "System";
  tag.DeviceCode = "system";
  tag.ObjectType = model::AI;
  leftcache::structure::InsertTag(tag);
  linkName_ = link_name;
}

Error LinkProxy::Launch(std::stop_token ctx, const BaseStruct& settings, const MQTTConfig& config) {
  // Topics start first, so the connect handler finds them ready; that handler can run as soon as
  // the client exists.
  topics_.Start(MakeLinkStruct(settings, config), config.PubTopics, config.SubTopics, config.RealDataRelationTags);
  ClientPtr client = link_.Start(
      settings, linkName_, [this](const ClientPtr& c) { OnConnect(c); },
      [this](const ClientPtr& c, const std::string& cause) { OnConnectionLost(c, cause); });
  // On this path no stop callback is set; the destructor's End then finds no client and only marks
  // the adapter ended.
  if (!client) return "link base start error";
  {
    // The lock keeps the real-data start from interleaving with a connect or loss handler that is
    // already running.
    std::lock_guard lk(topics_mu_);
    topics_.StartRealUpload(client, linkName_);
  }
  // The link ends with the context, on the thread that ends it (at once
  // when it has ended).
  on_stop_.emplace(ctx, std::function<void()>([this] { End(); }));
  return std::nullopt;
}

void LinkProxy::End() {
  // The client is taken before Close so the topics can still be stopped with it afterwards.
  ClientPtr client = link_.Client();
  link_.Close();  // no handler runs from here on
  // The lock is taken after Close, so a handler still holding it finishes first. ended_ makes the
  // rest run once, even though both the stop callback and the destructor call End.
  std::lock_guard lk(topics_mu_);
  if (ended_) return;
  ended_ = true;
  if (!client) return;  // the link never ran
  topics_.Stop(client);
  topics_.StopRealUpload();
  if (client && client->IsConnected()) (void)client->Disconnect();
}

void LinkProxy::OnConnect(const ClientPtr& client) {
  std::lock_guard lk(topics_mu_);
  // A connect that races the end is ignored, so topics are never restarted on a closed link.
  if (ended_) return;
  Log().Infof("[%s] is online ", linkName_);
  link_.OnConnect(linkName_);
  topics_.Run(client);
  topics_.SetConnected(true);
}

void LinkProxy::OnConnectionLost(const ClientPtr& client, const std::string& cause) {
  std::lock_guard lk(topics_mu_);
  // A loss reported after the end is ignored, since End already stopped the topics.
  if (ended_) return;
  Log().Errorf("[%s] is offline: %s", linkName_, cause);
  link_.OnConnectionLost(linkName_);
  topics_.Stop(client);
  topics_.SetConnected(false);
}

Error DefaultProxy::Start(std::stop_token ctx, const MQTTConfig& config) {
  Log().Infof("Default Proxy link :[%s] Start", config.LinkName);
  Begin(config.LinkName);
  return Launch(ctx, config.Base, config);
}

Error ZorvexProxy::Start(std::stop_token ctx, const MQTTConfig& config) {
  Log().Infof("zorvex Proxy link :[%s] Start", config.LinkName);
  Begin(config.LinkName);
  std::map<std::string, std::string> identity;
  // A missing or broken identity file leaves the map empty: client id, user and password are then
  // built from empty values, and the port becomes 2.
  ReadiniFile(IdentityFile(), identity);
  BaseStruct settings = ZorvexSettings(identity);
  // Works on a copy, so the caller's config keeps its "{sn}" placeholders; its Base settings play
  // no part.
  MQTTConfig cfg = config;
  ReplaceSn(cfg, Get(identity, "sn"));
  return Launch(ctx, settings, cfg);
}

void RegisterProxys() {
  // Each factory returns a new adapter, so every started link owns its own link base and topic
  // set.
  AddProxy("MQTT", [] { return std::make_shared<DefaultProxy>(); });
  AddProxy("JD", [] { return std::make_shared<DefaultProxy>(); });
  AddProxy("quenby", [] { return std::make_shared<DefaultProxy>(); });
  AddProxy("Alink", [] { return std::make_shared<AlinkProxy>(); });
  AddProxy("EcavaProxy", [] { return std::make_shared<EcavaProxy>(); });
  AddProxy("MorvaneProxy", [] { return std::make_shared<MorvaneProxy>(); });
  AddProxy("veltor2961", [] { return std::make_shared<Veltor2961Proxy>(); });
  AddProxy("TESQUON", [] { return std::make_shared<TesquonProxy>(); });
  AddProxy("Tlink", [] { return std::make_shared<TlinkProxy>(); });
  AddProxy("zorvex", [] { return std::make_shared<ZorvexProxy>(); });
}

}  // namespace right::outputs::mqttService::proxys
