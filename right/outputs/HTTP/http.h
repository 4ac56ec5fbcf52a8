// The "HTTP" output: uploads cached tag values to HTTP endpoints, one
// uploader per configured channel (see manager/manager.h).
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "right/outputs/HTTP/manager/manager.h"
#include "right/outputs/outputs.h"

namespace right::outputs::HTTP {

class HTTP : public IOutputPlugin, public IMultiPlugin {
 public:
  explicit HTTP(manager::Env env = {}) : env_(std::move(env)) {}
  ~HTTP() override;

  void SetConfigure(std::vector<rightdb::StructChannel> channels) override { task = std::move(channels); }
  // Starts one uploader per channel; they end when `ctx` is stopped.
  Error Start(std::stop_token ctx) override;
  void Stop() {}

  const std::vector<rightdb::StructChannel>& Task() const { return task; }
  const std::vector<manager::ManagerPtr>& Managers() const { return managers_; }

 private:
  std::vector<rightdb::StructChannel> task;
  manager::Env env_;
  std::vector<manager::ManagerPtr> managers_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Enters "HTTP" in the output registry.
void Register();

}  // namespace right::outputs::HTTP
