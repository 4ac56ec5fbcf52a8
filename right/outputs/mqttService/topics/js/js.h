// The script side of the MQTT topics: template files, the host functions a
// template may call, the read views of system values, and template runs.
//
// Every template-driven topic object owns one interpreter and keeps it for
// the life of the process, so whatever a template leaves in the global scope
// is still there at its next run, and is never seen by another topic:
//
//   auto vm = js::NewInterpreter();
//   js::ExploreCacheJs(*vm);                       // setCache / getCache
//   js::ExploreQueryTagJs(*vm);                    // queryTag / queryTags
//   vm->SetGlobal("data", utils::jsengine::Value::Records(records));
//   auto r = js::RunTemplate(*vm, text);           // completion value as text
//
// Template files lie under "mqtt/<class folder>/", read once when the topic
// is created. A file name may hold subfolders; a name that is absolute or
// leaves the class folder is refused.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/model.h"
#include "right/outputs/mqttService/mqtt_service.h"
#include "utils/jsengine/jsengine.h"
#include "utils/jsengine/views.h"
#include "utils/mqtt/client.h"

namespace right::outputs::mqttService::topics::js {

using utils::jsengine::Interpreter;
using utils::jsengine::Value;

// The folder of every template, relative to the program's directory.
inline constexpr std::string_view kTemplateRoot = "mqtt";

// Template folders of the topic classes (case-sensitive).
inline constexpr std::string_view kFolderRealData = "realtime";
inline constexpr std::string_view kFolderDeviceState = "deviceStatus";
inline constexpr std::string_view kFolderEvent = "event";
inline constexpr std::string_view kFolderConnected = "connect";
inline constexpr std::string_view kFolderInquire = "inquire";
inline constexpr std::string_view kFolderReboot = "Reboot";
inline constexpr std::string_view kFolderWrite = "write";
inline constexpr std::string_view kFolderWriteResponse = "writeResponse";

// `path` joined and cleaned like a file path ("a//b/./c/../d" -> "a/b/d").
std::string CleanPath(std::string_view path);

// The path of template `name` of the class folder `folder`:
// "mqtt/<folder>/<name>", cleaned. False with `err` set when the name is
// empty, absolute, or leads out of the class folder once cleaned.
bool TemplatePath(std::string_view folder, std::string_view name, std::string& path, std::string* err);

// Reads template `name` of `folder` whole. `path` is set to the path tried
// (the joined name when it is refused). False with `err` set ("open <path>:
// <reason>") when the name is refused or the file cannot be read.
bool ReadTemplate(std::string_view folder, std::string_view name, std::string& text, std::string& path,
                  std::string* err);

// A new interpreter for a topic. Throws std::runtime_error when no heap can
// be made.
std::unique_ptr<Interpreter> NewInterpreter(utils::jsengine::Options options = {});

// Runs the template text in the interpreter's global scope: the completion
// value converted to text by the ECMAScript ToString rules ("undefined" when
// the last statement yields no value). A syntax error, an uncaught exception
// or a run past the time limit fails the run; the interpreter stays usable.
utils::jsengine::Result RunTemplate(Interpreter& vm, std::string_view text);

// The template cache: one map from key to text, shared by every interpreter
// of every link and class, in memory for the life of the process.
void SetCache(const std::string& key, const std::string& value);
// The text stored under `key`; "" when nothing was stored.
std::string GetCache(const std::string& key);

// Installs "setCache" (key, value) and "getCache" (key). Keys and values that
// are not texts are kept as their JSON text ("undefined" for undefined); a
// missing argument raises a TypeError in the script.
void ExploreCacheJs(Interpreter& vm);

// Installs "queryTag" (tag id) -> record view of the tag's latest record, and
// "queryTags" (array of tag ids) -> array of record views in the cache's
// order. Both return undefined for any other argument (a non-text id, an
// empty array, an array holding anything but texts) and "queryTag" also for
// a tag the cache does not hold; neither ever raises a script exception.
void ExploreQueryTagJs(Interpreter& vm);

// The wait of "MQTTPublish".
inline constexpr std::chrono::milliseconds kScriptPublishWait{1000};

// Installs "MQTTPublish" (topic, qos, retain, payload) bound to `client`,
// replacing an earlier binding (also in functions a template keeps). It takes
// exactly a string, a number, a boolean and a string; any other argument list
// returns false and publishes nothing. It returns true when the publish was
// acknowledged within 1 s, and false (with "Publish failure topic: %s,error：%v"
// logged) when it was refused, not acknowledged within 1 s, or there is no
// client. It never raises a script exception.
void ExploreMQTTPubJs(Interpreter& vm, std::shared_ptr<utils::mqtt::Client> client);

// Read views (utils/jsengine/views.h).
using utils::jsengine::Alias;
using utils::jsengine::SetAlarmView;
using utils::jsengine::SetView;

// Views of the system values a template sees.
// model::GoDeviceStatus: "DeviceCode", "Status" (boolean, true = online).
bool SetDeviceStatusView(Interpreter& vm, std::string_view name, const model::GoDeviceStatus& s,
                         std::string* err = nullptr);
// model::GoWriteResult: "id", "val", "status" (boolean); also "TagId",
// "TagValue", "Status".
bool SetWriteResultView(Interpreter& vm, std::string_view name, const model::GoWriteResult& r,
                        std::string* err = nullptr);

// The link's views, installed once per interpreter:
// "base": the connection settings under their configuration keys
// ("clean_session", "clientid", "ip", "keep_alive", "password", "port",
// "ssl", "timeout", "username", "lastwill" with "qos", "retain", "topic",
// "message", "remark", "tlsVerify") and their field names ("CleanSession",
// "Clientid", "IP", ..., "Lastwill" with "Qos", "Retain", "Topic", "Message").
bool ExploreBase(Interpreter& vm, const BaseStruct& base, std::string* err = nullptr);
// "deviceExt": an object keyed by device code.
// "tagExt": an object keyed by tag id, each value an object.
// Both are read-only objects over a table (see Interpreter::SetGlobalTable):
// the link's shared table when it has one, else one made from the map.
bool ExploreDeviceExt(Interpreter& vm, const ExtMap& ext, std::string* err = nullptr);
bool ExploreTagExt(Interpreter& vm, const ExtMap& ext, std::string* err = nullptr);
bool ExploreDeviceExt(Interpreter& vm, const LinkStruct& link, std::string* err = nullptr);
bool ExploreTagExt(Interpreter& vm, const LinkStruct& link, std::string* err = nullptr);
// "device2Tag": an object keyed by device code, each value an array of tag ids.
bool ExploreDevice2Tag(Interpreter& vm, const Device2TagsMap& map, std::string* err = nullptr);

}  // namespace right::outputs::mqttService::topics::js
