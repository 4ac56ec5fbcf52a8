/*
 * Sends alarm SMS through an HTTP RPC API signed with HMAC-SHA1. DecodeSmsParam fills the settings
 * from JSON and Check supplies the default sign name and template. For each alarm, Send builds a
 * Message holding one sign name and one template parameter set per phone number, then logs it.
 * sendSms then serialises the lists as JSON, signs the sorted query, posts it and checks the JSON
 * answer, and Send logs any failure.
 */
#include "left/alarmhandlers/sms/sms.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <ctime>

#include "left/alarmhandlers/decode.h"
#include "logger/logger.h"
#include "utils/httpclient/httpclient.h"
#include "utils/jsonparse/jsonparse.h"

namespace left::alarmhandlers::sms {
namespace {

const logger::Logger& PackageLog() {
  static const logger::Logger* log = new logger::Logger("SMS");
  return *log;
}

// EVP_EncodeBlock writes 4 characters per 3 input bytes, plus a terminating NUL. A 20-byte SHA-1
// digest needs 4*7+1 = 29 bytes and returns 28 characters.
std::string Base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Builds 16 bytes as lowercase hex with dashes before bytes 4, 6, 8 and 10, giving groups of
// 8-4-4-4-12 characters (36 in all).
std::string Nonce() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    // When no random bytes are available, byte i takes bits (i%8)*8 upward of the steady clock
    // count, so the second eight bytes repeat the first.
    for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(t >> (i % 8 * 8));
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

// The current UTC time in ISO 8601 form with a trailing Z; gmtime_r avoids the shared buffer of
// gmtime.
std::string UTCNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// std::map iterates keys in byte order, so the string that is signed and the body that is posted
// list the parameters sorted the same way. Keys and values are each percent-encoded.
std::string Canonical(const std::map<std::string, std::string>& params) {
  std::string q;
  for (const auto& [k, v] : params) {
    if (!q.empty()) q += '&';
    q += PercentEncode(k) + "=" + PercentEncode(v);
  }
  return q;
}

}  // namespace

// tel, signName and templateCode go through the shared decode helpers, and their errors end
// decoding.
utils::Error DecodeSmsParam(const nlohmann::json& doc, smsParam& out) {
  if (!doc.is_object()) return decode::NotObject(doc, "smsParam");
  if (auto err = decode::Texts(doc, "tel", out.Tel)) return err;
  if (auto err = decode::Text(doc, "signName", out.SignName)) return err;
  if (auto err = decode::Text(doc, "templateCode", out.TemplateCode)) return err;
  // Settings of ours: only texts (and a boolean) count, never an error.
  auto text = [&](const char* key, std::string& field) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string() && !it->get<std::string>().empty()) field = it->get<std::string>();
  };
  text("accessKeyId", out.AccessKeyId);
  text("accessKeySecret", out.AccessKeySecret);
  text("endpoint", out.Endpoint);
  if (auto it = doc.find("tlsVerify"); it != doc.end() && it->is_boolean()) out.TlsVerify = it->get<bool>();
  return std::nullopt;
}

// A recovery gives 解除 whatever its level. Levels 2 to 5 give their specific texts, and any other
// level gives the plain 触发.
std::string AlarmTypeText(const model::AlarmHistory& a) {
  if (a.AlarmType == "AlarmRecover") return "解除";
  switch (a.Level) {
    case 2:
      return "下下限触发";
    case 3:
      return "下限触发";
    case 4:
      return "上限触发";
    case 5:
      return "上上限触发";
    default:
      return "触发";
  }
}

nlohmann::ordered_json TemplateParamJSON(const TemplateParam& p) {
  return {{"eventName", p.EventName}, {"alarmType", p.AlarmType}, {"alarmPoint", p.AlarmPoint},
          {"status", p.Status},       {"value", p.Value},         {"time", p.Time},
          {"deviceDesc", p.DeviceDesc}, {"tagDesc", p.TagDesc},   {"Content", p.Content}};
}

namespace {
nlohmann::ordered_json ParamsJSON(const std::vector<TemplateParam>& ps) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& p : ps) a.push_back(TemplateParamJSON(p));
  return a;
}
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace

// Keys are written in this order because ordered_json keeps insertion order.
std::string MessageJSON(const Message& m) {
  nlohmann::ordered_json j = {{"PhoneNumbers", m.PhoneNumbers},
                              {"SignName", m.SignName},
                              {"TemplateCode", m.TemplateCode},
                              {"TemplateParam", ParamsJSON(m.TemplateParam)}};
  return Dump(j);
}

// Keeps letters, digits and "-", "_", ".", "~", and writes every other byte as % with two
// uppercase hex digits. For example, a space becomes %20, "/" becomes %2F, and each byte of a
// UTF-8 character is encoded on its own.
std::string PercentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string SignRPC(const std::string& method, const std::map<std::string, std::string>& params,
                    const std::string& secret) {
  // The canonical query is percent-encoded a second time, so its "=" becomes %3D, its "&" becomes
  // %26 and an existing %20 becomes %2520. "%2F" is the encoded "/".
  const std::string toSign = method + "&%2F&" + PercentEncode(Canonical(params));
  // The HMAC key is the secret with "&" appended, even when the secret is empty.
  const std::string key = secret + "&";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(toSign.data()),
       toSign.size(), md, &len);
  return Base64(md, len);
}

utils::Error sendSms(const Message& m, const smsParam& conf) {
  std::string phones, signs, params;
  try {
    // Dump replaces invalid UTF-8 instead of throwing. Any exception from building the JSON
    // becomes the returned error.
    phones = Dump(nlohmann::ordered_json(m.PhoneNumbers));
    signs = Dump(nlohmann::ordered_json(m.SignName));
    params = Dump(ParamsJSON(m.TemplateParam));
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // Signature is left out of this map because it is computed over the map and appended to the body
  // last.
  std::map<std::string, std::string> q = {
      {"Action", "SendBatchSms"},
      {"Version", "2017-05-25"},
      {"Format", "JSON"},
      {"AccessKeyId", conf.AccessKeyId},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureVersion", "1.0"},
      {"SignatureNonce", Nonce()},
      {"Timestamp", UTCNow()},
      {"PhoneNumberJson", phones},
      {"SignNameJson", signs},
      {"TemplateCode", m.TemplateCode},
      {"TemplateParamJson", params},
  };
  const std::string signature = SignRPC("POST", q, conf.AccessKeySecret);
  utils::httpclient::Request req;
  req.method = "POST";
  req.url = conf.Endpoint;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  // The base64 signature is percent-encoded once, so "+", "/" and "=" become %2B, %2F and %3D.
  req.body = Canonical(q) + "&Signature=" + PercentEncode(signature);
  req.timeout = std::chrono::seconds(30);
  req.tlsVerify = conf.TlsVerify;
  req.protocol = utils::httpclient::Protocol::Any;
  req.maxBody = utils::httpclient::kMaxJSONAnswer;  // the answer is only read as JSON
  utils::httpclient::Response resp;
  if (auto err = utils::httpclient::Do(req, resp)) return err;
  if (auto err = utils::httpclient::CheckJSONAnswer(resp.body)) return err;

  using utils::httpclient::BodyForLog;
  nlohmann::json answer = utils::jsonparse::Parse(resp.body, false);
  // For a status outside 2xx, the error text is the answer's string "Message", or else the raw
  // body, and a "Recommend" member is printed separately. For example, status 400 with Message "x"
  // gives "code: 400, x".
  if (resp.status < 200 || resp.status >= 300) {
    std::string msg = resp.body;
    if (answer.is_object()) {
      if (auto it = answer.find("Message"); it != answer.end() && it->is_string()) msg = it->get<std::string>();
      if (auto it = answer.find("Recommend"); it != answer.end()) {
        logger::Console(BodyForLog(it->is_string() ? it->get<std::string>() : it->dump()));
      }
    }
    return "code: " + std::to_string(resp.status) + ", " + BodyForLog(msg);
  }
  // A body that is not JSON is kept as a string, which then fails the object check below.
  nlohmann::json wrapped = {{"statusCode", resp.status}, {"body", answer.is_discarded() ? nlohmann::json(resp.body) : answer}};
  logger::Console("[LOG] " + BodyForLog(wrapped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  const auto& body = wrapped["body"];
  if (!body.is_object()) return std::string("body字段不存在或不是map类型");
  auto code = body.find("Code");
  if (code == body.end() || !code->is_string()) return std::string("Code字段不存在或不是字符串类型");
  // Any Code other than "OK" is returned as the error text itself.
  if (code->get<std::string>() != "OK") return code->get<std::string>();
  return std::nullopt;
}

SmsAgent::SmsAgent() : AlarmHandler(PackageLog()) {}

// An empty phone list is the only rejection. It is logged here and returned, so the handler does
// not start.
utils::Error SmsAgent::Check(smsParam& conf) {
  if (conf.Tel.empty()) {
    PackageLog().Error("Phone number is nil");
    return std::string("Phone number is nil");
  }
  if (conf.SignName.empty()) conf.SignName = kDefaultSignName;
  if (conf.TemplateCode.empty()) conf.TemplateCode = kDefaultTemplateCode;
  return std::nullopt;
}

// Looks up the tag extension by the alarm's TagId and the device by that tag's DeviceCode. A
// missing entry leaves an empty record, so the device text falls back to the device code and the
// tag text to the tag code.
Message SmsAgent::BuildMessage(const smsParam& conf, const model::AlarmHistory& alarm) const {
  leftdb::alarmHandlerSets::TagExt tag;
  if (const auto& tags = Group().TagExt) {
    if (auto it = tags->find(alarm.TagId); it != tags->end()) tag = it->second;
  }
  std::string deviceDesc;
  if (const auto& devices = Group().DeviceExt) {
    if (auto it = devices->find(tag.DeviceCode); it != devices->end()) deviceDesc = it->second.Description;
  }
  if (deviceDesc.empty()) deviceDesc = tag.DeviceCode;
  const std::string tagDesc = tag.Description.empty() ? tag.TagCode : tag.Description;
  TemplateParam p{alarm.EventName,  AlarmTypeText(alarm), alarm.TagId, alarm.CurrentStatus,
                  alarm.CurrentValue, alarm.OcuurTime,    deviceDesc,  tagDesc,
                  alarm.Content.empty() ? alarm.EventName : alarm.Content};
  Message m;
  m.PhoneNumbers = conf.Tel;
  m.TemplateCode = conf.TemplateCode;
  // One sign name and one parameter set are added per number, which keeps the three lists the same
  // length. Two numbers give two identical sign names and parameter sets.
  for (size_t i = 0; i < conf.Tel.size(); ++i) {
    m.SignName.push_back(conf.SignName);
    m.TemplateParam.push_back(p);
  }
  return m;
}

void SmsAgent::HandleAlarm(const smsParam& conf, const model::AlarmHistory& alarm) { Send(conf, alarm); }

void SmsAgent::Send(const smsParam& conf, const model::AlarmHistory& alarm) {
  Message m = BuildMessage(conf, alarm);
  PackageLog().Info(MessageJSON(m));
  if (auto err = sendSms(m, conf)) {
    PackageLog().Errorf("send sms failed:%v", *err);
  } else {
    PackageLog().Info("send sms success!");
  }
}

void Register() {
  // Each creation under the key "sms" makes a new SmsAgent.
  alarmhandlers::Add("sms", [] { return std::make_shared<SmsAgent>(); });
}

}  // namespace left::alarmhandlers::sms
