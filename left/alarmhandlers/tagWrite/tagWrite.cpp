/*
 * Decodes a group's "trigger" and "clear" lists of id/value pairs, then turns each related alarm
 * into a write request on the event bus. WriteItems picks the list by alarm type: "AlarmTrigger"
 * takes Trigger, "AlarmRecover" takes Clear, and any other type yields nothing. HandleAlarm
 * publishes the chosen list even when it is empty.
 */
#include "left/alarmhandlers/tagWrite/tagWrite.h"

#include "eventbus/eventbus.h"
#include "left/alarmhandlers/decode.h"

namespace left::alarmhandlers::tagWrite {
namespace {

const logger::Logger& PackageLog() {
  static const logger::Logger* log = new logger::Logger("TagWrite");
  return *log;
}

// A missing or null key succeeds and leaves `out` unchanged. Items are appended, not replaced. A
// null element adds an empty pair, and a non-object element or a non-text "id" or "val" fails the
// whole decode.
Error DecodeList(const nlohmann::json& doc, const char* key, std::vector<WriteValue>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) {
    return std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key + " of type array";
  }
  for (const auto& e : *it) {
    WriteValue v;
    if (!e.is_null()) {
      if (!e.is_object()) return decode::NotObject(e, "a write value");
      if (auto err = decode::Text(e, "id", v.Id)) return err;
      if (auto err = decode::Text(e, "val", v.Val)) return err;
    }
    out.push_back(std::move(v));
  }
  return std::nullopt;
}

}  // namespace

utils::Error DecodeTagWriteParam(const nlohmann::json& doc, tagWriteParam& out) {
  if (!doc.is_object()) return decode::NotObject(doc, "tagWriteParam");
  if (auto err = DecodeList(doc, "trigger", out.Trigger)) return err;
  return DecodeList(doc, "clear", out.Clear);
}

TagWriteAgent::TagWriteAgent() : AlarmHandler(PackageLog()) {}

// `out` is cleared only once a list has been chosen, so an unknown type leaves it as it was.
bool TagWriteAgent::WriteItems(const tagWriteParam& conf, const model::AlarmHistory& alarm,
                               model::WriteItemList& out) {
  const std::vector<WriteValue>* list = nullptr;
  if (alarm.AlarmType == "AlarmTrigger") {
    list = &conf.Trigger;
  } else if (alarm.AlarmType == "AlarmRecover") {
    list = &conf.Clear;
  } else {
    return false;
  }
  out.clear();
  for (const auto& v : *list) out.push_back({v.Id, v.Val});
  return true;
}

void TagWriteAgent::HandleAlarm(const tagWriteParam& conf, const model::AlarmHistory& alarm) {
  model::WriteItemList items;
  if (!WriteItems(conf, alarm, items)) return;
  eventbus::PublishWrite(std::move(items));  // an empty list too
}

void Register() {
  alarmhandlers::Add("tagWrite", [] { return std::make_shared<TagWriteAgent>(); });
}

}  // namespace left::alarmhandlers::tagWrite
