// The "OPCUA" output: an output library (an OPC UA server) given the point
// table grouped by device, fed with changed records and alarms.
#pragma once

#include <string>

#include "right/outputs/dll_output.h"
#include "right/sets/sets.h"

namespace right::outputs::opcua {

class OpcUa : public IOutputPlugin,
              public ISimplePlugin,
              public IDllOutputPlugin,
              public ICOVUpdatePlugin,
              public IOutputAlarmPlugin {
 public:
  void SetConfigure(const std::string& config, sets::RowList tags) override { simple_.SetConfigure(config, tags); }
  Error Start(std::stop_token ctx) override;
  void UpdateCOV(const std::string& records) override { dll_.DriverUpdate(records); }
  void NotifyAlarm(const model::AlarmHistory& alarm) override;
  Error LoadDllDriver() override { return dll_.LoadDllDriver(); }
  void SetDllName(const std::string& name) override { dll_.SetDllName(name); }
  void Stop() override { dll_.DriverStop(); }

  DllBaseOutput& Dll() { return dll_; }
  const sets::SimpleOutputSet& Set() const { return simple_.Set; }

 private:
  DllBaseOutput dll_;
  SimpleOutput simple_;  // only its configuration is used
};

// Groups point rows by their "deviceCode", devices in the order of their first
// row; a row without a text "deviceCode" is skipped with a warning.
std::vector<sets::OPCUATask> Task2OPCUATask(const sets::RowList& rows);

// The event text of an alarm: "alarmType", "content", "currentStatus",
// "currentValue", "eventName", "ocuurTime", "tagId", in this order.
std::string MarshalEvent(const model::AlarmHistory& alarm);

// Enters "OPCUA" in the output registry.
void Register();

}  // namespace right::outputs::opcua
