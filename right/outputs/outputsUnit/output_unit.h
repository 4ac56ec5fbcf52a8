// The holder of the configured outputs: creates each output of a
// `right_protocol` row by its name, loads the output libraries, starts the
// outputs and feeds them changed records, collected records and alarms from
// the buses.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "eventbus/eventbus.h"
#include "right/outputs/outputs.h"

namespace right::outputs::outputsUnit {

class OutputUnit {
 public:
  OutputUnit() = default;
  ~OutputUnit();
  OutputUnit(const OutputUnit&) = delete;
  OutputUnit& operator=(const OutputUnit&) = delete;

  // A row of kind 1: JSON configuration text and the rows of its point table.
  void SetSimpleOutputConfigure(const std::string& name, const std::string& channel, sets::RowList tags,
                                const std::string& dll_name);
  // A row of kind 0: the output reads its own tables.
  void SetComplexOutputConfigure(const std::string& name, std::shared_ptr<utils::sqldb::DB> db,
                                 const std::string& dll_name);
  // A row of kind 2: the protocol's channel tree.
  void SetMultiOutputConfigure(const std::string& name, std::vector<rightdb::StructChannel> channels,
                               const std::string& dll_name);
  // Loads the output libraries; an output whose library does not load is dropped.
  void DriverLaunch();
  int RunningProcessors() const;
  // Starts the outputs and subscribes the fan-outs; everything ends when
  // `ctx` is stopped (on the thread that stops it), library-backed outputs
  // then being stopped after the last feed.
  void Start(std::stop_token ctx);

  // The names of the configured (later running) outputs, sorted.
  std::vector<std::string> RunningNames() const;
  // The fan-outs still subscribed.
  int ActiveFanOuts() const;

 private:
  template <class P>
  struct Entry {
    std::string name;
    std::shared_ptr<P> plugin;
  };

  void Configure(const std::string& name, const std::string& dll_name, bool name_empty_dll,
                 const std::function<void(const PluginPtr&)>& configure, const std::function<PluginPtr()>& fallback);
  static void updateReadRecords(const std::vector<Entry<IReadUpdatePlugin>>& list, const model::RecordsPtr& batch);
  static void updateCovRecords(const std::vector<Entry<ICOVUpdatePlugin>>& list, const model::RecordsPtr& batch);
  static void recvAlarm(const std::vector<Entry<IOutputAlarmPlugin>>& list, const model::AlarmHistory& alarm);
  void stop();

  mutable std::mutex mu_;
  std::map<std::string, PluginPtr> runningPlugins;
  std::vector<Entry<ICOVUpdatePlugin>> covPlugins;
  std::vector<Entry<IReadUpdatePlugin>> readPlugins;
  std::vector<Entry<IOutputAlarmPlugin>> recvAlarmPlugins;

  int active_fanouts_ = 0;

  eventbus::Subscription read_sub_, cov_sub_, alarm_sub_;
  // The start context, forwarded to a stop source of the unit so that the
  // unit can also stop when it goes away.
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
};

}  // namespace right::outputs::outputsUnit
