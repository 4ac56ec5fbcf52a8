#include "left/inputs/httpCollect/httpCollect.h"

#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "leftcache/leftcache.h"
#include "logger/logger.h"
#include "utils/every.h"
#include "utils/files.h"
#include "utils/httpclient/httpclient.h"
#include "utils/jsengine/jsengine.h"
#include "utils/task.h"

namespace left::inputs::httpCollect {

namespace {

const logger::Logger log("httpCollect");

namespace hc = utils::httpclient;

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string TypeError(const nlohmann::json& v, std::string_view field, std::string_view type) {
  return "json: cannot unmarshal " + std::string(v.is_number() ? "number" : v.type_name()) +
         " into Go struct field ChannelAdvance." + std::string(field) + " of type " + std::string(type);
}

// Sleeps `ms` milliseconds; false when `stop` was requested.
bool SleepFor(std::stop_token stop, uint64_t ms) {
  return utils::SleepFor(stop, std::chrono::milliseconds(ms));
}

std::string LocalDate(std::time_t t, int day_offset) {
  std::tm tm{};
  localtime_r(&t, &tm);
  if (day_offset != 0) {
    tm.tm_mday += day_offset;
    tm.tm_isdst = -1;
    std::time_t shifted = std::mktime(&tm);
    localtime_r(&shifted, &tm);
  }
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

void ReplaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool ValidTemplateName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

Error DecodeChannelAdvance(const nlohmann::json& j, ChannelAdvance& out) {
  if (!j.is_object()) return std::nullopt;
  struct Text {
    const char* key;
    std::string* field;
  } texts[] = {{"url", &out.URL},       {"method", &out.Method}, {"parameter", &out.Parameter},
               {"format", &out.Format}, {"model", &out.Model},   {"caFile", &out.CAFile}};
  for (const auto& [key, v] : j.items()) {
    if (v.is_null()) continue;
    bool done = false;
    for (const auto& t : texts) {
      if (!EqualNoCase(key, t.key)) continue;
      if (!v.is_string()) return TypeError(v, t.key, "string");
      *t.field = v.get<std::string>();
      done = true;
      break;
    }
    if (done) continue;
    if (EqualNoCase(key, "header")) {
      if (!v.is_object()) return TypeError(v, "header", "map[string]interface {}");
      if (!out.Header.is_object()) out.Header = nlohmann::json::object();
      for (const auto& [hk, hv] : v.items()) out.Header[hk] = hv;
    } else if (EqualNoCase(key, "tlsVerify")) {
      if (!v.is_boolean()) return TypeError(v, "tlsVerify", "bool");
      out.TLSVerify = v.get<bool>();
    }
  }
  return std::nullopt;
}

Error Uint64(const nlohmann::json& v, uint64_t& out) {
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

std::string ReplaceDates(std::string url, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (url.find("[currentDate]") != std::string::npos) ReplaceAll(url, "[currentDate]", LocalDate(t, 0));
  if (url.find("[lastDate]") != std::string::npos) ReplaceAll(url, "[lastDate]", LocalDate(t, -1));
  return url;
}

Error uploadJS(const std::string& js_template, const std::string& body, const DeviceMap& devices, std::string& out,
               std::chrono::milliseconds time_limit) {
  nlohmann::json devs = nlohmann::json::object();
  for (const auto& [addr, tags] : devices) {
    nlohmann::json m = nlohmann::json::object();
    for (const auto& [name, id] : tags) m[name] = id;
    devs[addr] = std::move(m);
  }
  utils::jsengine::Options opts;
  opts.timeLimit = time_limit;
  auto r = utils::jsengine::RunOnce(
      js_template, {{"data", utils::jsengine::Value(body)}, {"devices", utils::jsengine::Value(devs)}}, opts);
  if (!r.ok) {
    log.Errorf("%s", r.error);
    return r.error;
  }
  out = std::move(r.text);
  return std::nullopt;
}

void HttpCollect::readTemplate() {
  const std::string path = std::string(kTemplateDir) + channelAdvance.Format;
  jsTemplateContents.clear();
  std::string err;
  if (!ValidTemplateName(channelAdvance.Format)) {
    err = "invalid template file name";
  } else if (utils::ReadAll(path, jsTemplateContents, &err)) {
    return;
  }
  jsTemplateContents.clear();
  log.Errorf("模板文件路径：[%s],读取出错: %v", path, err);
}

void HttpCollect::RunHttp(std::stop_token stop) {
  readTemplate();
  for (;;) {
    std::string body;
    if (auto err = sendHttpContent(body, stop)) {
      if (stop.stop_requested()) return;
      log.Errorf("%s", *err);
      errUpdate();
    } else {
      parseRealBody(body);
    }
    if (!SleepFor(stop, CommInterval)) return;
  }
}

Error HttpCollect::sendHttpContent(std::string& body, std::stop_token stop) {
  const std::string shown = hc::MaskURL(channelAdvance.URL);
  auto fail = [&](const std::string& why) { return logger::Sprintf("HTTP %s通讯出错,%v", shown, why); };

  hc::Request req;
  req.method = channelAdvance.Method.empty() ? "GET" : channelAdvance.Method;
  req.url = ReplaceDates(channelAdvance.URL, std::chrono::system_clock::now());
  req.body = channelAdvance.Parameter;
  req.timeout = std::chrono::milliseconds(Timeout);
  req.tlsVerify = channelAdvance.TLSVerify;
  req.caFile = channelAdvance.CAFile;
  req.protocol = req.url.size() >= 5 && EqualNoCase(std::string_view(req.url).substr(0, 5), "HTTPS")
                     ? hc::Protocol::Http2TLS
                     : hc::Protocol::Http11;
  if (channelAdvance.Header.is_object()) {
    for (const auto& [key, v] : channelAdvance.Header.items()) {
      const std::string name = hc::CanonicalHeaderKey(key);
      if (v.is_string()) {
        req.headers.emplace_back(name, v.get<std::string>());
      } else if (v.is_object()) {
        auto type = v.find("Type");
        auto id = v.find("tagID");
        if (type == v.end() || !type->is_string() || type->get<std::string>() != "TagID") continue;
        if (id == v.end() || !id->is_string()) continue;
        model::GoRecord rec;
        if (leftcache::cache::GetCacheTag(id->get<std::string>(), rec) && rec.Status == model::QUALITY_GOOD) {
          req.headers.emplace_back(name, rec.Val);
        }
      } else {
        logger::Console("unknown");
      }
    }
  }

  hc::Response resp;
  if (auto err = hc::Do(req, resp, stop)) return fail(*err);
  log.Infof("HTTP %s的状态码:%d", shown, resp.status);
  if (resp.status != 200) return fail("status code " + std::to_string(resp.status));
  body = std::move(resp.body);
  return std::nullopt;
}

void HttpCollect::parseRealBody(const std::string& body) {
  if (jsTemplateContents.empty()) {
    log.Errorf("%s read error", channelAdvance.Format);
    return;
  }
  std::string answer;
  if (uploadJS(jsTemplateContents, body, deviceAddr2tags, answer, scriptTimeLimit)) {
    errUpdate();
    return;
  }
  model::Records records;
  std::string err;
  try {
    if (!model::DecodeRecords(nlohmann::json::parse(answer), records, &err)) {
      log.Errorf("%s", err);
      errUpdate();
      return;
    }
  } catch (const nlohmann::json::exception& e) {
    log.Errorf("%s", e.what());
    errUpdate();
    return;
  }
  ReadStructCallback(std::move(records));
}

void HttpCollect::errUpdate() {
  const int64_t now = NowSeconds();
  model::Records records;
  for (const auto& [addr, tags] : deviceAddr2tags) {
    for (const auto& [name, id] : tags) records.push_back(model::GoRecord{id, model::QUALITY_BAD, "0", now});
  }
  ReadStructCallback(std::move(records));
}

HttpCollectDriver::~HttpCollectDriver() {
  for (auto& t : tasks_) t.request_stop();
  tasks_.clear();  // joins
}

Error HttpCollectDriver::parseChannelConfig(const nlohmann::json& channels) {
  for (const auto& ch : channels) {
    if (!ch.is_object()) {
      log.Error("task json channel is not map");
      continue;
    }
    auto c = std::make_shared<HttpCollect>();
    c->scriptTimeLimit = scriptTimeLimit_;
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

Error HttpCollectDriver::Start(const std::string& task) {
  nlohmann::json channels;
  try {
    channels = nlohmann::json::parse(task);
  } catch (const nlohmann::json::exception& e) {
    // The task text itself may carry credentials (headers, bodies): only the
    // parser's complaint is shown.
    log.Errorf("task json format error: %s", e.what());
    return std::string(e.what());
  }
  if (!channels.is_array()) {
    std::string err = "json: cannot unmarshal " + std::string(channels.type_name()) + " into a list of channels";
    log.Errorf("task json format error: %s", err);
    return err;
  }
  if (auto err = parseChannelConfig(channels)) return err;
  for (const auto& c : cloudInstances) {
    tasks_.push_back(utils::Go("httpCollect", [c](std::stop_token st) { c->RunHttp(st); }));
  }
  return std::nullopt;
}

void Register() {
  Add(kInputKey, [] { return std::make_shared<HttpCollectDriver>(); });
}

}  // namespace left::inputs::httpCollect
