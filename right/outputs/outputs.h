// The output plug-in contracts and the output registry. Every northbound
// service is an output plug-in: it answers IOutputPlugin and whichever of the
// optional contracts it needs; the output unit tests for each at run time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "model/model.h"
#include "right/rightdb/rightdb.h"
#include "right/sets/sets.h"
#include "utils/error.h"
#include "utils/sqldb/sqldb.h"

namespace right::outputs {

// An operation's failure text; no value when it succeeded.
using utils::Error;

// The module logger "outputs", shared by the unit and the output side's start-up.
const logger::Logger& Log();

class IOutputPlugin {
 public:
  virtual ~IOutputPlugin() = default;
  // Starts the service's tasks; they end when `ctx` is stopped.
  virtual Error Start(std::stop_token ctx) = 0;
};

// Reads its own tables when it starts.
class IComplexPlugin {
 public:
  virtual ~IComplexPlugin() = default;
  virtual Error SetConfigure(std::shared_ptr<utils::sqldb::DB> db) = 0;
};

// Configured with the row's JSON configuration and the rows of its point table.
class ISimplePlugin {
 public:
  virtual ~ISimplePlugin() = default;
  virtual void SetConfigure(const std::string& config, sets::RowList tags) = 0;
};

// Configured with the protocol's channel tree.
class IMultiPlugin {
 public:
  virtual ~IMultiPlugin() = default;
  virtual void SetConfigure(std::vector<rightdb::StructChannel> channels) = 0;
};

// Backed by an output library.
class IDllOutputPlugin {
 public:
  virtual ~IDllOutputPlugin() = default;
  virtual Error LoadDllDriver() = 0;
  virtual void SetDllName(const std::string& name) = 0;
  virtual void Stop() = 0;
};

// Fed with every batch of changed records, as one JSON array (quality as text).
class ICOVUpdatePlugin {
 public:
  virtual ~ICOVUpdatePlugin() = default;
  virtual void UpdateCOV(const std::string& records) = 0;
};

// Fed with every batch of collected records.
class IReadUpdatePlugin {
 public:
  virtual ~IReadUpdatePlugin() = default;
  virtual void UpdateReadRecords(const std::string& records) = 0;
};

// Fed with alarms.
class IOutputAlarmPlugin {
 public:
  virtual ~IOutputAlarmPlugin() = default;
  virtual void NotifyAlarm(const model::AlarmHistory& alarm) = 0;
};

using PluginPtr = std::shared_ptr<IOutputPlugin>;
using Creator = std::function<PluginPtr()>;

// The output registry. A second Add under a key replaces the first.
void Add(const std::string& key, Creator creator);
// The creator under `key`; empty when none.
Creator Find(const std::string& key);
bool Registered(const std::string& key);
std::vector<std::string> Keys();
// For tests: removes a key.
void Remove(const std::string& key);

}  // namespace right::outputs
