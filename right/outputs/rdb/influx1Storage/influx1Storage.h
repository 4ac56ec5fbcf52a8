// The storage kind "influx1.x": each batch of records is one HTTP write of
// line protocol to "/write" of an InfluxDB 1.x server (precision seconds, the
// point time the time of the write), with Basic authentication when a user
// name is set. 204 is success; any other answer fails the batch with the
// server's message and takes the storage offline until the watchdog makes a
// new client (at most 5 s later).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "right/outputs/rdb/influxdb/influxdb.h"
#include "right/outputs/rdb/rdb.h"

namespace right::outputs::rdb::influx1Storage {

// The commit lock of all "influx1.x" storages.
rdb::CommitLock& CommitLock();

class Influx1Manager : public Storage {
 public:
  Influx1Manager();
  ~Influx1Manager() override;

  Error Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db, const infos::StorageConfig& cfg) override;
  Error commitRecords(const model::Records& batch) override;
  // Creates the client; sets the storage online.
  bool connect();
  void checkStatus();
  // The server address the client writes to ("http://ip:port").
  std::string Address();

 protected:
  bool Connect() override { return connect(); }
  void CheckConnection() override { checkStatus(); }
  std::string MaskedConnection() const override;

 private:
  struct Client {
    std::string writeUrl;  // with the database and the precision
    std::string address;
  };
  std::string Mask(const std::string& text) const;

  influxdb::ConnectInfo connectInfo_;
  influxdb::DataStruct dataInfo_;
  SkippedTags skipped_;  // tag ids whose records cannot be points
  std::mutex client_mu_;  // the client, replaced by the watchdog
  std::optional<Client> db_;
};

// Enters "influx1.x" in the storage registry.
void Register();

}  // namespace right::outputs::rdb::influx1Storage
