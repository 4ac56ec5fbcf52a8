/*
 * Backs the template side of the MQTT topics: it confines and reads template files from disk, runs
 * them in an interpreter, and installs host functions and read-only views into a given
 * interpreter. The host functions reach process-wide state: one template cache under a shared
 * mutex, the tag cache that queryTag reads, and the MQTT client bound to MQTTPublish. Each Explore
 * or Set function only installs a global in the interpreter passed in, so a topic calls them
 * before RunTemplate for a template to see those names. Calling one again replaces the earlier
 * global.
 */
#include "right/outputs/mqttService/topics/js/js.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "leftcache/leftcache.h"
#include "logger/logger.h"
#include "utils/files.h"

namespace right::outputs::mqttService::topics::js {
namespace {

const logger::Logger& log = *new logger::Logger("MQTT");  // never destroyed: tasks may log at exit

// Larger files are not templates; refusing them keeps a wrong name from
// loading a disk image into memory.
constexpr std::uintmax_t kMaxTemplateBytes = 16u << 20;

// Turns a script argument into cache text: a string as is, undefined as "undefined", other JSON
// values as compact JSON text (42 gives "42", {a:[1]} gives {"a":[1]}), and records as
// id/status/val/timestamp objects. A single Record gives one object; a records list gives an
// array, even when it holds one record.
std::string AsCacheText(const Value& v) {
  if (v.IsString()) return v.json().get<std::string>();
  if (v.IsUndefined()) return "undefined";
  if (v.IsJson()) return v.json().dump();
  // Record views: their JSON form.
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& r : v.records()) {
    arr.push_back({{"id", r.Id}, {"status", r.Status}, {"val", r.Val}, {"timestamp", r.Timestamp}});
  }
  if (v.kind() == Value::Kind::Record && arr.size() == 1) return arr[0].dump();
  return arr.dump();
}

// Key-to-text map that many interpreters read at once: Get takes a shared lock so reads can run
// together, Set takes an exclusive one. Get returns a copy, so the text stays valid after the lock
// is dropped. A missing key and a key stored as "" both read as "".
class TemplateCache {
 public:
  void Set(const std::string& k, const std::string& v) {
    std::unique_lock lk(mu_);
    map_[k] = v;
  }
  std::string Get(const std::string& k) {
    std::shared_lock lk(mu_);
    auto it = map_.find(k);
    return it == map_.end() ? std::string() : it->second;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> map_;
};

TemplateCache& LocalCache() {
  // A function-local static is initialized once, even when several threads make the first call at
  // the same time.
  static TemplateCache* c = new TemplateCache();  // used until the process ends
  return *c;
}

// A JSON value in member order; texts that are not UTF-8 get U+FFFD.
nlohmann::ordered_json ToOrdered(const nlohmann::json& v) {
  // Dumping with the replace handler keeps the dump from throwing on bad UTF-8. Reparsing into
  // ordered_json lets the result nest in the ordered base object, and it keeps the sorted key
  // order that the dump wrote.
  return nlohmann::ordered_json::parse(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::string CleanPath(std::string_view path) { return utils::CleanPath(path); }

bool TemplatePath(std::string_view folder, std::string_view name, std::string& path, std::string* err) {
  // Prefixes the template root, so folder "write" and name "sub/w.js" are confined under
  // "mqtt/write". The shared utils check does the cleaning and the refusal.
  return utils::TemplatePath(std::string(kTemplateRoot) + "/" + std::string(folder), name, path, err);
}

bool ReadTemplate(std::string_view folder, std::string_view name, std::string& text, std::string& path,
                  std::string* err) {
  // Cleared first, so every failure path, including a refused name, leaves text empty.
  text.clear();
  if (!TemplatePath(folder, name, path, err)) return false;
  auto fail = [&](const std::string& why) {
    if (err) *err = "open " + path + ": " + why;
    return false;
  };
  std::error_code ec;
  // Type and size are checked before opening. A directory fails with the EISDIR text, and a FIFO,
  // socket or device node fails with "not a regular file". Anything over 16 MiB (16 << 20 bytes)
  // fails before a byte is read.
  auto st = std::filesystem::status(path, ec);
  if (ec) return fail(ec.message());
  if (std::filesystem::is_directory(st)) return fail(std::strerror(EISDIR));
  if (!std::filesystem::is_regular_file(st)) return fail("not a regular file");
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(ec.message());
  if (size > kMaxTemplateBytes) return fail("file too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::strerror(errno));
  std::ostringstream ss;
  // Copying the stream buffer sets failbit on ss when the file is empty, so only in.bad() is
  // checked. An empty template therefore reads as "".
  ss << in.rdbuf();
  if (in.bad()) return fail("read error");
  // Moving out of the rvalue stream takes its buffer without another copy.
  text = std::move(ss).str();
  return true;
}

std::unique_ptr<Interpreter> NewInterpreter(utils::jsengine::Options options) {
  return std::make_unique<Interpreter>(options);
}

utils::jsengine::Result RunTemplate(Interpreter& vm, std::string_view text) {
  return vm.Run(text, utils::jsengine::Output::String);
}

void SetCache(const std::string& key, const std::string& value) { LocalCache().Set(key, value); }
std::string GetCache(const std::string& key) { return LocalCache().Get(key); }

void ExploreCacheJs(Interpreter& vm) {
  using utils::jsengine::ScriptError;
  // Fewer than two arguments throws a TypeError that a script can catch; arguments past the second
  // are ignored.
  vm.SetFunction("setCache", [](const utils::jsengine::Args& a) -> Value {
    if (a.size() < 2) throw ScriptError("setCache needs a key and a value", ScriptError::Type::TypeError);
    SetCache(AsCacheText(a[0]), AsCacheText(a[1]));
    return Value::Undefined();
  });
  vm.SetFunction("getCache", [](const utils::jsengine::Args& a) -> Value {
    // Both keys go through AsCacheText, so setCache(7, 'seven') stores under "7" and getCache('7')
    // finds it.
    if (a.empty()) throw ScriptError("getCache needs a key", ScriptError::Type::TypeError);
    return Value(GetCache(AsCacheText(a[0])));
  });
}

void ExploreQueryTagJs(Interpreter& vm) {
  vm.SetFunction("queryTag", [](const utils::jsengine::Args& a) -> Value {
    // Only a string id is looked up. A number, an array or a missing argument returns undefined
    // without touching the tag cache.
    if (a.empty() || !a[0].IsString()) return Value::Undefined();
    model::GoRecord r;
    // The record is copied out of the tag cache into the view, so a later insert into the cache
    // does not change a view a script already holds.
    if (!leftcache::cache::GetCacheTag(a[0].json().get<std::string>(), r)) return Value::Undefined();
    return Value::Record(std::move(r));
  });
  vm.SetFunction("queryTags", [](const utils::jsengine::Args& a) -> Value {
    // The argument must be a real, non-empty JSON array. An array-like object or a string fails
    // is_array, and one non-text element refuses the whole call instead of being skipped.
    if (a.empty() || !a[0].IsJson() || !a[0].json().is_array() || a[0].json().empty()) return Value::Undefined();
    std::vector<std::string> ids;
    ids.reserve(a[0].json().size());
    for (const auto& e : a[0].json()) {
      if (!e.is_string()) return Value::Undefined();
      ids.push_back(e.get<std::string>());
    }
    return Value::Records(leftcache::cache::GetCacheTags(ids));
  });
}

void ExploreMQTTPubJs(Interpreter& vm, std::shared_ptr<utils::mqtt::Client> client) {
  // The client pointer is moved into the lambda, so the installed function keeps the client alive
  // for as long as the function object exists.
  vm.SetFunction("MQTTPublish", [client = std::move(client)](const utils::jsengine::Args& a) -> Value {
    // Both the count and each type are checked exactly, so a qos given as text or a fifth argument
    // returns false before anything is published.
    if (a.size() != 4 || !a[0].IsString() || !a[1].IsNumber() || !a[2].IsBool() || !a[3].IsString()) {
      return Value(false);
    }
    const std::string topic = a[0].json().get<std::string>();
    // The QoS as an integer taken as an 8-bit value (NaN and infinities: 0).
    const double q = a[1].json().get<double>();
    // q == q is false only for NaN, and the ±9.2e18 bound keeps the int64_t cast in range. The
    // uint8_t cast then keeps the low 8 bits: 1.9 gives 1, 257 gives 1, -1 gives 255, and
    // infinities give 0.
    const int qos = (q == q && q > -9.2e18 && q < 9.2e18) ? static_cast<uint8_t>(static_cast<int64_t>(q)) : 0;
    utils::mqtt::Result res;
    if (!client) {
      // A missing client becomes a refused result, so it takes the same logging and false return
      // as a failed publish.
      res = utils::mqtt::Result::Refuse("not connected");
    } else {
      // Argument 4 is the payload and argument 3 the retain flag.
      res = client->Publish(topic, a[3].json().get<std::string>(), qos, a[2].json().get<bool>(), kScriptPublishWait);
    }
    if (res.ok()) return Value(true);
    log.Errorf("Publish failure topic: %s,error：%v", topic, res.error);
    return Value(false);
  });
}

bool SetDeviceStatusView(Interpreter& vm, std::string_view name, const model::GoDeviceStatus& s, std::string* err) {
  // The keys already match the field names, so no aliases are needed.
  return SetView(vm, name, {{"DeviceCode", s.DeviceCode}, {"Status", s.Status}}, {}, err);
}

bool SetWriteResultView(Interpreter& vm, std::string_view name, const model::GoWriteResult& r, std::string* err) {
  // The enumerable keys are id, val and status, in that order. TagId, TagValue and Status are
  // aliases to them: readable, but left out of Object.keys and JSON.stringify.
  return SetView(vm, name, {{"id", r.TagId}, {"val", r.TagValue}, {"status", r.Status}},
                 {{"TagId", "id", {}}, {"TagValue", "val", {}}, {"Status", "status", {}}}, err);
}

bool ExploreBase(Interpreter& vm, const BaseStruct& b, std::string* err) {
  // ordered_json keeps this insertion order, which is the order Object.keys shows in a template.
  // ssl is converted so it can nest in the ordered object.
  const nlohmann::ordered_json o = {
      {"clean_session", b.CleanSession},
      {"clientid", b.Clientid},
      {"ip", b.IP},
      {"keep_alive", b.KeepAlive},
      {"password", b.Password},
      {"port", b.Port},
      {"ssl", ToOrdered(b.SSL)},
      {"timeout", b.Timeout},
      {"username", b.Username},
      {"lastwill",
       {{"qos", b.Lastwill.Qos},
        {"retain", b.Lastwill.Retain},
        {"topic", b.Lastwill.Topic},
        {"message", b.Lastwill.Message}}},
      {"remark", b.Remark},
      {"tlsVerify", b.TlsVerify},
  };
  // Static, so the alias tree is built once and shared by every call. Lastwill carries its own
  // nested aliases for the lastwill members.
  static const std::vector<Alias> aliases = {
      {"CleanSession", "clean_session", {}},
      {"Clientid", "clientid", {}},
      {"IP", "ip", {}},
      {"KeepAlive", "keep_alive", {}},
      {"Password", "password", {}},
      {"Port", "port", {}},
      {"SSL", "ssl", {}},
      {"Timeout", "timeout", {}},
      {"Username", "username", {}},
      {"Lastwill", "lastwill", {{"Qos", "qos", {}}, {"Retain", "retain", {}}, {"Topic", "topic", {}}, {"Message", "message", {}}}},
      {"Remark", "remark", {}},
      {"TlsVerify", "tlsVerify", {}},
  };
  return SetView(vm, "base", o, aliases, err);
}

bool ExploreDeviceExt(Interpreter& vm, const ExtMap& ext, std::string* err) {
  return vm.SetGlobalTable("deviceExt", std::make_shared<const utils::jsengine::JsonTable>(ext), err);
}
bool ExploreTagExt(Interpreter& vm, const ExtMap& ext, std::string* err) {
  return vm.SetGlobalTable("tagExt", std::make_shared<const utils::jsengine::JsonTable>(ext), err);
}
bool ExploreDeviceExt(Interpreter& vm, const LinkStruct& link, std::string* err) {
  // Without a shared table, a new table is built from the map on each call. With one, every
  // interpreter given this link points at the same table object.
  if (!link.DeviceExtTable) return ExploreDeviceExt(vm, link.DeviceId2Ext, err);
  return vm.SetGlobalTable("deviceExt", link.DeviceExtTable, err);
}
bool ExploreTagExt(Interpreter& vm, const LinkStruct& link, std::string* err) {
  if (!link.TagExtTable) return ExploreTagExt(vm, link.TagId2Ext, err);
  return vm.SetGlobalTable("tagExt", link.TagExtTable, err);
}

bool ExploreDevice2Tag(Interpreter& vm, const Device2TagsMap& map, std::string* err) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // Copies each device's list of tag ids into an array; the key order follows the map's iteration
  // order.
  for (const auto& [k, v] : map) o[k] = v;
  return SetView(vm, "device2Tag", o, {}, err);
}

}  // namespace right::outputs::mqttService::topics::js
