// The tag-write notifier, the alarm handler under "tagWrite": when a related
// alarm is raised it writes the group's "trigger" values to their tags, when
// it recovers the "clear" values, as one write request on WriteEventBus.
#pragma once

#include <string>
#include <vector>

#include "left/alarmhandlers/lifecycle.h"

namespace left::alarmhandlers::tagWrite {

struct WriteValue {
  std::string Id;
  std::string Val;
};

struct tagWriteParam {
  std::vector<WriteValue> Trigger;
  std::vector<WriteValue> Clear;
};

// The record of a configuration ({"trigger": [{"id","val"}...], "clear": [...]}).
utils::Error DecodeTagWriteParam(const nlohmann::json& doc, tagWriteParam& out);

class TagWriteAgent final : public AlarmHandler<tagWriteParam> {
 public:
  TagWriteAgent();
  ~TagWriteAgent() override { EndTasks(); }

  // The write request for one alarm ("AlarmTrigger": Trigger, "AlarmRecover":
  // Clear); false for any other type.
  static bool WriteItems(const tagWriteParam& conf, const model::AlarmHistory& alarm, model::WriteItemList& out);

 protected:
  Error Decode(const nlohmann::json& doc, tagWriteParam& out) override { return DecodeTagWriteParam(doc, out); }
  void HandleAlarm(const tagWriteParam& conf, const model::AlarmHistory& alarm) override;
};

// Adds the notifier under "tagWrite".
void Register();

}  // namespace left::alarmhandlers::tagWrite
