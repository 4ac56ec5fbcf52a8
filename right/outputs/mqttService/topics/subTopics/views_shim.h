// Temporary stand-ins of the link views until the template runner's own land.
#pragma once

#include "right/outputs/mqttService/mqtt_service.h"
#include "right/outputs/mqttService/topics/js/js.h"

namespace right::outputs::mqttService::topics::js {

// Gives the template a "base" object with the client id, IP, port and user name. It returns
// SetView's result and passes its error through err.
inline bool ExploreBase(Interpreter& vm, const BaseStruct& b, std::string* err = nullptr) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["clientid"] = b.Clientid;
  o["ip"] = b.IP;
  o["port"] = b.Port;
  o["username"] = b.Username;
  return SetView(vm, "base", o, {}, err);
}
inline bool ExploreDeviceExt(Interpreter& vm, const ExtMap& ext, std::string* err = nullptr) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // Each value goes through dump and parse to become an ordered_json copy.
  for (const auto& [k, v] : ext) o[k] = nlohmann::ordered_json::parse(v.dump());
  return SetView(vm, "deviceExt", o, {}, err);
}
inline bool ExploreTagExt(Interpreter& vm, const ExtMap& ext, std::string* err = nullptr) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [k, v] : ext) o[k] = nlohmann::ordered_json::parse(v.dump());
  return SetView(vm, "tagExt", o, {}, err);
}
inline bool ExploreDevice2Tag(Interpreter& vm, const Device2TagsMap& map, std::string* err = nullptr) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // Each tag list is assigned as it is, keyed by device, into the "device2Tag" view.
  for (const auto& [k, v] : map) o[k] = v;
  return SetView(vm, "device2Tag", o, {}, err);
}

}  // namespace right::outputs::mqttService::topics::js
