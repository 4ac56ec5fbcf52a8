// The IEC104 output's application side: devices with their points and value
// conversion, the per-connection cyclic and spontaneous transmission, the
// handlers of the master's requests, and the start and stop of the service.
//
// Every connection gets a context on its strand: the cyclic and spontaneous
// passes and the general interrogation sequences are timers there, so they
// end with the connection and no thread is started per connection, device or
// timer. Request handlers run on the worker pool (a command publishes on the
// write bus, which may wait).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "logger/logger.h"
#include "model/model.h"
#include "right/outputs/iec104service/asdu/asdu.h"
#include "right/outputs/iec104service/cs104/server.h"
#include "right/outputs/iec104service/infos/infos.h"
#include "utils/error.h"
#include "utils/sqldb/sqldb.h"

namespace right::outputs::iec104service::agent {

// The module logger "IEC104Agent".
const logger::Logger& Log();
// "CST", 8 hours east of UTC.
const asdu::TimeZone& CSTZone();

inline constexpr asdu::QualityDescriptor QDSInvalid = 0x80;

// One point's object from its tag's latest record (empty: not cached). A
// Good value that does not convert is sent as off/0 with IV set.
asdu::SinglePointInfo ConvertDI(std::uint32_t ioa, const std::optional<model::GoRecord>& rec, asdu::SysTime now);
asdu::MeasuredValueFloatInfo ConvertAI(std::uint32_t ioa, const std::optional<model::GoRecord>& rec,
                                       asdu::SysTime now);

// Last Good value text per tag id.
using ChangeMemory = std::unordered_map<std::string, std::string>;

class IEC104Device {
 public:
  explicit IEC104Device(infos::IEC104DeviceInfo info) : DeviceInfo(std::move(info)) {}

  // Reads and sorts the device's points.
  utils::Error BuildTask(const std::shared_ptr<utils::sqldb::DB>& db);
  // Sorts points by area (what BuildTask does with the rows read).
  void AddPoints(const std::vector<infos::IEC104PointInfo>& points);
  std::uint16_t CommAddr() const { return DeviceInfo.CommAddr; }

  // Interrogation: every DI point.
  std::vector<asdu::SinglePointInfo> GetDIPoints();
  // Spontaneous: the DI points whose value changed against `conn`, one
  // connection's copy of the memory.
  std::vector<asdu::SinglePointInfo> GetDIChanges(ChangeMemory& conn);
  std::vector<asdu::MeasuredValueFloatInfo> GetAIPoints();
  // Change detection of one record against `conn`; the device's own memory
  // keeps the last Good value any connection saw.
  bool valueChanged(const model::GoRecord& rec, ChangeMemory& conn);
  // The device's memory now (a new connection's starting copy).
  ChangeMemory MemorySnapshot() const;

  utils::Error WriteSingle(const asdu::SingleCommandInfo& cmd);
  utils::Error WriteFloatCmd(const asdu::SetpointCommandFloatInfo& cmd);

  infos::IEC104DeviceInfo DeviceInfo;
  std::vector<infos::IEC104PointInfo> DIPoints;
  std::vector<infos::IEC104PointInfo> AIPoints;
  std::map<asdu::InfoObjAddr, std::string> DOIoa2TagId;
  std::map<asdu::InfoObjAddr, std::string> AOIoa2TagId;

 private:
  mutable std::mutex mu_;
  ChangeMemory cacheSingleRecord_;
};

struct ConnCtx;

class IEC104Server : public cs104::ServerHandlerInterface {
 public:
  explicit IEC104Server(infos::IEC104LinkInfo info) : linkInfo(std::move(info)) {}
  ~IEC104Server() override;

  utils::Error BuilderDevices(const std::shared_ptr<utils::sqldb::DB>& db);
  // Opens the listening socket (its failure is returned) and serves on the
  // process's loop.
  utils::Error Start();
  void Stop();
  // The port listened on (the chosen one for port 0).
  std::uint16_t Port() const;
  // Connections with a transmission context now.
  std::size_t Connections();
  // The link configuration in force (after the fallback to the defaults).
  cs104::Config LinkConfig() const { return link_ ? link_->GetConfig() : cs104::Config{}; }

  void OnConnectionHandler(asdu::Connect& c);
  void OnLostHandler(asdu::Connect& c);

  std::error_code ASDUHandler(asdu::Connect& c, asdu::ASDU& a) override;
  std::error_code ClockSyncHandler(asdu::Connect& c, asdu::ASDU& a, asdu::SysTime t) override;
  std::error_code InterrogationHandler(asdu::Connect& c, asdu::ASDU& a, asdu::QualifierOfInterrogation q) override;
  // Counter interrogation, read, reset process and delay acquisition are not
  // served: each is refused with its mirror, cause 44 negative, as any other
  // type without a handler.
  std::error_code CounterInterrogationHandler(asdu::Connect& c, asdu::ASDU& a, asdu::QualifierCountCall) override {
    return Unserved(c, a);
  }
  std::error_code DelayAcquisitionHandler(asdu::Connect& c, asdu::ASDU& a, std::uint16_t) override {
    return Unserved(c, a);
  }
  std::error_code ReadHandler(asdu::Connect& c, asdu::ASDU& a, asdu::InfoObjAddr) override { return Unserved(c, a); }
  std::error_code ResetProcessHandler(asdu::Connect& c, asdu::ASDU& a, asdu::QualifierOfResetProcessCmd) override {
    return Unserved(c, a);
  }

  infos::IEC104LinkInfo linkInfo;
  std::vector<std::shared_ptr<IEC104Device>> deviceSlice;

 private:
  std::shared_ptr<IEC104Device> foundIECDevice(asdu::CommonAddr ca) const;
  std::shared_ptr<ConnCtx> Ctx(asdu::Connect& c);
  std::error_code Unserved(asdu::Connect& c, asdu::ASDU& a);
  std::error_code SingleCommand(asdu::Connect& c, asdu::ASDU& a);
  std::error_code SetpointCommand(asdu::Connect& c, asdu::ASDU& a);

  std::mutex mu_;
  std::unique_ptr<cs104::Server> link_;
  std::map<std::uint64_t, std::shared_ptr<ConnCtx>> session2Ctx_;  // by connection id
};

class Agent {
 public:
  utils::Error Start(const std::shared_ptr<utils::sqldb::DB>& db);
  std::shared_ptr<IEC104Server> server;
};

}  // namespace right::outputs::iec104service::agent
