// The holder of the configured outputs: creates each output of a
// `right_protocol` row by its name, loads the output libraries, starts the
// outputs and feeds them changed records, collected records and alarms from
// the buses.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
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
  // Starts the outputs and the fan-out tasks; everything ends when `ctx` is
  // stopped, library-backed outputs then being stopped after the last feed.
  void Start(std::stop_token ctx);

  // The names of the configured (later running) outputs, sorted.
  std::vector<std::string> RunningNames() const;
  // The fan-out tasks still running.
  int ActiveFanOuts() const;

 private:
  template <class P>
  struct Entry {
    std::string name;
    std::shared_ptr<P> plugin;
  };

  void Configure(const std::string& name, const std::string& dll_name, bool name_empty_dll,
                 const std::function<void(const PluginPtr&)>& configure, const std::function<PluginPtr()>& fallback);
  void updateReadRecords(std::stop_token st, std::vector<Entry<IReadUpdatePlugin>> list,
                         std::shared_ptr<eventbus::CollectDataChannel> ch);
  void updateCovRecords(std::stop_token st, std::vector<Entry<ICOVUpdatePlugin>> list,
                        std::shared_ptr<eventbus::COVDataChannel> ch);
  void recvAlarm(std::stop_token st, std::vector<Entry<IOutputAlarmPlugin>> list,
                 std::shared_ptr<eventbus::AlarmChannel> ch);
  void stop(std::stop_token st);
  void FanOutEnded();

  mutable std::mutex mu_;
  std::map<std::string, PluginPtr> runningPlugins;
  std::vector<Entry<ICOVUpdatePlugin>> covPlugins;
  std::vector<Entry<IReadUpdatePlugin>> readPlugins;
  std::vector<Entry<IOutputAlarmPlugin>> recvAlarmPlugins;

  std::condition_variable_any cv_;
  int active_fanouts_ = 0;

  // The start context, forwarded to a stop source of the unit so that the
  // unit can also end its tasks when it goes away.
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
  std::vector<std::jthread> tasks_;
};

}  // namespace right::outputs::outputsUnit
