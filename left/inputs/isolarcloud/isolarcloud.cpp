/*
 * Polls a cloud HTTP API for inverter real-time data and turns each answer into records for the
 * hand-over. Start parses the task into one ISolarCloud per channel, then runs RunHttp for each on
 * its own task. RunHttp logs in through getToken, builds a body with the channel's serial numbers
 * and that token, and posts it every CommInterval. parseRealBody decodes each answer, maps
 * device_sn to the configured tags, fetches an alarm code for faulted devices and passes the
 * records to ReadStructCallback. A failed answer marks every tag of the channel bad through
 * errUpdate. The decoders produce error texts that name Go types, as their strings show.
 */
#include "left/inputs/isolarcloud/isolarcloud.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "left/inputs/cloudChannel/cloudChannel.h"
#include "logger/logger.h"
#include "utils/jsonparse/jsonparse.h"
#include "utils/strings.h"
#include "utils/every.h"
#include "utils/gojson.h"
#include "utils/httpclient/httpclient.h"
#include "utils/task.h"

namespace left::inputs::isolarcloud {

namespace {

const logger::Logger& log = *new logger::Logger("iSolarCloud");  // never destroyed: tasks may log at exit

namespace hc = utils::httpclient;
using nlohmann::json;

using utils::EqualFold;
using cloudChannel::TypeError;

// A struct member of a decoded object: the exact key first, else one that
// differs only in letter case. Null counts as absent.
const json* Member(const json& obj, std::string_view key) {
  // Arrays, strings and other non-objects have no members, so every lookup on them reports absent.
  if (!obj.is_object()) return nullptr;
  const json* found = nullptr;
  // The exact key always wins; the letter-case scan runs only when it is missing, and then takes
  // the first match in the object's iteration order.
  if (auto it = obj.find(std::string(key)); it != obj.end()) {
    found = &*it;
  } else {
    for (const auto& [k, v] : obj.items()) {
      if (EqualFold(k, key)) {
        found = &v;
        break;
      }
    }
  }
  // A member present as null is reported exactly like a missing one.
  return found && !found->is_null() ? found : nullptr;
}

// Leaves `out` untouched when the member is absent or null; any non-string value is a type error
// naming `where`.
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
  // Accepts signed integers and unsigned ones up to INT64_MAX: 18446744073709551615 or 1.5 fall
  // through to the "number ..." error, and a string gets a type error.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
    out = v->get<int64_t>();
    return std::nullopt;
  }
  if (v->is_number())
    return utils::UnmarshalError("number " + v->dump(), "Go struct field " + std::string(where) + " of type int");
  return TypeError(*v, where, "int");
}

// Parses an answer that must be a JSON object (null: all members absent),
// reads its text members in order and finds "result_data", which must be an
// object (`data` stays null when it is absent).
Error ParseAnswer(const std::string& text, std::string_view type,
                  std::initializer_list<std::pair<const char*, std::string*>> texts, json& out, const json*& data) {
  // The answer is checked before any parse attempt, and that check's error is returned unchanged.
  if (auto err = hc::CheckJSONAnswer(text)) return err;
  try {
    // Parse failures become an Error holding the exception text rather than propagating.
    out = utils::jsonparse::Parse(text);
  } catch (const json::exception& e) {
    return std::string(e.what());
  }
  // A top-level null is accepted; since Member finds nothing in it, all text fields stay empty and
  // `data` stays null.
  if (!out.is_object() && !out.is_null())
    return utils::UnmarshalError(out.type_name(), "Go value of type " + std::string(type));
  const std::string prefix = std::string(type) + ".";
  // Fields are filled in the given order, so when one fails the earlier ones are already written.
  for (const auto& [key, field] : texts) {
    if (auto err = Text(out, key, prefix + key, *field)) return err;
  }
  data = Member(out, "result_data");
  if (data && !data->is_object()) return TypeError(*data, prefix + "result_data", "struct");
  return std::nullopt;
}

// Returns false when the stop was requested during the wait, which every caller treats as "quit
// now".
bool SleepFor(std::stop_token stop, std::chrono::milliseconds d) { return utils::SleepFor(stop, d); }

}  // namespace

Error Int(const json& v, int64_t& out) {
  // Unsigned is tested first because unsigned values also pass is_number_integer, and the range
  // check must run before any conversion to int64_t.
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
    // Floats are cut toward zero: 3.9 gives 3 and -3.9 gives -3; NaN and infinities are rejected.
    double d = std::trunc(v.get<double>());
    // The bounds are -2^63 and 2^63 as doubles; the upper one is excluded because INT64_MAX itself
    // has no exact double.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return "invalid value type";
    out = static_cast<int64_t>(d);
    return std::nullopt;
  }
  return "invalid value type";
}

// Strings pass through, other non-numbers give "", and integers are read as doubles.
std::string FmtStrFromInterface(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_number()) return "";
  const double d = v.get<double>();
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back to the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  int exp = 0;
  if (auto e = sci.find('e'); e != std::string_view::npos) {
    std::string_view digits = sci.substr(e + 1);
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    // The leading '+' is stripped because from_chars does not accept it; a '-' is read as usual.
    std::from_chars(digits.data(), digits.data() + digits.size(), exp);
  }
  // Fixed notation only for exponents -4 to 5: 1234.5 ("1.2345e+03") becomes "1234.5", 0.0001
  // becomes "0.0001", but 1e6 stays "1e+06".
  if (exp < -4 || exp >= 6) return std::string(sci);
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (fec != std::errc()) return std::string(sci);
  return std::string(buf, fend);
}

Error DecodeChannelAdvance(const json& j, ChannelAdvance& out) {
  return cloudChannel::DecodeAdvance(j,
                                     {{"sys_code", &out.SysCode},
                                      {"user_password", &out.UserPassword},
                                      {"appkey", &out.Appkey},
                                      {"user_account", &out.UserAccount},
                                      {"x-access-key", &out.XAccessKey},
                                      {"caFile", &out.CAFile}},
                                     out.TLSVerify);
}

Error DecodeLoginResult(const std::string& text, LoginResult& out) {
  // Resetting first means no field from an earlier decode survives a failed or partial one.
  out = LoginResult{};
  json j;
  const json* d = nullptr;
  if (auto err = ParseAnswer(text, "LoginResult", {{"result_code", &out.result_code}, {"result_msg", &out.result_msg}},
                             j, d))
    return err;
  // Without result_data, login_state and token stay empty.
  if (d) {
    if (auto err = Text(*d, "login_state", "LoginResult.result_data.login_state", out.login_state)) return err;
    if (auto err = Text(*d, "token", "LoginResult.result_data.token", out.token)) return err;
  }
  return std::nullopt;
}

Error DecodeRealResult(const std::string& text, RealResult& out) {
  out = RealResult{};
  json j;
  const json* d = nullptr;
  if (auto err = ParseAnswer(text, "RealResult", {{"result_code", &out.result_code}, {"result_msg", &out.result_msg}},
                             j, d))
    return err;
  if (d) {
    if (const json* list = Member(*d, "device_point_list")) {
      if (!list->is_array()) return TypeError(*list, "RealResult.result_data.device_point_list", "[]struct");
      for (const auto& e : *list) {
        // Null entries still add an empty point, keeping one point per list entry; parseRealBody
        // skips non-object points.
        if (e.is_null()) {
          out.device_points.emplace_back();
          continue;
        }
        if (!e.is_object()) return TypeError(e, "RealResult.result_data.device_point_list", "struct");
        const json* p = Member(e, "device_point");
        if (p && !p->is_object()) {
          return TypeError(*p, "RealResult.result_data.device_point_list.device_point", "map[string]interface {}");
        }
        // An entry without device_point also adds a null point.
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
  const json* d = nullptr;
  if (auto err = ParseAnswer(text, "AlarmResult",
                             {{"req_serial_num", &out.req_serial_num},
                              {"result_code", &out.result_code},
                              {"result_msg", &out.result_msg}},
                             j, d))
    return err;
  if (d) {
    if (const json* list = Member(*d, "pageList")) {
      if (!list->is_array()) return TypeError(*list, "AlarmResult.result_data.pageList", "[]struct");
      for (const auto& e : *list) {
        // Null entries and entries without fault_type_code count as 0, so there is one code per
        // page entry.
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

namespace {

// Posts `body` to `url` until the answer decodes, pausing RetryPause() after
// each failure (logged); nullopt when stopped.
template <class Result>
std::optional<Result> PostUntilDecoded(ISolarCloud& c, const std::string& url, const std::string& body,
                                       Error (*decode)(const std::string&, Result&), std::stop_token stop) {
  // Stop during a send ends quietly; send and decode failures are logged and retried after
  // RetryPause. The result_code inside a decoded answer is not looked at here.
  for (;;) {
    std::string answer;
    if (auto err = c.sendHttpContent(body, url, answer, stop)) {
      if (stop.stop_requested()) return std::nullopt;
      log.Errorf("%s", *err);
    } else {
      Result res;
      if (auto derr = decode(answer, res)) {
        log.Errorf("%s", *derr);
      } else {
        return res;
      }
    }
    if (!SleepFor(stop, c.RetryPause())) return std::nullopt;
  }
}

}  // namespace

std::chrono::milliseconds ISolarCloud::RetryPause() const {
  // At least one second between retries: CommInterval 500 gives 1000 ms, 5000 gives 5000 ms.
  return std::max(std::chrono::milliseconds(CommInterval), std::chrono::milliseconds(1000));
}

Error ISolarCloud::sendHttpContent(const std::string& body, const std::string& url, std::string& answer,
                                   std::stop_token stop) {
  hc::Request req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.protocol = hc::Protocol::Http2TLS;
  req.timeout = std::chrono::milliseconds(Timeout);
  req.tlsVerify = channelAdvance.TLSVerify;
  req.caFile = channelAdvance.CAFile;
  // Answers larger than this limit are not read in full.
  req.maxBody = hc::kMaxJSONAnswer;  // the answer is only read as JSON
  req.headers = {{"sys_code", channelAdvance.SysCode},
                 {"x-access-key", channelAdvance.XAccessKey},
                 {"Content-Type", "application/json"}};
  // The channel's own log is passed so send failures are reported under this driver's name.
  return cloudChannel::Send(req, url, answer, log, stop);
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
  // Blocks until a login answer decodes or stop; the token is returned whatever result_code says,
  // and is empty if the answer had none.
  auto res = PostUntilDecoded(*this, url, body, DecodeLoginResult, stop);
  if (!res) return std::nullopt;
  log.Infof("登陆状态：%s", res->login_state);
  return res->token;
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
  auto res = PostUntilDecoded(*this, url, body, DecodeAlarmResult, stop);
  if (!res) return std::nullopt;
  // Only the first entry of page 1 (up to 999 rows) is used; no entries give code 0.
  return res->fault_type_codes.empty() ? 0 : res->fault_type_codes.front();
}

// Returns true only for a decoded answer with result_code "E00003", telling RunHttp to log in
// again; other failures mark the channel's devices bad and return false so polling goes on with
// the same token.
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
  // One timestamp is shared by every record from this answer.
  const int64_t now = cloudChannel::NowSeconds();
  model::Records records;
  for (const json& p : res.device_points) {
    if (!p.is_object()) continue;
    auto sn = p.find("device_sn");
    if (sn == p.end() || !sn->is_string()) continue;  // no serial number: nothing to map
    auto tags = deviceAddr2tags.find(sn->get<std::string>());
    if (tags == deviceAddr2tags.end()) continue;

    // Fault tag: status 1 or 2 fetches the alarm code, any other number emits "0", and a missing
    // or non-number status emits nothing.
    if (auto fault = tags->second.find("fault_type_code"); fault != tags->second.end()) {
      auto status = p.find("dev_fault_status");
      if (status != p.end() && status->is_number()) {
        const double s = status->get<double>();
        if (s == 1 || s == 2) {
          auto key = p.find("ps_key");
          if (key != p.end() && key->is_string()) {
            // Each faulted device costs one alarm request retried until decoded, delaying this
            // whole answer; a stop there drops the records gathered so far.
            auto code = getAlarm(token, key->get<std::string>(), stop);
            if (!code) return false;  // stopped
            records.push_back({fault->second, model::QUALITY_GOOD, std::to_string(*code), now});
          }
        } else {
          records.push_back({fault->second, model::QUALITY_GOOD, "0", now});
        }
      }
    }
    // Every configured tag whose name is a non-null member of the point gets a good record,
    // including fault_type_code if the point carries it.
    for (const auto& [name, id] : tags->second) {
      auto v = p.find(name);
      if (v == p.end() || v->is_null()) continue;
      records.push_back({id, model::QUALITY_GOOD, FmtStrFromInterface(*v), now});
    }
  }
  // Records are handed on even when the list is empty.
  ReadStructCallback(std::move(records));
  return false;
}

void ISolarCloud::errUpdate(const std::vector<std::string>& sns) {
  const int64_t now = cloudChannel::NowSeconds();
  model::Records records;
  for (const auto& sn : sns) {
    auto tags = deviceAddr2tags.find(sn);
    if (tags == deviceAddr2tags.end()) continue;
    // Every tag of each known serial gets bad quality with value "0"; unknown serials add nothing.
    for (const auto& [name, id] : tags->second) records.push_back({id, model::QUALITY_BAD, "0", now});
  }
  ReadStructCallback(std::move(records));
}

void ISolarCloud::RunHttp(std::stop_token stop) {
  const std::string url = IP + "openapi/getPVInverterRealTimeData";
  // Each pass of the outer loop is one login; the body embeds that token, so it is rebuilt only
  // after a new login.
  for (;;) {
    auto token = getToken(stop);
    if (!token) return;
    utils::JSONWriter w;
    w.BeginObject().Key("appkey").String(channelAdvance.Appkey).Key("sn_list").BeginArray();
    // Serials are listed in the channel's deviceAddrs order.
    for (const auto& sn : deviceAddrs) w.String(sn);
    w.EndArray().Key("token").String(*token).EndObject();
    const std::string body = w.Take();
    for (;;) {
      std::string answer;
      if (auto err = sendHttpContent(body, url, answer, stop)) {
        if (stop.stop_requested()) return;
        log.Errorf("%s", *err);
      } else if (parseRealBody(*token, answer, stop)) {
        // No sleep before the new login, unlike every other path through this loop.
        break;  // log in again at once
      }
      if (!SleepFor(stop, std::chrono::milliseconds(CommInterval))) return;
    }
  }
}

ISolarCloudDriver::~ISolarCloudDriver() {
  // Stopping all tasks before joining any lets them wind down together instead of one after
  // another.
  for (auto& t : tasks_) t.request_stop();
  tasks_.clear();  // joins
}

Error ISolarCloudDriver::parseChannelConfig(const json& channels) {
  return cloudChannel::ParseChannels<ISolarCloud>(
      channels, log, cloudInstances, [this](const cloudChannel::Channel& ch, ISolarCloud& c) -> Error {
        // Every instance hands its records to this driver's hand-over.
        c.SetHandOver(Out());
        // Without a string "ip", IP keeps whatever value the instance already had.
        if (auto ip = ch.config->find("ip"); ip != ch.config->end() && ip->is_string()) c.IP = ip->get<std::string>();
        c.deviceAddrs = ch.deviceAddrs;
        // A bad advance block is returned as this channel's error.
        if (ch.advance) return DecodeChannelAdvance(*ch.advance, c.channelAdvance);
        return std::nullopt;
      });
}

Error ISolarCloudDriver::Start(const std::string& task) {
  json channels;
  if (auto err = cloudChannel::ParseTask(task, channels, log)) return err;
  // Any parse error returns before a single polling task is started.
  if (auto err = parseChannelConfig(channels)) return err;
  for (const auto& c : cloudInstances) {
    tasks_.push_back(utils::Go("iSolarCloud", [c](std::stop_token st) { c->RunHttp(st); }));
  }
  return std::nullopt;
}

void Register() {
  // The factory builds a fresh driver on each call.
  Add(kInputKey, [] { return std::make_shared<ISolarCloudDriver>(); });
}

}  // namespace left::inputs::isolarcloud
