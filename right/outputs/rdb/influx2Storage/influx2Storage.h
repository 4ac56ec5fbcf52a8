// The storage kind "influx2.x": the points of one storing run are written to
// "/api/v2/write" of an InfluxDB 2.x server in one request (or in chunks of
// 5000 points), synchronously, with the API token; the run returns the first
// failure and nothing is retried. The storage goes online at its first
// successful readiness check ("/ready" answering 200) and stays online.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "right/outputs/rdb/influxdb/influxdb.h"
#include "right/outputs/rdb/rdb.h"

namespace right::outputs::rdb::influx2Storage {

// The commit lock of all "influx2.x" storages.
rdb::CommitLock& CommitLock();

// Points per write request.
inline constexpr size_t kChunk = 5000;

class Influx2Manager : public Storage {
 public:
  Influx2Manager();
  ~Influx2Manager() override;

  Error Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db, const infos::StorageConfig& cfg) override;
  Error commitRecords(const model::Records& batch) override;
  // Asks the server whether it is ready; online when it is.
  bool connect();
  void checkStatus();

 protected:
  bool Connect() override { return connect(); }
  void CheckConnection() override { checkStatus(); }
  std::string MaskedConnection() const override;

 private:
  std::string Mask(const std::string& text) const;
  Error Write(const std::string& url, std::string body);

  influxdb::ConnectInfo connectInfo_;
  influxdb::DataStruct dataInfo_;
  SkippedTags skipped_;  // tag ids whose records cannot be points
  std::mutex client_mu_;          // the client, replaced by the watchdog
  std::optional<std::string> db_;  // the write URL of a ready server
};

// Enters "influx2.x" in the storage registry.
void Register();

}  // namespace right::outputs::rdb::influx2Storage
