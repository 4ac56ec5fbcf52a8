// The storage kind "pelloq": tag values into a time-series store that speaks
// the Redis protocol, one "TSADD <device> <ms> <tag> <value> ..." command per
// device and batch, all with one millisecond timestamp. The reply 1 is
// success; anything else fails the batch (the rest is not sent) and takes the
// storage offline until the watchdog reconnects (at most 5 s later).
//
// The server URL (`connection`): redis://[user:password@]host[:port][/db];
// AUTH and SELECT are sent as it says. "rediss://" needs TLS, which the
// Redis client library here lacks: it is refused with a clear error.
// Settings a row may give in `connectionJson` (optional): "connectTimeout"
// (5) and "commandTimeout" (30) in seconds.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "right/outputs/rdb/rdb.h"

struct redisContext;

namespace right::outputs::rdb::pelloqStorage {

// The commit lock of all "pelloq" storages.
rdb::CommitLock& CommitLock();

// A server URL taken apart.
struct RedisURL {
  std::string host = "localhost";
  int port = 6379;
  std::string user;
  std::string password;
  int db = 0;
};
Error ParseRedisURL(const std::string& url, RedisURL& out);

// The selection "ALL": every input tag but those of the devices "user" and
// "system". A failure: the error on standard output and no ids.
std::vector<std::string> GetStoragePoint(utils::sqldb::DB& db);

class PelloqManager : public Storage {
 public:
  PelloqManager();
  ~PelloqManager() override;

  Error Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db, const infos::StorageConfig& cfg) override;
  Error commitRecords(const model::Records& batch) override;
  bool connect();
  void checkStatus();

 protected:
  bool Connect() override { return connect(); }
  void CheckConnection() override { checkStatus(); }
  std::string MaskedConnection() const override;
  std::vector<std::string> ReadPoints(utils::sqldb::DB& db) override;

 private:
  struct CtxFree {
    void operator()(redisContext* c) const;
  };
  using Conn = std::unique_ptr<redisContext, CtxFree>;

  std::string Mask(const std::string& text) const;
  Error Dial(Conn& out);
  // Sends one command ("TSADD" and its arguments); a failure takes the
  // storage offline.
  Error tsadd(const std::vector<const char*>& argv, const std::vector<size_t>& lens);

  std::vector<std::string> secrets_;
  double connectTimeout_ = 5;
  double commandTimeout_ = 30;
  std::mutex conn_mu_;  // the connection: one command at a time, replaced by the watchdog
  Conn conn_;
};

// Enters "pelloq" in the storage registry.
void Register();

}  // namespace right::outputs::rdb::pelloqStorage
