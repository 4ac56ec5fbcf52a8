/*
 * Subscribes to MQTT brokers and turns received payloads into tag records. Start parses the task
 * array into channel configs and fails before any client exists if a channel's settings cannot be
 * decoded. Each channel then gets an MQTTClient that connects on a timer, retrying every kRetry.
 * On every (re)connection it subscribes each distinct topic and format, and on each message it
 * runs the JavaScript template read from under the files root. The template's JSON array result is
 * decoded into records and handed over. A failed connection, a lost connection or an unusable
 * template result hands over an error record for every binding of the channel instead. The files
 * root is process-wide state behind a mutex, and every template and TLS path is built from it.
 */
#include "left/inputs/mqttClient/mqttClient.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "logger/logger.h"
#include "utils/every.h"
#include "utils/files.h"
#include "utils/gojson.h"
#include "utils/jsengine/jsengine.h"
#include "utils/jsonparse/jsonparse.h"
#include "utils/strings.h"
#include "utils/task.h"

namespace left::inputs::mqttClient {
namespace {

// Created on first use and never deleted, so the reference stays valid for the rest of the
// process.
const logger::Logger& Log() {
  static const logger::Logger* log = new logger::Logger("MQTTClient");
  return *log;
}

// The delay between one failed connect attempt and the next.
constexpr auto kRetry = std::chrono::seconds(5);

// Both SetFilesRoot and FilesRoot lock this before touching g_root.
std::mutex g_root_mu;
std::string g_root;

// The kind word used in decode errors. Null, and any kind not listed, reads "value".
const char* KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "number";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// For a fraction the value itself is added. For example, "timeout": 1.5 gives the kind text
// "number 1.5", which is passed to utils::UnmarshalError with the target field and its type.
std::string TypeError(const nlohmann::json& v, const std::string& field, const char* type) {
  std::string what = KindName(v);
  if (v.is_number_float()) what += " " + v.dump();
  return utils::UnmarshalError(what, "Go struct field " + field + " of type " + type);
}

// Field decoders in the manner of Go's encoding/json: null leaves the field.
bool DecodeBool(const nlohmann::json& v, bool& out, const std::string& field, std::string* err) {
  if (v.is_null()) return true;
  // The comma expression stores the message and then yields false. `err` must be non-null, which
  // DecodeBaseStruct ensures before it calls any decoder.
  if (!v.is_boolean()) return *err = TypeError(v, field, "bool"), false;
  out = v.get<bool>();
  return true;
}

bool DecodeText(const nlohmann::json& v, std::string& out, const std::string& field, std::string* err) {
  if (v.is_null()) return true;
  if (!v.is_string()) return *err = TypeError(v, field, "string"), false;
  out = v.get<std::string>();
  return true;
}

bool DecodeInt(const nlohmann::json& v, int64_t& out, const std::string& field, std::string* err) {
  if (v.is_null()) return true;
  // Only JSON integers are accepted, so 2.0 and 1.5 both fail. Unsigned values above INT64_MAX
  // (for example 2^63) are rejected rather than wrapped.
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))) {
    out = v.get<int64_t>();
    return true;
  }
  return *err = TypeError(v, field, "int"), false;
}

bool DecodeUint8(const nlohmann::json& v, uint8_t& out, const std::string& field, std::string* err) {
  if (v.is_null()) return true;
  // The accepted range is 0..255: a lastwill qos of 300 fails, and so does a negative value or a
  // fraction.
  if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 255) {
    out = static_cast<uint8_t>(v.get<int64_t>());
    return true;
  }
  return *err = TypeError(v, field, "uint8"), false;
}

// Keys are matched ignoring letter case, and unknown keys are skipped. The first field that fails
// stops the loop, leaving the fields already decoded in `out`.
bool DecodeLastwill(const nlohmann::json& j, LastwillStruct& out, std::string* err) {
  if (j.is_null()) return true;
  if (!j.is_object()) return *err = TypeError(j, "BaseStruct.lastwill", "mqttClient.LastwillStruct"), false;
  for (const auto& [key, v] : j.items()) {
    bool ok = true;
    if (utils::EqualFold(key, "qos"))
      ok = DecodeUint8(v, out.Qos, "LastwillStruct.qos", err);
    else if (utils::EqualFold(key, "retain"))
      ok = DecodeBool(v, out.Retain, "LastwillStruct.retain", err);
    else if (utils::EqualFold(key, "topic"))
      ok = DecodeText(v, out.Topic, "LastwillStruct.topic", err);
    else if (utils::EqualFold(key, "message"))
      ok = DecodeText(v, out.Message, "LastwillStruct.message", err);
    if (!ok) return false;
  }
  return true;
}

// A file name from the configuration that must stay inside its folder.
bool InsideFolder(const std::string& name) {
  // An empty name is allowed and means that no file is named. A name that starts with '/' is
  // refused.
  if (name.empty() || name.front() == '/') return name.empty();
  size_t start = 0;
  // Walks the '/'-separated segments, with `<=` so that a trailing empty segment is also visited.
  // Only a segment that is exactly ".." refuses the name. For "a/../b" the segment at [2,4) is
  // ".." and the result is false, while "..x" passes because its segment length is 3.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// Joins the root and `rel` with exactly one '/'. For example, root "/r" and "mqtt/x" give
// "/r/mqtt/x". An empty root leaves `rel` relative to the working directory.
std::string RootPath(const std::string& rel) {
  std::string root = FilesRoot();
  if (root.empty()) return rel;
  if (root.back() != '/') root += '/';
  return root + rel;
}

// Wall-clock Unix seconds, used as the timestamp of error records.
int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

void SetFilesRoot(std::string dir) {
  std::lock_guard lk(g_root_mu);
  g_root = std::move(dir);
}

std::string FilesRoot() {
  std::lock_guard lk(g_root_mu);
  return g_root;
}

bool DecodeBaseStruct(const nlohmann::json& j, BaseStruct& out, std::string* err) {
  std::string local;
  // Callers may pass a null `err`. The local string then takes the message, so the decoders can
  // always write through the pointer.
  if (!err) err = &local;
  if (j.is_null()) return true;
  if (!j.is_object()) return *err = TypeError(j, "BaseStruct", "mqttClient.BaseStruct"), false;
  for (const auto& [key, v] : j.items()) {
    bool ok = true;
    // "ssl" is the one key kept as raw JSON. Its kind is checked only later, in NewClientOptions,
    // so a wrong kind does not fail the parse.
    if (utils::EqualFold(key, "clean_session"))
      ok = DecodeBool(v, out.CleanSession, "BaseStruct.clean_session", err);
    else if (utils::EqualFold(key, "clientid"))
      ok = DecodeText(v, out.Clientid, "BaseStruct.clientid", err);
    else if (utils::EqualFold(key, "ip"))
      ok = DecodeText(v, out.IP, "BaseStruct.ip", err);
    else if (utils::EqualFold(key, "keep_alive"))
      ok = DecodeInt(v, out.KeepAlive, "BaseStruct.keep_alive", err);
    else if (utils::EqualFold(key, "password"))
      ok = DecodeText(v, out.Password, "BaseStruct.password", err);
    else if (utils::EqualFold(key, "port"))
      ok = DecodeInt(v, out.Port, "BaseStruct.port", err);
    else if (utils::EqualFold(key, "ssl"))
      out.SSL = v;
    else if (utils::EqualFold(key, "timeout"))
      ok = DecodeInt(v, out.Timeout, "BaseStruct.timeout", err);
    else if (utils::EqualFold(key, "username"))
      ok = DecodeText(v, out.Username, "BaseStruct.username", err);
    else if (utils::EqualFold(key, "lastwill"))
      ok = DecodeLastwill(v, out.Lastwill, err);
    else if (utils::EqualFold(key, "tlsVerify"))
      ok = DecodeBool(v, out.TlsVerify, "BaseStruct.tlsVerify", err);
    // A failure stops at once, and the fields decoded before it stay set in `out`.
    if (!ok) return false;
  }
  return true;
}

Error parseChannelConfig(const nlohmann::json& task, std::vector<ChannelConfig>& out) {
  const auto& log = Log();
  // Channels collect in a local vector that is moved into `out` only at the end, so `out` is left
  // untouched when a settings decode fails midway.
  std::vector<ChannelConfig> parsed;
  for (const auto& ch : task) {
    // Shape errors only skip this channel. Only undecodable "advance" settings abort the whole
    // parse.
    if (!ch.is_object()) {
      log.Error("task json channel is not map");
      continue;
    }
    auto cfg = ch.find("config");
    if (cfg == ch.end() || !cfg->is_object()) {
      log.Error("task json config field is not map");
      continue;
    }
    ChannelConfig c;
    auto adv = ch.find("advance");
    if (adv != ch.end() && adv->is_object()) {
      std::string err;
      // Returns the decode message as the Error, so Start fails and no client is created for any
      // channel.
      if (!DecodeBaseStruct(*adv, c.Base, &err)) return err;
      // The "config" ip and port override "advance", but only inside this block. When "advance" is
      // missing or not an object, the config values are not applied either and Base keeps its
      // defaults.
      auto ip = cfg->find("ip");
      if (ip != cfg->end() && ip->is_string()) c.Base.IP = ip->get<std::string>();
      auto port = cfg->find("port");
      // The port is read as a double and truncated, so 1884.7 becomes 1884.
      if (port != cfg->end() && port->is_number()) c.Base.Port = static_cast<int64_t>(port->get<double>());
    }
    auto devices = ch.find("devices");
    // A channel with no "devices" array, or an empty one, is dropped entirely rather than kept
    // without requests.
    if (devices == ch.end() || !devices->is_array() || devices->empty()) continue;
    for (const auto& dev : *devices) {
      if (!dev.is_object()) {
        log.Error("task json device is not map");
        continue;
      }
      auto name = dev.find("device");
      auto dadv = dev.find("advance");
      if (name == dev.end() || !name->is_string() || dadv == dev.end() || !dadv->is_object()) {
        log.Error("task json device needs a text \"device\" and an \"advance\" map");
        continue;
      }
      auto topic = dadv->find("topic");
      auto format = dadv->find("format");
      if (topic == dadv->end() || !topic->is_string() || format == dadv->end() || !format->is_string()) {
        log.Errorf("task json device %s needs text \"topic\" and \"format\" fields", name->get<std::string>());
        continue;
      }
      RequestStruct req;
      auto qos = dadv->find("qos");
      // A numeric qos is truncated (1.9 becomes 1). A non-numeric qos such as "2" leaves the
      // default 0.
      if (qos != dadv->end() && qos->is_number()) req.Qos = static_cast<int>(qos->get<double>());
      req.Topic = topic->get<std::string>();
      req.Format = format->get<std::string>();
      // The request is recorded before the tags are checked, so a device with bad or missing tags
      // still subscribes its topic.
      c.Requests.push_back(req);
      // operator[] creates the topic entry even when no tag follows, so a tagless topic is present
      // in Topics but empty.
      auto& bound = c.Topics[req.Topic];
      auto tags = dev.find("tags");
      if (tags == dev.end() || tags->is_null()) continue;
      if (!tags->is_array()) {
        log.Errorf("task json device %s tags is not array", name->get<std::string>());
        continue;
      }
      for (const auto& tag : *tags) {
        auto id = tag.is_object() ? tag.find("id") : tag.end();
        auto attr = tag.is_object() ? tag.find("attributes1") : tag.end();
        if (!tag.is_object() || id == tag.end() || !id->is_string() || attr == tag.end() || !attr->is_string()) {
          log.Errorf("task json device %s has a tag without text \"id\" and \"attributes1\"", name->get<std::string>());
          continue;
        }
        // A later tag with the same device and "attributes1" overwrites the earlier binding:
        // "d2.x" followed by "d2.x2" keeps "d2.x2".
        bound[name->get<std::string>()][attr->get<std::string>()] = MQTTClientTags{id->get<std::string>()};
      }
    }
    parsed.push_back(std::move(c));
  }
  out = std::move(parsed);
  return std::nullopt;
}

bool NewClientOptions(const BaseStruct& base, utils::mqtt::Options& o, std::string* err) {
  // Only null (plain TCP) or an object (TLS) is accepted. Any other kind, for example `false`,
  // fails before any option is filled.
  const bool tls = base.SSL.is_object();
  if (!base.SSL.is_null() && !tls) {
    Log().Warning("mqtt SSL配置出错，退出");
    if (err) *err = "ssl is neither null nor an object";
    return false;
  }
  o.server_uri = logger::Sprintf("%s://%s:%d", tls ? "ssl" : "tcp", base.IP, base.Port);
  o.client_id = base.Clientid;
  o.username = base.Username;
  o.password = base.Password;
  o.clean_session = base.CleanSession;
  // A negative keep-alive is clamped to 0 seconds.
  o.keep_alive = std::chrono::seconds(std::max<int64_t>(0, base.KeepAlive));
  o.connect_timeout = std::chrono::seconds(10);
  o.auto_reconnect = true;
  o.min_retry = std::chrono::seconds(1);
  o.max_retry = std::chrono::seconds(5);
  o.name = "mqttClient " + (base.Clientid.empty() ? base.IP : base.Clientid);
  // A will is set only when its topic is non-empty. Otherwise the will fields of `o` are left as
  // they were.
  if (!base.Lastwill.Topic.empty()) {
    o.will.topic = base.Lastwill.Topic;
    o.will.payload = base.Lastwill.Message;
    o.will.qos = base.Lastwill.Qos;
    o.will.retained = base.Lastwill.Retain;
  }
  if (!tls) return true;
  // A member that is missing or not text counts as empty, and empty means that no file is used.
  auto member = [&](const char* key) {
    auto it = base.SSL.find(key);
    return it != base.SSL.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string ca = member("ca"), cert = member("cert"), key = member("key");
  // All three names are checked before any path is built, so one bad name fails the whole TLS
  // setup.
  for (const auto* name : {&ca, &cert, &key}) {
    if (!InsideFolder(*name)) {
      if (err) *err = "TLS file name leaves its folder: " + *name;
      return false;
    }
  }
  o.tls.verify = base.TlsVerify;
  if (!ca.empty()) o.tls.ca_file = RootPath("mqtt/ssl/cafile/" + ca);
  // A client certificate is used only when both "cert" and "key" are named. With just one of them
  // the connection is one-way TLS and neither file is set.
  if (cert.empty() || key.empty()) {
    Log().Info("单向SSL");
  } else {
    o.tls.cert_file = RootPath("mqtt/ssl/certfile/" + cert);
    o.tls.key_file = RootPath("mqtt/ssl/keyfile/" + key);
  }
  return true;
}

// One channel; it hands over through its driver's hand-over.
class MQTTClient : public IHandsOver {
 public:
  // Stores the channel's settings and the shared hand-over that its records go to.
  MQTTClient(ChannelConfig cfg, std::shared_ptr<HandOver> out) : cfg_(std::move(cfg)) { SetHandOver(std::move(out)); }
  ~MQTTClient() {
    // The connection task first (it uses the client), then the client, whose
    // worker runs the handlers below.
    connect_.Stop();  // waits for an attempt that is running
    client_.reset();
  }

  // Connection attempts: the first at once, then one every kRetry until one
  // succeeds; a timer on the loop whose calls run on the worker pool (Connect
  // waits for the broker).
  void Run() {
    // The first attempt runs after a 0 ms delay. Each later one is re-armed by ConnectAttempt
    // itself.
    connect_.Arm(std::chrono::milliseconds(0), [this] { ConnectAttempt(); }, "mqttClient connect",
                 utils::Kind::Polling);
  }

 private:
  // Builds a client from the channel's options, wiring the connected, lost and message callbacks
  // to this object. Returns null when the options cannot be built or client creation fails, even
  // after the fallback below.
  std::unique_ptr<utils::mqtt::Client> Build() {
    utils::mqtt::Options o;
    std::string err;
    // Invalid options return null without logging `err`; ConnectAttempt logs a general failure
    // instead.
    if (!NewClientOptions(cfg_.Base, o, &err)) return nullptr;
    utils::mqtt::Handlers h;
    h.on_connected = [this] { OnConnected(); };
    h.on_connection_lost = [this](const std::string& cause) { OnLost(cause); };
    h.on_message = [this](const utils::mqtt::Message& m) { OnMessage(m); };
    auto c = utils::mqtt::Client::Create(o, h, &err);
    if (!c && !o.tls.cert_file.empty()) {
      // The key pair cannot be used: connect without a client certificate,
      // trusting the system store.
      Log().Error(err);
      o.tls.cert_file.clear();
      o.tls.key_file.clear();
      o.tls.ca_file.clear();
      c = utils::mqtt::Client::Create(o, h, &err);
    }
    if (!c) Log().Error(err);
    return c;
  }

  void ConnectAttempt() {
    // The client is built once and reused by later attempts. A failed build returns before
    // SetErrors and before re-arming, so that channel never tries again and hands over nothing.
    if (!client_) {
      client_ = Build();
      if (!client_) {
        Log().Error("MQTT Create Client failure");
        return;
      }
    }
    auto r = client_->Connect();
    // Success does not re-arm the timer. Reconnecting after a later loss is left to the client's
    // auto_reconnect.
    if (r.ok()) {
      Log().Info("MQTTClient connect success");
      return;
    }
    Log().Errorf("Connect failure err: %v", r.error);
    // Every failed attempt hands over one error batch, so a broker that keeps refusing produces a
    // batch every kRetry.
    SetErrors();
    // ignored once the destructor stopped the timer
    connect_.Arm(std::chrono::duration_cast<std::chrono::milliseconds>(kRetry), [this] { ConnectAttempt(); },
                 "mqttClient connect", utils::Kind::Polling);
  }

  // Runs on every connection, including reconnects, so subscriptions lost with the broker are made
  // again.
  void OnConnected() {
    Log().Info("MQTTClient is online");
    // A Timeout of 0 or less becomes the default wait, as the header describes.
    const auto wait = utils::mqtt::WaitOrDefault(cfg_.Base.Timeout);
    std::set<std::pair<std::string, std::string>> done;
    for (const auto& req : cfg_.Requests) {
      // The topic and format pair is deduplicated, not the topic alone: a topic with two formats
      // is subscribed twice.
      if (!done.insert({req.Topic, req.Format}).second) continue;
      auto r = client_->Subscribe(req.Topic, req.Qos, wait);
      if (!r.ok()) {
        // Also a subscription that was not acknowledged in time: the next
        // connection subscribes again.
        Log().Errorf("Subscribe failure topic:%s,error：%v", req.Topic,
                     std::string(utils::mqtt::OutcomeName(r.outcome)) + ": " + r.error);
      }
    }
  }

  void OnLost(const std::string& cause) {
    Log().Errorf("MQTTClient is offline:%s", cause);
    SetErrors();
  }

  // One Error record per binding of the channel, in one batch.
  void SetErrors() {
    model::Records recs;
    const int64_t now = NowSeconds();
    for (const auto& [topic, devices] : cfg_.Topics)
      for (const auto& [device, tags] : devices)
        for (const auto& [attr, tag] : tags) recs.push_back(model::GoRecord{tag.TagId, 0, "0", now});
    if (!recs.empty()) ReadStructCallback(std::move(recs));
  }

  // The "tags" global of a template run: device -> attributes1 -> binding.
  nlohmann::json TagsOf(const std::string& topic) const {
    nlohmann::json j = nlohmann::json::object();
    auto it = cfg_.Topics.find(topic);
    if (it == cfg_.Topics.end()) return j;
    for (const auto& [device, tags] : it->second) {
      auto& d = j[device] = nlohmann::json::object();
      for (const auto& [attr, tag] : tags) d[attr] = {{"id", tag.TagId}, {"TagId", tag.TagId}};
    }
    return j;
  }

  // The template's text, read once; false when it cannot be used.
  bool Template(const std::string& topic, const std::string& format, std::string& text) {
    // The cache is keyed by the full path. Only successful reads are stored, so a template file
    // that is added after a failed read is picked up by the next message.
    const std::string path = RootPath("mqtt/receivData/" + format);
    auto it = cache_.find(path);
    if (it == cache_.end()) {
      std::string body, err;
      // The folder check runs only on a cache miss. That is sufficient because only names that
      // passed it ever enter the cache.
      if (!InsideFolder(format)) {
        Log().Errorf("主题：%s,模板文件%s,读取出错:%s", topic, path, "the name leaves the template folder");
        return false;
      }
      if (!utils::ReadAll(path, body, &err)) {
        Log().Errorf("主题：%s,模板文件%s,读取出错:%s", topic, path, err);
        return false;
      }
      it = cache_.emplace(path, std::move(body)).first;
    }
    // An empty file stays cached and is refused, with a log line, on every message.
    if (it->second.empty()) {
      Log().Errorf("主题：%s,模板文件:%s内容为空", topic, path);
      return false;
    }
    text = it->second;
    return true;
  }

  void OnMessage(const utils::mqtt::Message& m) {
    // Each format runs at most once per message even when several devices share it; devices with
    // the same topic and format share one run.
    std::set<std::string> formats;
    for (const auto& req : cfg_.Requests) {
      if (req.Topic != m.topic || !formats.insert(req.Format).second) continue;
      std::string script;
      // A missing or empty template ends the handling of this message, so formats after it are not
      // run.
      if (!Template(m.topic, req.Format, script)) return;
      auto r =
          utils::jsengine::RunOnce(script, {{"data", m.payload}, {"tags", TagsOf(m.topic)}, {"currentTopic", m.topic}});
      std::string result;
      // A script error leaves `result` empty, which is skipped below without any error records.
      if (r.ok) {
        result = r.text;
      } else {
        Log().Error(r.error);
        Log().Errorf("主题:%s,模板渲染后出错:%s", m.topic, r.error);
      }
      // Neither an empty result nor "[]" marks anything.
      if (result.empty() || result == "[]") continue;
      Log().Infof("topic:%s data received", m.topic);
      model::Records recs;
      std::string err;
      // The second argument `false` makes a failed parse return a discarded value, which is
      // checked next.
      auto j = utils::jsonparse::Parse(result, false);
      if (j.is_discarded()) {
        // Only the first 64 characters of the result are quoted in the message.
        err = "invalid character in the template's result: " + result.substr(0, 64);
      } else if (!j.is_array()) {
        err = utils::UnmarshalError(KindName(j), "Go value of type []model.GoRecord");
      } else {
        model::DecodeRecords(j, recs, &err);
      }
      // Any decode error marks every binding of the channel and stops, so later formats for this
      // message are not run.
      if (!err.empty()) {
        Log().Error(err);
        SetErrors();
        return;
      }
      if (!recs.empty()) ReadStructCallback(std::move(recs));
    }
  }

  ChannelConfig cfg_;
  // Only OnMessage reads and fills this map.
  std::map<std::string, std::string> cache_;  // template path -> text; handler task only
  std::unique_ptr<utils::mqtt::Client> client_;
  // Driving this timer is what keeps the connection loop going; the destructor stops it first.
  utils::Timer connect_;
};

MQTTClientDriver::MQTTClientDriver() = default;
MQTTClientDriver::~MQTTClientDriver() = default;

Error MQTTClientDriver::Start(const std::string& task) {
  // The second argument `false` makes a failed parse return a discarded value, which is tested
  // next.
  auto j = utils::jsonparse::Parse(task, false);
  if (j.is_discarded() || !j.is_array()) {
    Log().Errorf("task json format error: %s", task);
    return std::string("task json format error: ") + (j.is_discarded() ? "not JSON" : "not an array");
  }
  std::vector<ChannelConfig> channels;
  // All channels are parsed before any client is made, so a parse error leaves the driver with no
  // clients.
  if (auto err = parseChannelConfig(j, channels)) return err;
  for (auto& c : channels) {
    // Every channel shares the driver's hand-over.
    clients_.push_back(std::make_unique<MQTTClient>(std::move(c), Out()));
    clients_.back()->Run();
  }
  return std::nullopt;
}

void Register() {
  // Both names create a new driver from the same factory.
  auto create = [] { return std::make_shared<MQTTClientDriver>(); };
  Add("MQTTClient", create);
  Add("zorvex", create);
}

}  // namespace left::inputs::mqttClient
