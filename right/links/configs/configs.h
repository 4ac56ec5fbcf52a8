// The bridges of table `right_dtu`: one `DtuConf` per enabled row, decoded
// from its `advance` JSON text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/sqldb/sqldb.h"

namespace right::links::configs {

struct DtuConf {
  std::string RemoteIp;           // "remoteIp": host of the remote server (client1)
  int64_t RemotePort = 0;         // "remotePort"
  std::string LocalIp;            // "localIp": host of the local server (client2)
  int64_t LocalPort = 0;          // "localPort"
  bool Heartbeat = false;         // "heartbeat": whether the register message is sent
  int64_t HeartbeatInterval = 0;  // "heartbeatInterval": seconds; 0 = once per bridge run
  std::string RegisterMsg;        // "registerMsg": sent as it stands
};

// Decodes one `advance` text; keys absent keep their zero value, unknown keys
// are ignored, a value of the wrong type is an error ("json: cannot unmarshal
// ..."). Nothing in `out` is used when it fails.
bool DecodeDtuConf(const std::string& text, DtuConf& out, std::string* err);

// Reads every row with `used` = 1 in the order the database returns them.
// On an error the list holds the rows decoded before it where a row could
// not be read, and nothing for a NULL or undecodable `advance`.
std::vector<DtuConf> GetConfig(const std::shared_ptr<utils::sqldb::DB>& db, std::optional<std::string>* err);

}  // namespace right::links::configs
