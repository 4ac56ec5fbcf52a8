// The SMS notifier, the alarm handler under "sms": one batch of template text
// messages per related alarm through the cloud SMS service's SendBatchSms
// operation, a signed RPC request (signature version 1.0, HMAC-SHA1).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "left/alarmhandlers/lifecycle.h"

namespace left::alarmhandlers::sms {

inline constexpr const char* kDefaultTemplateCode = "SMS_468985481";
inline constexpr const char* kDefaultSignName = "边缘网关";
// The service's own defaults; a group's "accessKeyId", "accessKeySecret" and
// "endpoint" replace them.
inline constexpr const char* kDefaultAccessKeyId = "Qm7Rw2Zk9Pb4Xv6Ns3Lh8Dcy";
inline constexpr const char* kDefaultAccessKeySecret = "Hf3Kp8Wm2Qz6Rt9Vb1Nx5Jd7Lc4Gs0";
inline constexpr const char* kDefaultEndpoint = "https://dysmsapi.aliyuncs.com/";

struct smsParam {
  std::vector<std::string> Tel;
  std::string SignName;
  std::string TemplateCode;
  // Settings beside the record.
  std::string AccessKeyId = kDefaultAccessKeyId;
  std::string AccessKeySecret = kDefaultAccessKeySecret;
  std::string Endpoint = kDefaultEndpoint;
  bool TlsVerify = true;
};

struct TemplateParam {
  std::string EventName, AlarmType, AlarmPoint, Status, Value, Time, DeviceDesc, TagDesc, Content;
};

struct Message {
  std::vector<std::string> PhoneNumbers;
  std::vector<std::string> SignName;
  std::string TemplateCode;
  std::vector<sms::TemplateParam> TemplateParam;
};

utils::Error DecodeSmsParam(const nlohmann::json& doc, smsParam& out);

// The alarm type text of an SMS.
std::string AlarmTypeText(const model::AlarmHistory& a);
// The template parameters' JSON object, members in field order.
nlohmann::ordered_json TemplateParamJSON(const TemplateParam& p);
// The message's JSON text, as logged.
std::string MessageJSON(const Message& m);

// RFC 3986 percent-encoding: unreserved characters kept, space as %20.
std::string PercentEncode(std::string_view s);
// The signature (base64 of HMAC-SHA1 keyed with secret + "&") of `params`
// sent with `method`.
std::string SignRPC(const std::string& method, const std::map<std::string, std::string>& params,
                    const std::string& secret);

// One batch send; the error's text on failure.
utils::Error sendSms(const Message& m, const smsParam& conf);

class SmsAgent final : public AlarmHandler<smsParam> {
 public:
  SmsAgent();
  ~SmsAgent() override { EndTasks(); }

  // Sends one alarm (the sender task's work).
  void Send(const smsParam& conf, const model::AlarmHistory& alarm);
  // The message for one alarm, with the group's description maps.
  Message BuildMessage(const smsParam& conf, const model::AlarmHistory& alarm) const;

 protected:
  Error Decode(const nlohmann::json& doc, smsParam& out) override { return DecodeSmsParam(doc, out); }
  Error Check(smsParam& conf) override;
  void HandleAlarm(const smsParam& conf, const model::AlarmHistory& alarm) override;
};

// Adds the notifier under "sms".
void Register();

}  // namespace left::alarmhandlers::sms
