// The iSolarCloud input ("iSolarCloud"): each channel is one account of the
// iSolarCloud OpenAPI. Its task logs in, asks once per period for the
// real-time data of the channel's inverters (by serial number), maps the data
// points to tags and asks for the fault code of an inverter that reports a
// fault. All requests are HTTP/2 POSTs over TLS with JSON bodies.
//
// Also the value converters Uint64, Int and FmtStrFromInterface, which other
// inputs use on decoded JSON values.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "left/inputs/cloudChannel/cloudChannel.h"
#include "left/inputs/inputs.h"

namespace left::inputs::isolarcloud {

inline constexpr const char* kInputKey = "iSolarCloud";
// The service's public API gateway; "config"."ip" replaces it.
inline constexpr const char* kDefaultIP = "https://gateway.isolarcloud.com.hk/";

// A JSON number truncated toward zero; anything else (and a negative number)
// fails with "invalid value type".
using cloudChannel::Uint64;
// A JSON number truncated toward zero; anything else, or a number outside
// the 64-bit range, fails with "invalid value type".
Error Int(const nlohmann::json& v, int64_t& out);
// Text unchanged; a number in its shortest form, plain for decimal exponents
// -4..5 and in exponent notation otherwise (1500000 -> "1.5e+06"); null,
// booleans, objects and arrays give "".
std::string FmtStrFromInterface(const nlohmann::json& v);

// The account settings, from the channel's "advance" object (keys match
// without regard to letter case; a member of the wrong type fails).
struct ChannelAdvance {
  std::string SysCode;       // "sys_code": header "sys_code"
  std::string UserPassword;  // "user_password"
  std::string Appkey;        // "appkey"
  std::string UserAccount;   // "user_account"
  std::string XAccessKey;    // "x-access-key": header "x-access-key"
  // "tlsVerify": false accepts any certificate; "caFile" names a PEM file of
  // trusted authorities (else the system store).
  bool TLSVerify = true;
  std::string CAFile;
};
Error DecodeChannelAdvance(const nlohmann::json& j, ChannelAdvance& out);

// The answers of the API, decoded strictly: a member of another JSON type
// fails the decoding; other members are ignored.
struct LoginResult {
  std::string result_code;
  std::string login_state;  // result_data.login_state
  std::string token;        // result_data.token
  std::string result_msg;
};
struct RealResult {
  std::string result_code;
  // result_data.device_point_list[i].device_point (an object, or null)
  std::vector<nlohmann::json> device_points;
  nlohmann::json fail_ps_key_list;
  std::string result_msg;
};
struct AlarmResult {
  std::string req_serial_num;
  std::string result_code;
  std::vector<int64_t> fault_type_codes;  // result_data.pageList[i].fault_type_code
  int64_t rowCount = 0;
  std::string result_msg;
};
Error DecodeLoginResult(const std::string& text, LoginResult& out);
Error DecodeRealResult(const std::string& text, RealResult& out);
Error DecodeAlarmResult(const std::string& text, AlarmResult& out);

// slaveID -> (attributes1 -> tag id)
using cloudChannel::DeviceMap;

// One account; it hands over through its driver's hand-over.
class ISolarCloud : public IHandsOver {
 public:
  ChannelAdvance channelAdvance;
  std::string IP = kDefaultIP;  // base URL, ends in "/"
  std::vector<std::string> deviceAddrs;
  DeviceMap deviceAddr2tags;
  uint64_t Timeout = 1000;       // ms, the limit of one request
  uint64_t CommInterval = 1000;  // ms, the pause between data requests

  // Logs in, then polls until `stop` is requested.
  void RunHttp(std::stop_token stop);
  // Logs in, retrying after a pause; nullopt when stopped.
  std::optional<std::string> getToken(std::stop_token stop = {});
  // The first fault code of the inverter's alarm list (0 when empty),
  // retrying after a pause; nullopt when stopped.
  std::optional<int64_t> getAlarm(const std::string& token, const std::string& ps_key, std::stop_token stop = {});
  // One POST; the body of a 200 answer, or the error text.
  Error sendHttpContent(const std::string& body, const std::string& url, std::string& answer,
                        std::stop_token stop = {});
  // Handles a data answer; true when a new login is needed.
  bool parseRealBody(const std::string& token, const std::string& answer, std::stop_token stop = {});
  // Every tag of the given inverters as Error "0", in one batch.
  void errUpdate(const std::vector<std::string>& sns);

  // The pause before a failed login or alarm query is tried again.
  std::chrono::milliseconds RetryPause() const;
};

class ISolarCloudDriver : public IInputPlugin, public IInputWritePlugin {
 public:
  ISolarCloudDriver() = default;
  // Ends and joins the channel tasks.
  ~ISolarCloudDriver() override;
  ISolarCloudDriver(const ISolarCloudDriver&) = delete;
  ISolarCloudDriver& operator=(const ISolarCloudDriver&) = delete;

  Error Start(const std::string& task) override;
  // The channels poll for the life of the process: nothing to do.
  void Stop() override {}
  // Writes are accepted and dropped; no result is sent.
  void EnableWriteCallBack() override {}
  void Write(const std::vector<model::GoWriteItem>&) override {}

  // Appends the channels of a parsed task to cloudInstances.
  Error parseChannelConfig(const nlohmann::json& channels);

  std::vector<std::shared_ptr<ISolarCloud>> cloudInstances;

 private:
  std::vector<std::jthread> tasks_;
};

// Stores the creator under kInputKey.
void Register();

}  // namespace left::inputs::isolarcloud
