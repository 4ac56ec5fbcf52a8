// The OPC XML-DA server's settings: the JSON text in column `conf` of the
// 'OPCDAXML' row of right_protocol.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.h"
#include "utils/sqldb/sqldb.h"

namespace right::outputs::opcXMLDA::configs {

struct OPCDAXMLConf {
  int Port = 0;                             // "port"; 0 takes any free port
  std::vector<std::string> AllowedOrigins;  // "allowedOrigins": WebSocket origins accepted besides the own host
  int64_t MaxRequestBytes = 1 << 20;        // "maxRequestBytes": larger request bodies get 413
  int64_t MaxMessageBytes = 1 << 20;        // "maxMessageBytes": larger WebSocket messages close the client
  int64_t SubscriptionExpiry = 3600;        // "subscriptionExpiry": seconds a handle lives unnamed; <= 0 never
  int64_t ReadTimeoutMs = 10000;            // "readTimeoutMs": reading a request's header and body
  int64_t IdleTimeoutMs = 60000;            // "idleTimeoutMs": a keep-alive connection without a request
  int64_t WsQueue = 256;                    // "wsQueue": messages waiting for one WebSocket client
  int64_t WsQueueBytes = 4 << 20;           // "wsQueueBytes": bytes waiting for one WebSocket client
  int64_t WsMaxClients = 16;                // "wsMaxClients": WebSocket clients at once; more get 503
  int64_t MaxConnections = 256;             // "maxConnections": connections at once; more are closed at once
  int64_t MaxSubscriptionItems = 100000;    // "maxSubscriptionItems": entries all live subscriptions hold
};

// Reads the configuration; the error of the query or scan (port 0 then).
std::pair<OPCDAXMLConf, utils::Error> GetServiceConfig(utils::sqldb::DB& db);
// Applies the keys of one JSON text; false with `err` for a text that is not
// a JSON object.
bool ParseConf(const std::string& text, OPCDAXMLConf& conf, std::string* err);

}  // namespace right::outputs::opcXMLDA::configs
