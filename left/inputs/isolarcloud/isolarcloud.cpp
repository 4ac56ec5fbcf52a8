#include "left/inputs/isolarcloud/isolarcloud.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "logger/logger.h"
#include "utils/every.h"
#include "utils/gojson.h"
#include "utils/httpclient/httpclient.h"
#include "utils/task.h"

namespace left::inputs::isolarcloud {

namespace {

const logger::Logger log("iSolarCloud");

namespace hc = utils::httpclient;
using nlohmann::json;

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A struct member of a decoded object: the exact key first, else one that
// differs only in letter case. Null counts as absent.
const json* Member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const json* found = nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) {
    found = &*it;
  } else {
    for (const auto& [k, v] : obj.items()) {
      if (EqualNoCase(k, key)) {
        found = &v;
        break;
      }
    }
  }
  return found && !found->is_null() ? found : nullptr;
}

std::string JsonType(const json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

std::string TypeError(const json& v, std::string_view where, std::string_view type) {
  return "json: cannot unmarshal " + JsonType(v) + " into Go struct field " + std::string(where) + " of type " +
         std::string(type);
}

Error Text(const json& obj, std::string_view key, std::string_view where, std::string& out) {
  const json* v = Member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return TypeError(*v, where, "string");
  out = v->get<std::string>();
  return std::nullopt;
}

Error Integer(const json& obj, std::string_view key, std::string_view where, int64_t& out) {
  const json* v = Member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
    out = v->get<int64_t>();
    return std::nullopt;
  }
  if (v->is_number())
    return "json: cannot unmarshal number " + v->dump() + " into Go struct field " + std::string(where) +
           " of type int";
  return TypeError(*v, where, "int");
}

// Parses an answer that must be a JSON object (null: all members absent).
Error ParseObject(const std::string& text, std::string_view type, json& out) {
  try {
    out = json::parse(text);
  } catch (const json::exception& e) {
    return std::string(e.what());
  }
  if (!out.is_object() && !out.is_null())
    return "json: cannot unmarshal " + JsonType(out) + " into Go value of type " + std::string(type);
  return std::nullopt;
}

bool SleepFor(std::stop_token stop, std::chrono::milliseconds d) { return utils::SleepFor(stop, d); }

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Error Uint64(const json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0) return "invalid value type";
    out = static_cast<uint64_t>(i);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) return "invalid value type";
    out = static_cast<uint64_t>(d);
    return std::nullopt;
  }
  return "invalid value type";
}

Error Int(const json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(INT64_MAX)) return "invalid value type";
    out = static_cast<int64_t>(v.get<uint64_t>());
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return "invalid value type";
    out = static_cast<int64_t>(d);
    return std::nullopt;
  }
  return "invalid value type";
}

std::string FmtStrFromInterface(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_number()) return "";
  const double d = v.get<double>();
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  int exp = 0;
  if (auto e = sci.find('e'); e != std::string_view::npos) {
    std::string_view digits = sci.substr(e + 1);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), exp);
  }
  if (exp < -4 || exp >= 6) return std::string(sci);
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (fec != std::errc()) return std::string(sci);
  return std::string(buf, fend);
}

Error DecodeChannelAdvance(const json& j, ChannelAdvance& out) {
  if (!j.is_object()) return std::nullopt;
  struct {
    const char* key;
    std::string* field;
  } texts[] = {{"sys_code", &out.SysCode},         {"user_password", &out.UserPassword}, {"appkey", &out.Appkey},
               {"user_account", &out.UserAccount}, {"x-access-key", &out.XAccessKey},    {"caFile", &out.CAFile}};
  for (const auto& [key, v] : j.items()) {
    if (v.is_null()) continue;
    for (const auto& t : texts) {
      if (!EqualNoCase(key, t.key)) continue;
      if (!v.is_string()) return TypeError(v, std::string("ChannelAdvance.") + t.key, "string");
      *t.field = v.get<std::string>();
    }
    if (EqualNoCase(key, "tlsVerify")) {
      if (!v.is_boolean()) return TypeError(v, "ChannelAdvance.tlsVerify", "bool");
      out.TLSVerify = v.get<bool>();
    }
  }
  return std::nullopt;
}

Error DecodeLoginResult(const std::string& text, LoginResult& out) {
  out = LoginResult{};
  json j;
  if (auto err = ParseObject(text, "LoginResult", j)) return err;
  if (auto err = Text(j, "result_code", "LoginResult.result_code", out.result_code)) return err;
  if (auto err = Text(j, "result_msg", "LoginResult.result_msg", out.result_msg)) return err;
  if (const json* d = Member(j, "result_data")) {
    if (!d->is_object()) return TypeError(*d, "LoginResult.result_data", "struct");
    if (auto err = Text(*d, "login_state", "LoginResult.result_data.login_state", out.login_state)) return err;
    if (auto err = Text(*d, "token", "LoginResult.result_data.token", out.token)) return err;
  }
  return std::nullopt;
}

Error DecodeRealResult(const std::string& text, RealResult& out) {
  out = RealResult{};
  json j;
  if (auto err = ParseObject(text, "RealResult", j)) return err;
  if (auto err = Text(j, "result_code", "RealResult.result_code", out.result_code)) return err;
  if (auto err = Text(j, "result_msg", "RealResult.result_msg", out.result_msg)) return err;
  if (const json* d = Member(j, "result_data")) {
    if (!d->is_object()) return TypeError(*d, "RealResult.result_data", "struct");
    if (const json* list = Member(*d, "device_point_list")) {
      if (!list->is_array()) return TypeError(*list, "RealResult.result_data.device_point_list", "[]struct");
      for (const auto& e : *list) {
        if (e.is_null()) {
          out.device_points.emplace_back();
          continue;
        }
        if (!e.is_object()) return TypeError(e, "RealResult.result_data.device_point_list", "struct");
        const json* p = Member(e, "device_point");
        if (p && !p->is_object()) {
          return TypeError(*p, "RealResult.result_data.device_point_list.device_point", "map[string]interface {}");
        }
        out.device_points.push_back(p ? *p : json());
      }
    }
    if (const json* f = Member(*d, "fail_ps_key_list")) {
      if (!f->is_array()) return TypeError(*f, "RealResult.result_data.fail_ps_key_list", "[]interface {}");
      out.fail_ps_key_list = *f;
    }
  }
  return std::nullopt;
}

Error DecodeAlarmResult(const std::string& text, AlarmResult& out) {
  out = AlarmResult{};
  json j;
  if (auto err = ParseObject(text, "AlarmResult", j)) return err;
  if (auto err = Text(j, "req_serial_num", "AlarmResult.req_serial_num", out.req_serial_num)) return err;
  if (auto err = Text(j, "result_code", "AlarmResult.result_code", out.result_code)) return err;
  if (auto err = Text(j, "result_msg", "AlarmResult.result_msg", out.result_msg)) return err;
  if (const json* d = Member(j, "result_data")) {
    if (!d->is_object()) return TypeError(*d, "AlarmResult.result_data", "struct");
    if (const json* list = Member(*d, "pageList")) {
      if (!list->is_array()) return TypeError(*list, "AlarmResult.result_data.pageList", "[]struct");
      for (const auto& e : *list) {
        int64_t code = 0;
        if (!e.is_null()) {
          if (!e.is_object()) return TypeError(e, "AlarmResult.result_data.pageList", "struct");
          if (auto err = Integer(e, "fault_type_code", "AlarmResult.result_data.pageList.fault_type_code", code))
            return err;
        }
        out.fault_type_codes.push_back(code);
      }
    }
    if (auto err = Integer(*d, "rowCount", "AlarmResult.result_data.rowCount", out.rowCount)) return err;
  }
  return std::nullopt;
}

std::chrono::milliseconds ISolarCloud::RetryPause() const {
  return std::max(std::chrono::milliseconds(CommInterval), std::chrono::milliseconds(1000));
}

Error ISolarCloud::sendHttpContent(const std::string& body, const std::string& url, std::string& answer,
                                   std::stop_token stop) {
  const std::string shown = hc::MaskURL(url);
  auto fail = [&](const std::string& why) { return logger::Sprintf("HTTP %s通讯出错,%v", shown, why); };
  hc::Request req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.protocol = hc::Protocol::Http2TLS;
  req.timeout = std::chrono::milliseconds(Timeout);
  req.tlsVerify = channelAdvance.TLSVerify;
  req.caFile = channelAdvance.CAFile;
  req.headers = {{"sys_code", channelAdvance.SysCode},
                 {"x-access-key", channelAdvance.XAccessKey},
                 {"Content-Type", "application/json"}};
  hc::Response resp;
  if (auto err = hc::Do(req, resp, stop)) return fail(*err);
  log.Infof("HTTP %s的状态码:%d", shown, resp.status);
  if (resp.status != 200) return fail("status code " + std::to_string(resp.status));
  answer = std::move(resp.body);
  return std::nullopt;
}

std::optional<std::string> ISolarCloud::getToken(std::stop_token stop) {
  const std::string url = logger::Sprintf("%sopenapi/login", IP);
  const std::string body = utils::JSONWriter()
                               .BeginObject()
                               .Key("appkey")
                               .String(channelAdvance.Appkey)
                               .Key("user_account")
                               .String(channelAdvance.UserAccount)
                               .Key("user_password")
                               .String(channelAdvance.UserPassword)
                               .EndObject()
                               .Take();
  for (;;) {
    std::string answer;
    if (auto err = sendHttpContent(body, url, answer, stop)) {
      if (stop.stop_requested()) return std::nullopt;
      log.Errorf("%s", *err);
    } else {
      LoginResult res;
      if (auto derr = DecodeLoginResult(answer, res)) {
        log.Errorf("%s", *derr);
      } else {
        log.Infof("登陆状态：%s", res.login_state);
        return res.token;
      }
    }
    if (!SleepFor(stop, RetryPause())) return std::nullopt;
  }
}

std::optional<int64_t> ISolarCloud::getAlarm(const std::string& token, const std::string& ps_key,
                                             std::stop_token stop) {
  const std::string url = IP + "openapi/getFaultAlarmInfo";
  const std::string body = utils::JSONWriter()
                               .BeginObject()
                               .Key("appkey")
                               .String(channelAdvance.Appkey)
                               .Key("curPage")
                               .String("1")
                               .Key("ps_key")
                               .String(ps_key)
                               .Key("size")
                               .String("999")
                               .Key("token")
                               .String(token)
                               .EndObject()
                               .Take();
  for (;;) {
    std::string answer;
    if (auto err = sendHttpContent(body, url, answer, stop)) {
      if (stop.stop_requested()) return std::nullopt;
      log.Errorf("%s", *err);
    } else {
      AlarmResult res;
      if (auto derr = DecodeAlarmResult(answer, res)) {
        log.Errorf("%s", *derr);
      } else {
        return res.fault_type_codes.empty() ? 0 : res.fault_type_codes.front();
      }
    }
    if (!SleepFor(stop, RetryPause())) return std::nullopt;
  }
}

bool ISolarCloud::parseRealBody(const std::string& token, const std::string& answer, std::stop_token stop) {
  RealResult res;
  if (auto err = DecodeRealResult(answer, res)) {
    log.Errorf("%s", *err);
    errUpdate(deviceAddrs);
    return false;
  }
  if (res.result_code != "1") {
    log.Errorf("错误码：%s", res.result_code);
    errUpdate(deviceAddrs);
    return res.result_code == "E00003";
  }
  const int64_t now = NowSeconds();
  model::Records records;
  for (const json& p : res.device_points) {
    if (!p.is_object()) continue;
    auto sn = p.find("device_sn");
    if (sn == p.end() || !sn->is_string()) continue;  // no serial number: nothing to map
    auto tags = deviceAddr2tags.find(sn->get<std::string>());
    if (tags == deviceAddr2tags.end()) continue;

    if (auto fault = tags->second.find("fault_type_code"); fault != tags->second.end()) {
      auto status = p.find("dev_fault_status");
      if (status != p.end() && status->is_number()) {
        const double s = status->get<double>();
        if (s == 1 || s == 2) {
          auto key = p.find("ps_key");
          if (key != p.end() && key->is_string()) {
            auto code = getAlarm(token, key->get<std::string>(), stop);
            if (!code) return false;  // stopped
            records.push_back({fault->second, model::QUALITY_GOOD, std::to_string(*code), now});
          }
        } else {
          records.push_back({fault->second, model::QUALITY_GOOD, "0", now});
        }
      }
    }
    for (const auto& [name, id] : tags->second) {
      auto v = p.find(name);
      if (v == p.end() || v->is_null()) continue;
      records.push_back({id, model::QUALITY_GOOD, FmtStrFromInterface(*v), now});
    }
  }
  ReadStructCallback(std::move(records));
  return false;
}

void ISolarCloud::errUpdate(const std::vector<std::string>& sns) {
  const int64_t now = NowSeconds();
  model::Records records;
  for (const auto& sn : sns) {
    auto tags = deviceAddr2tags.find(sn);
    if (tags == deviceAddr2tags.end()) continue;
    for (const auto& [name, id] : tags->second) records.push_back({id, model::QUALITY_BAD, "0", now});
  }
  ReadStructCallback(std::move(records));
}

void ISolarCloud::RunHttp(std::stop_token stop) {
  const std::string url = IP + "openapi/getPVInverterRealTimeData";
  for (;;) {
    auto token = getToken(stop);
    if (!token) return;
    utils::JSONWriter w;
    w.BeginObject().Key("appkey").String(channelAdvance.Appkey).Key("sn_list").BeginArray();
    for (const auto& sn : deviceAddrs) w.String(sn);
    w.EndArray().Key("token").String(*token).EndObject();
    const std::string body = w.Take();
    for (;;) {
      std::string answer;
      if (auto err = sendHttpContent(body, url, answer, stop)) {
        if (stop.stop_requested()) return;
        log.Errorf("%s", *err);
      } else if (parseRealBody(*token, answer, stop)) {
        break;  // log in again at once
      }
      if (!SleepFor(stop, std::chrono::milliseconds(CommInterval))) return;
    }
  }
}

ISolarCloudDriver::~ISolarCloudDriver() {
  for (auto& t : tasks_) t.request_stop();
  tasks_.clear();  // joins
}

Error ISolarCloudDriver::parseChannelConfig(const json& channels) {
  for (const auto& ch : channels) {
    if (!ch.is_object()) {
      log.Error("task json channel is not map");
      continue;
    }
    auto c = std::make_shared<ISolarCloud>();
    if (auto it = ch.find("comInterval"); it != ch.end() && !it->is_null()) {
      uint64_t v = 0;
      if (it->is_number() && !Uint64(*it, v) && v > 0) {
        c->CommInterval = v;
      } else if (it->is_number() && it->get<double>() < 0) {
        c->CommInterval = 1000;  // a negative pause means nothing: the default
      } else {
        c->CommInterval = 1;
      }
    }
    auto config = ch.find("config");
    if (config == ch.end() || !config->is_object()) {
      log.Error("task json config field is not map");
      continue;
    }
    if (auto t = config->find("timeout"); t != config->end()) {
      uint64_t v = 0;
      if (!Uint64(*t, v)) c->Timeout = v;
    }
    if (auto ip = config->find("ip"); ip != config->end() && ip->is_string()) c->IP = ip->get<std::string>();
    if (auto adv = ch.find("advance"); adv != ch.end() && adv->is_object()) {
      if (auto err = DecodeChannelAdvance(*adv, c->channelAdvance)) return err;
    }
    auto devices = ch.find("devices");
    if (devices == ch.end() || !devices->is_array() || devices->empty()) continue;
    for (const auto& dev : *devices) {
      if (!dev.is_object()) continue;
      auto sid = dev.find("slaveID");
      auto tags = dev.find("tags");
      if (sid == dev.end() || !sid->is_string() || tags == dev.end() || !tags->is_array()) continue;
      c->deviceAddrs.push_back(sid->get<std::string>());
      std::map<std::string, std::string> m;
      for (const auto& tag : *tags) {
        if (!tag.is_object()) continue;
        auto a = tag.find("attributes1");
        auto id = tag.find("id");
        if (a == tag.end() || !a->is_string() || id == tag.end() || !id->is_string()) continue;
        m[a->get<std::string>()] = id->get<std::string>();
      }
      c->deviceAddr2tags[sid->get<std::string>()] = std::move(m);
    }
    cloudInstances.push_back(std::move(c));
  }
  return std::nullopt;
}

Error ISolarCloudDriver::Start(const std::string& task) {
  json channels;
  try {
    channels = json::parse(task);
  } catch (const json::exception& e) {
    // The task text carries the account's password: only the parser's
    // complaint is shown.
    log.Errorf("task json format error: %s", e.what());
    return std::string(e.what());
  }
  if (!channels.is_array()) {
    std::string err = "json: cannot unmarshal " + JsonType(channels) + " into a list of channels";
    log.Errorf("task json format error: %s", err);
    return err;
  }
  if (auto err = parseChannelConfig(channels)) return err;
  for (const auto& c : cloudInstances) {
    tasks_.push_back(utils::Go("iSolarCloud", [c](std::stop_token st) { c->RunHttp(st); }));
  }
  return std::nullopt;
}

void Register() {
  Add(kInputKey, [] { return std::make_shared<ISolarCloudDriver>(); });
}

}  // namespace left::inputs::isolarcloud
