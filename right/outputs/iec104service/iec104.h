// The output "IEC104": the gateway as an IEC 60870-5-104 controlled station.
// Everything is read from the configuration database inside Start; the
// service stops when the start context does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "right/outputs/iec104service/agent/agent.h"
#include "right/outputs/outputs.h"

namespace right::outputs::iec104service {

class IEC104 : public IOutputPlugin, public IComplexPlugin {
 public:
  ~IEC104() override;
  Error SetConfigure(std::shared_ptr<utils::sqldb::DB> db) override {
    db_ = std::move(db);
    return std::nullopt;
  }
  // Reads the tables, builds the devices and opens the port; an error when
  // any of these fails (nothing listens then).
  Error Start(std::stop_token ctx) override;
  // The running service (null before a successful Start).
  std::shared_ptr<agent::IEC104Server> Server() const { return agent_.server; }

 private:
  std::shared_ptr<utils::sqldb::DB> db_;
  agent::Agent agent_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Enters "IEC104" in the output registry.
void Register();

}  // namespace right::outputs::iec104service
