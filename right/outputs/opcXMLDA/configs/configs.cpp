/*
 * Turns the JSON text stored for the OPC XML-DA service into an OPCDAXMLConf, starting from the
 * struct's defaults and overwriting only the keys that are present with the right JSON type.
 * GetServiceConfig runs the query, applies each row's text over the same struct through ParseConf,
 * and returns the struct together with the query or scan error, if any.
 */
#include "right/outputs/opcXMLDA/configs/configs.h"

#include <nlohmann/json.hpp>

#include "logger/logger.h"

namespace right::outputs::opcXMLDA::configs {

namespace {
const logger::Logger& Log() {
  static const logger::Logger& log = *new logger::Logger("OPCXMLDAServer-Configs");  // never destroyed: tasks may log at exit
  return log;
}

// Copies `key` only when it holds a JSON integer; a missing key, a string such as "8" or a
// fraction such as 1.5 leaves out unchanged.
template <class T>
void Take(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_number_integer()) out = it->get<T>();
}
}  // namespace

bool ParseConf(const std::string& text, OPCDAXMLConf& conf, std::string* err) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
  if (!j.is_object()) {
    if (err) *err = "not a JSON object";
    return false;
  }
  // A port outside 0 to 65535 is ignored, so {"port":70000} keeps the previous value.
  if (auto it = j.find("port"); it != j.end() && it->is_number_integer()) {
    auto p = it->get<int64_t>();
    if (p >= 0 && p <= 65535) conf.Port = static_cast<int>(p);
  }
  // A present array replaces the whole list, so [] clears it; entries that are not strings are
  // dropped.
  if (auto it = j.find("allowedOrigins"); it != j.end() && it->is_array()) {
    conf.AllowedOrigins.clear();
    for (const auto& o : *it)
      if (o.is_string()) conf.AllowedOrigins.push_back(o.get<std::string>());
  }
  Take(j, "maxRequestBytes", conf.MaxRequestBytes);
  Take(j, "maxMessageBytes", conf.MaxMessageBytes);
  Take(j, "subscriptionExpiry", conf.SubscriptionExpiry);
  Take(j, "readTimeoutMs", conf.ReadTimeoutMs);
  Take(j, "idleTimeoutMs", conf.IdleTimeoutMs);
  Take(j, "wsQueue", conf.WsQueue);
  Take(j, "wsQueueBytes", conf.WsQueueBytes);
  Take(j, "wsMaxClients", conf.WsMaxClients);
  Take(j, "maxConnections", conf.MaxConnections);
  Take(j, "maxSubscriptionItems", conf.MaxSubscriptionItems);
  // Returns true even when every key was ignored; only unparsable text or a non-object fails.
  return true;
}

std::pair<OPCDAXMLConf, utils::Error> GetServiceConfig(utils::sqldb::DB& db) {
  OPCDAXMLConf conf;
  utils::sqldb::Rows rows;
  std::string err;
  if (!db.Query("SELECT conf FROM right_protocol where name='OPCDAXML'", rows, &err)) {
    Log().Errorf("query table right_protocol occur error:%v", err);
    return {conf, err};
  }
  while (rows.Next()) {
    std::optional<std::string> text;
    if (!rows.NullableText(0, text, &err)) {
      Log().Errorf("scan table right_protocol occur error:%v", err);
      return {conf, err};
    }
    // A NULL column ends the scan with port 8085 and no error, keeping whatever earlier rows
    // applied.
    if (!text) {
      Log().Error("can not select OPCXMLDA conf, use default conf");
      conf.Port = 8085;
      return {conf, std::nullopt};
    }
    std::string perr;
    // A bad text is only logged: conf keeps the values applied so far and the loop goes on, so
    // later rows override earlier ones key by key.
    if (!ParseConf(*text, conf, &perr)) Log().Errorf("OPCDAXML config: %s is not validate %s", *text, perr);
  }
  if (!rows.Err().empty()) {
    Log().Errorf("scan table right_protocol occur error:%v", rows.Err());
    return {conf, rows.Err()};
  }
  return {conf, std::nullopt};
}

}  // namespace right::outputs::opcXMLDA::configs
