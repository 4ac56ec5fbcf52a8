/*
 * Adapts the simple-output configuration to an OPC UA library. Start groups the point rows by
 * device, encodes them with the JSON configuration and hands the text to the library, after which
 * the stored configuration is dropped. Alarms are encoded one at a time into event text and passed
 * on, while batches of changed records go to the library unchanged.
 */
#include "right/outputs/opcua/opcua.h"

#include "utils/gojson.h"

namespace right::outputs::opcua {

std::vector<sets::OPCUATask> Task2OPCUATask(const sets::RowList& rows) {
  std::vector<sets::OPCUATask> out;
  for (const auto& row : rows) {
    auto it = row.find("deviceCode");
    if (it == row.end() || !it->second.is_string()) {
      // When the key is absent nothing is dumped and the warning shows an empty value; a code that
      // is not text shows its JSON form.
      Log().Warningf("opc ua point %v without a deviceCode text skipped", it == row.end() ? "" : it->second.dump());
      continue;
    }
    const auto& code = it->second.get_ref<const std::string&>();
    sets::OPCUATask* dev = nullptr;
    // A linear search keeps devices in the order of their first row.
    for (auto& d : out) {
      if (d.DeviceId == code) {
        dev = &d;
        break;
      }
    }
    if (!dev) {
      // Id and name both take the code; the description stays empty.
      out.push_back(sets::OPCUATask{code, code, "", {}});
      dev = &out.back();
    }
    dev->Tags.push_back(row);
  }
  return out;
}

std::string MarshalEvent(const model::AlarmHistory& a) {
  utils::JSONWriter w;
  w.BeginObject()
      .Key("alarmType")
      .String(a.AlarmType)
      .Key("content")
      .String(a.Content)
      .Key("currentStatus")
      .String(a.CurrentStatus)
      .Key("currentValue")
      .String(a.CurrentValue)
      .Key("eventName")
      .String(a.EventName)
      .Key("ocuurTime")
      .String(a.OcuurTime)
      .Key("tagId")
      .String(a.TagId)
      .EndObject();
  return w.Take();
}

Error OpcUa::Start(std::stop_token) {
  sets::OPCUASet set{simple_.Set.Config, Task2OPCUATask(simple_.Set.Task)};
  std::string task, err;
  if (!sets::MarshalOPCUASet(set, task, &err)) {
    Log().Error("opc ua json is wrong");
    return err;
  }
  Error e = dll_.DriverStart(task);
  // Cleared whatever the library answered, but not when encoding failed, since that path returns
  // above.
  simple_.Set = sets::SimpleOutputSet{};
  return e;
}

void OpcUa::NotifyAlarm(const model::AlarmHistory& alarm) { dll_.DriverEvent(MarshalEvent(alarm)); }

void Register() {
  Add("OPCUA", [] { return std::make_shared<OpcUa>(); });
}

}  // namespace right::outputs::opcua
