/*
 * Runs the HTTP collector's channels and their driver. Start parses the task into HttpCollect
 * channels, each tied to the driver's hand-over, and arms each channel's timer. The first tick
 * reads the template file once; every tick then sends one request, with the URL's dates filled in
 * and headers taken from literal strings or cached tag values. It runs the answer body through the
 * JavaScript template and decodes the script's text into records. A failed request, script or
 * decode instead delivers every tag of the channel with bad quality and value "0". Each poll
 * re-arms the timer only after its own handling, so the interval runs from the end of one request
 * to the start of the next.
 */
#include "left/inputs/httpCollect/httpCollect.h"

#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "left/inputs/cloudChannel/cloudChannel.h"
#include "leftcache/leftcache.h"
#include "logger/logger.h"
#include "utils/jsonparse/jsonparse.h"
#include "utils/strings.h"
#include "utils/every.h"
#include "utils/files.h"
#include "utils/httpclient/httpclient.h"
#include "utils/jsengine/jsengine.h"
#include "utils/task.h"

namespace left::inputs::httpCollect {

namespace {

const logger::Logger& log = *new logger::Logger("httpCollect");  // never destroyed: tasks may log at exit

namespace hc = utils::httpclient;

using utils::EqualFold;

// Formats the local calendar date of t shifted by day_offset days. mktime normalizes an
// out-of-range day, so 1 March 2024 minus one becomes 29 February. tm_isdst = -1 lets it use the
// daylight rule of the new date.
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

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again.
void ReplaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Accepts only one file-name component: empty, "." and "..", any slash or backslash, and an
// embedded NUL are refused. For example, "../httpCollect/real.js" fails even though the file
// exists.
bool ValidTemplateName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

// Known keys are delegated to cloudChannel::DecodeAdvance; the callback handles only "header". The
// header is merged name by name into an existing object rather than replaced.
Error DecodeChannelAdvance(const nlohmann::json& j, ChannelAdvance& out) {
  return cloudChannel::DecodeAdvance(
      j,
      {{"url", &out.URL},
       {"method", &out.Method},
       {"parameter", &out.Parameter},
       {"format", &out.Format},
       {"model", &out.Model},
       {"caFile", &out.CAFile}},
      out.TLSVerify, [&out](const std::string& key, const nlohmann::json& v) -> Error {
        // Any other key gets no handling here and no error.
        if (!EqualFold(key, "header")) return std::nullopt;
        // A header that is not an object fails the whole decode with a type error naming the
        // expected map type.
        if (!v.is_object()) return cloudChannel::TypeError(v, "ChannelAdvance.header", "map[string]interface {}");
        if (!out.Header.is_object()) out.Header = nlohmann::json::object();
        for (const auto& [hk, hv] : v.items()) out.Header[hk] = hv;
        return std::nullopt;
      });
}

// Both dates come from the same `now`, so "[lastDate]" is always the day before "[currentDate]",
// even when the call straddles midnight. Each date is formatted only when its placeholder is
// present.
std::string ReplaceDates(std::string url, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (url.find("[currentDate]") != std::string::npos) ReplaceAll(url, "[currentDate]", LocalDate(t, 0));
  if (url.find("[lastDate]") != std::string::npos) ReplaceAll(url, "[lastDate]", LocalDate(t, -1));
  return url;
}

Error uploadJS(const std::string& js_template, const std::string& body, const DeviceMap& devices, std::string& out,
               std::chrono::milliseconds time_limit) {
  // The "devices" global is address to {attribute name: tag id}, e.g. {"d": {"temp": "p_temp",
  // "hum": "p_hum"}}.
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
  // On script failure the error is logged and returned, and `out` is left untouched.
  if (!r.ok) {
    log.Errorf("%s", r.error);
    return r.error;
  }
  out = std::move(r.text);
  return std::nullopt;
}

void HttpCollect::readTemplate() {
  // The path is built before validation so the error line can show it, even for a refused name.
  const std::string path = std::string(kTemplateDir) + channelAdvance.Format;
  jsTemplateContents.clear();
  std::string err;
  if (!ValidTemplateName(channelAdvance.Format)) {
    err = "invalid template file name";
  } else if (utils::ReadAll(path, jsTemplateContents, &err)) {
    return;
  }
  // The contents are cleared on every failure path so parseRealBody sees an empty template and
  // skips the answer.
  jsTemplateContents.clear();
  log.Errorf("模板文件路径：[%s],读取出错: %v", path, err);
}

void HttpCollect::StartPolling() {
  // A requested stop cannot be undone, so any earlier polling is stopped and a fresh stop_source
  // is taken before the first tick is armed with zero delay.
  StopPolling();
  stop_ = std::stop_source();
  timer_.Arm(
      std::chrono::milliseconds(0),
      [this] {
        readTemplate();
        poll();
      },
      "httpCollect", utils::Kind::Polling);
}

void HttpCollect::StopPolling() {
  // The stop is requested first so a request in flight ends early, and the timer's Stop then waits
  // only for that shortened tick.
  stop_.request_stop();
  timer_.Stop();
}

void HttpCollect::poll() {
  const std::stop_token stop = stop_.get_token();
  std::string body;
  if (auto err = sendHttpContent(body, stop)) {
    // A failure seen after a stop request is the cut itself: it is dropped without a log line or
    // error records.
    if (stop.stop_requested()) return;
    log.Errorf("%s", *err);
    errUpdate();
  } else {
    parseRealBody(body);
  }
  // ignored once StopPolling stopped the timer
  timer_.Arm(std::chrono::milliseconds(CommInterval), [this] { poll(); }, "httpCollect", utils::Kind::Polling);
}

Error HttpCollect::sendHttpContent(std::string& body, std::stop_token stop) {
  hc::Request req;
  // The request is rebuilt from channelAdvance on every poll, so the dates are current each time.
  req.method = channelAdvance.Method.empty() ? "GET" : channelAdvance.Method;
  req.url = ReplaceDates(channelAdvance.URL, std::chrono::system_clock::now());
  req.body = channelAdvance.Parameter;
  req.timeout = std::chrono::milliseconds(Timeout);
  req.tlsVerify = channelAdvance.TLSVerify;
  req.caFile = channelAdvance.CAFile;
  // Any URL whose first five characters are "https" in any letter case uses HTTP/2 over TLS;
  // everything else uses HTTP/1.1.
  req.protocol = req.url.size() >= 5 && EqualFold(std::string_view(req.url).substr(0, 5), "HTTPS")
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
        // Numbers, arrays and other non-string values print "unknown" and send no header.
        logger::Console("unknown");
      }
    }
  }
  return cloudChannel::Send(req, channelAdvance.URL, body, log, stop);
}

void HttpCollect::parseRealBody(const std::string& body) {
  // With no template the answer is dropped after a log line, and no error records are sent, unlike
  // a script or decode failure.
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
  // Parse throws on text that is not JSON, which is caught here and reported like a decode
  // failure.
  try {
    if (!model::DecodeRecords(utils::jsonparse::Parse(answer), records, &err)) {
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
  // One batch holds every tag of the channel, all sharing the current time in seconds. An empty
  // device map sends an empty batch.
  const int64_t now = cloudChannel::NowSeconds();
  model::Records records;
  for (const auto& [addr, tags] : deviceAddr2tags) {
    for (const auto& [name, id] : tags) records.push_back(model::GoRecord{id, model::QUALITY_BAD, "0", now});
  }
  ReadStructCallback(std::move(records));
}

HttpCollectDriver::~HttpCollectDriver() {
  // The timer callbacks capture the channel's raw pointer, so polling is ended before the vector
  // releases the channels.
  for (const auto& c : cloudInstances) c->StopPolling();
}

Error HttpCollectDriver::parseChannelConfig(const nlohmann::json& channels) {
  return cloudChannel::ParseChannels<HttpCollect>(
      channels, log, cloudInstances, [this](const cloudChannel::Channel& ch, HttpCollect& c) -> Error {
        // The hand-over and the time limit are copied at parse time, so a later SetScriptTimeLimit
        // does not reach channels already parsed.
        c.SetHandOver(Out());
        c.scriptTimeLimit = scriptTimeLimit_;
        // An advance that fails to decode makes ParseChannels return that error.
        if (ch.advance) return DecodeChannelAdvance(*ch.advance, c.channelAdvance);
        return std::nullopt;
      });
}

Error HttpCollectDriver::Start(const std::string& task) {
  nlohmann::json channels;
  if (auto err = cloudChannel::ParseTask(task, channels, log)) return err;
  // A parse error returns before any channel starts. Each call starts every channel in
  // cloudInstances, including ones kept from earlier calls.
  if (auto err = parseChannelConfig(channels)) return err;
  for (const auto& c : cloudInstances) c->StartPolling();
  return std::nullopt;
}

void Register() {
  Add(kInputKey, [] { return std::make_shared<HttpCollectDriver>(); });
}

}  // namespace left::inputs::httpCollect
