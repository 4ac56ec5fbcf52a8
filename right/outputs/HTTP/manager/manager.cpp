/*
 * Decodes each channel's JSON settings and runs one httpManager per channel on a fixed period.
 * Each period, uploadTicker gets the URL and headers from configRequest, either straight from the
 * settings or from the request template run by requestJS. It then reads the cached values of the
 * channel's tag ids, lets requestBody turn them into a body through uploadJS, and sends it with a
 * content type chosen from the body. Start and Stop share a stop source, so stopping cuts a
 * request in flight short. Every started uploader is also appended to a mutex-guarded process-wide
 * list.
 */
#include "right/outputs/HTTP/manager/manager.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "leftcache/leftcache.h"
#include "utils/files.h"
#include "utils/gojson.h"
#include "utils/jsengine/jsengine.h"
#include "utils/jsonparse/jsonparse.h"
#include "utils/strings.h"

namespace right::outputs::HTTP::manager {

const logger::Logger& Log() {
  static const logger::Logger* log = new logger::Logger("HTTP");
  return *log;
}

namespace {

using ojson = nlohmann::ordered_json;
namespace js = utils::jsengine;
namespace hc = utils::httpclient;

// Answer bytes kept for the log; the rest is read and dropped.
constexpr size_t kMaxAnswer = 64 * 1024;

// Longest time or period taken from the settings: ten years.
constexpr uint64_t kMaxSeconds = 10ull * 365 * 24 * 3600;

// Clamps before converting so a huge setting cannot overflow: 2^64-1 seconds becomes 315360000 s,
// that is 315360000000 ms, well inside int64.
std::chrono::milliseconds Seconds(uint64_t s) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(s, kMaxSeconds)) * 1000);
}

std::string Trim(const std::string& s) {
  auto issp = [](unsigned char c) { return std::isspace(c) != 0; };
  size_t b = 0, e = s.size();
  while (b < e && issp(s[b])) ++b;
  while (e > b && issp(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool StartsWithFold(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && utils::Lower(s.substr(0, prefix.size())) == prefix;
}

std::string Mismatch(const ojson& v, const std::string& field, const std::string& type) {
  return utils::UnmarshalError(utils::JSONKindShown(v), "Go struct field " + field + " of type " + type);
}

std::string MismatchValue(const ojson& v, const std::string& type) {
  return utils::UnmarshalError(utils::JSONKindShown(v), "Go value of type " + type);
}

// Calls `fn(lower-cased key, value)` for each member of `obj` in document
// order, so of two keys that differ only in letter case the last one wins.
template <class F>
bool EachMember(const ojson& obj, F&& fn) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!fn(utils::Lower(it.key()), it.value())) return false;
  }
  return true;
}

bool DecodeText(const ojson& v, const std::string& field, std::string& out, std::string* err) {
  if (v.is_null()) return true;
  if (!v.is_string()) return *err = Mismatch(v, field, "string"), false;
  out = v.get<std::string>();
  return true;
}

// Accepts only what the parser holds as an unsigned integer: -1, 1.5 or "5" all fail; 0 passes
// here and later idles the channel.
bool DecodeUint(const ojson& v, const std::string& field, uint64_t& out, std::string* err) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  return *err = Mismatch(v, field, "uint64"), false;
}

// Keys keep their letter case; a non-string value stops with the entries before it already stored.
bool DecodeTexts(const ojson& v, const std::string& field, std::map<std::string, std::string>& out, std::string* err) {
  if (v.is_null()) return true;
  if (!v.is_object()) return *err = Mismatch(v, field, "map[string]string"), false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return *err = Mismatch(it.value(), field, "string"), false;
    out[it.key()] = it.value().get<std::string>();
  }
  return true;
}

// Whitespace-only text fails before parsing, and parser exceptions become `err`; the result need
// not be an object, so callers check its kind.
bool ParseObject(const std::string& text, ojson& out, std::string* err) {
  if (Trim(text).empty()) return *err = "unexpected end of JSON input", false;
  try {
    out = utils::jsonparse::Parse<ojson>(text);
  } catch (const std::exception& e) {
    return *err = e.what(), false;
  }
  return true;
}

// A template name is a plain file name inside its folder.
bool IsFileName(const std::string& name) {
  // The explicit length keeps the NUL in the set of rejected characters; with names such as "a/b"
  // or ".." rejected, the path cannot leave its folder.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Text that parses as a JSON object or array goes out as JSON.
bool IsJSONBody(const std::string& body) {
  // A cheap look at the first non-space character comes before full validation: "  [1]" is JSON,
  // while 42 or a quoted string go out as plain text.
  size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string::npos || (body[i] != '{' && body[i] != '[')) return false;
  return utils::jsonparse::Accept(body);
}

std::mutex& InstancesMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Never destroyed: uploaders run for the life of the process.
std::vector<ManagerPtr>& InstancesList() {
  static auto* list = new std::vector<ManagerPtr>;
  return *list;
}

}  // namespace

bool DecodeHttpConfig(const std::string& text, HttpConfig& out, std::string* err) {
  std::string scratch;
  if (!err) err = &scratch;
  // `out` is reset first, so a failure leaves defaults plus whatever members decoded before it;
  // the text null gives the default config, whose zero interval idles the channel.
  out = HttpConfig{};
  ojson doc;
  if (!ParseObject(text, doc, err)) return false;
  if (doc.is_null()) return true;
  if (!doc.is_object()) return *err = MismatchValue(doc, "manager.HttpConfig"), false;
  return EachMember(doc, [&](const std::string& key, const ojson& v) {
    if (key == "base") {
      if (v.is_null()) return true;
      if (!v.is_object()) return *err = Mismatch(v, "HttpConfig.base", "manager.BaseConfig"), false;
      // Inner keys are lower-cased too, so "caFile" arrives as "cafile"; a repeated "base" merges
      // into the same fields.
      return EachMember(v, [&](const std::string& k, const ojson& b) {
        BaseConfig& base = out.Base;
        if (k == "url") return DecodeText(b, "HttpConfig.base.url", base.URL, err);
        if (k == "method") return DecodeText(b, "HttpConfig.base.method", base.Method, err);
        if (k == "timeout") return DecodeUint(b, "HttpConfig.base.timeout", base.TimeOut, err);
        if (k == "interval") return DecodeUint(b, "HttpConfig.base.interval", base.Interval, err);
        if (k == "cafile") return DecodeText(b, "HttpConfig.base.caFile", base.CAFile, err);
        if (k == "tlsverify") {
          if (b.is_null()) return true;
          if (!b.is_boolean()) return *err = Mismatch(b, "HttpConfig.base.tlsVerify", "bool"), false;
          base.TLSVerify = b.get<bool>();
        }
        return true;
      });
    }
    if (key == "header") return DecodeTexts(v, "HttpConfig.header", out.Header, err);
    if (key == "http") return DecodeText(v, "HttpConfig.http", out.Http, err);
    if (key == "httprequest") return DecodeText(v, "HttpConfig.httpRequest", out.HttpRequest, err);
    return true;
  });
}

bool DecodeRetrunStruct(const std::string& text, retrunStruct& out, std::string* err) {
  std::string scratch;
  if (!err) err = &scratch;
  out = retrunStruct{};
  ojson doc;
  if (!ParseObject(text, doc, err)) return false;
  if (doc.is_null()) return true;
  if (!doc.is_object()) return *err = MismatchValue(doc, "manager.retrunStruct"), false;
  return EachMember(doc, [&](const std::string& key, const ojson& v) {
    if (key == "url") return DecodeText(v, "retrunStruct.url", out.Url, err);
    if (key == "header") return DecodeTexts(v, "retrunStruct.header", out.Header, err);
    return true;
  });
}

// Each value appears under its JSON key and under its field name, so a template may read
// httpConfig.base.url or httpConfig.Base.URL alike.
nlohmann::json HttpConfigView(const HttpConfig& c) {
  nlohmann::json base = {{"url", c.Base.URL},           {"method", c.Base.Method},       {"timeout", c.Base.TimeOut},
                         {"interval", c.Base.Interval}, {"tlsVerify", c.Base.TLSVerify}, {"caFile", c.Base.CAFile}};
  base["URL"] = c.Base.URL;
  base["Method"] = c.Base.Method;
  base["TimeOut"] = c.Base.TimeOut;
  base["Interval"] = c.Base.Interval;
  base["TLSVerify"] = c.Base.TLSVerify;
  base["CAFile"] = c.Base.CAFile;
  nlohmann::json header = nlohmann::json::object();
  for (const auto& [k, v] : c.Header) header[k] = v;
  nlohmann::json view = {{"base", base}, {"header", header}, {"http", c.Http}, {"httpRequest", c.HttpRequest}};
  view["Base"] = base;
  view["Header"] = header;
  view["Http"] = c.Http;
  view["HttpRequest"] = c.HttpRequest;
  return view;
}

std::string NormalizeURL(const std::string& url) { return StartsWithFold(url, "http") ? url : "http://" + url; }

namespace {

nlohmann::json TagExtView(const TagExts& tagExts) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, row] : tagExts) {
    nlohmann::json r = nlohmann::json::object();
    for (const auto& [col, cell] : row) r[col] = cell;
    out[id] = std::move(r);
  }
  return out;
}

}  // namespace

bool uploadJS(const std::string& script, const model::Records& records, const TagExts& tagExts, std::string& out,
              std::string* err) {
  auto r = js::RunOnce(script, {{"data", js::Value::Records(records)}, {"tagExt", js::Value(TagExtView(tagExts))}});
  if (!r) {
    if (err) *err = r.error;
    return false;
  }
  out = std::move(r.text);
  return true;
}

// Builds a fresh interpreter each call; setup stops at the first failing global or function, and
// exceptions from the interpreter come back as `err`.
bool requestJS(const std::string& script, const HttpConfig& config, const TagExts& tagExts, std::string& out,
               std::string* err) {
  js::Result r;
  try {
    js::Interpreter in;
    std::string e;
    bool ok = in.SetGlobal("httpConfig", js::Value(HttpConfigView(config)), &e) &&
              in.SetGlobal("tagExt", js::Value(TagExtView(tagExts)), &e) &&
              in.SetFunction(
                  "queryTag",
                  [](const js::Args& a) -> js::Value {
                    // A missing or non-string id, or a tag absent from the cache, gives the script
                    // undefined rather than an error.
                    if (a.empty() || !a[0].IsString()) return js::Value::Undefined();
                    model::GoRecord rec;
                    if (!leftcache::cache::GetCacheTag(a[0].json().get<std::string>(), rec)) {
                      return js::Value::Undefined();
                    }
                    return js::Value::Record(std::move(rec));
                  },
                  &e);
    if (!ok) {
      if (err) *err = e;
      return false;
    }
    r = in.Run(script);
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
  if (!r) {
    if (err) *err = r.error;
    return false;
  }
  out = std::move(r.text);
  return true;
}

httpManager::httpManager(HttpConfig c, TagExts t, Env env)
    : config(std::move(c)), tagExts(std::move(t)), env_(std::move(env)) {}

// The periodic task calls back into this object, so it is stopped before the members go away.
httpManager::~httpManager() { Stop(); }

// Paths are root + folder + name, so `root` is empty or ends with a separator; the contents are
// read only here and reused every period.
bool httpManager::LoadTemplates() {
  auto read = [this](const std::string& folder, const std::string& name, std::string& out) {
    if (!IsFileName(name)) {
      log().Errorf("template %s is not a file name of %s", name, folder);
      return false;
    }
    std::string err;
    if (!utils::ReadAll(env_.root + folder + name, out, &err)) {
      log().Error(err);
      return false;
    }
    return true;
  };
  if (!read("Format/http/", config.Http.empty() ? "default.js" : config.Http, httpContent)) return false;
  if (!config.HttpRequest.empty() && !read("Format/httpRequest/", config.HttpRequest, httpRequestContent)) {
    return false;
  }
  return true;
}

void httpManager::Start() {
  // Templates are checked first, so an unreadable template leaves the channel idle even with valid
  // timing.
  if (!LoadTemplates()) return;
  if (config.Base.Interval == 0 || config.Base.TimeOut == 0) {
    log().Error("HTTP timeout more than the freq");
    return;
  }
  // Any earlier task ends before a new one starts, and a new stop source is needed because one
  // that was stopped stays stopped.
  every_.Stop();
  stopping_ = std::stop_source();
  // on the worker pool: an upload waits for the server (up to the time-out)
  every_ = utils::Every(
      Seconds(config.Base.Interval), [this] { uploadTicker(); }, "HTTP upload", utils::Kind::Uplink);
}

void httpManager::Stop() {
  if (!every_.Running()) return;
  // Requesting the stop first ends an upload in flight; stopping the task first would wait for
  // that upload to finish.
  stopping_.request_stop();
  every_.Stop();
}

bool httpManager::configRequest(hc::Request& out) {
  config.Base.URL = Trim(config.Base.URL);
  out = hc::Request{};
  out.timeout = Seconds(config.Base.TimeOut);
  out.method = config.Base.Method;
  out.tlsVerify = config.Base.TLSVerify;
  out.caFile = config.Base.CAFile;
  out.protocol = hc::Protocol::Any;
  // Redirects are not followed; an answer longer than kMaxAnswer is truncated rather than failing
  // the request.
  out.followRedirects = false;
  out.maxBody = kMaxAnswer;
  out.truncateBody = true;
  if (httpRequestContent.empty()) {
    config.Base.URL = NormalizeURL(config.Base.URL);
    out.url = config.Base.URL;
    for (const auto& [k, v] : config.Header) out.headers.emplace_back(hc::CanonicalHeaderKey(k), v);
    return true;
  }
  // With a template, the settings' own headers are not used: the URL and headers come only from
  // its answer, produced anew every period.
  std::string answer, err;
  if (!requestJS(httpRequestContent, config, tagExts, answer, &err)) {
    log().Error(err);
    return false;
  }
  retrunStruct r;
  if (!DecodeRetrunStruct(answer, r, &err)) return false;
  out.url = NormalizeURL(r.Url);
  for (const auto& [k, v] : r.Header) out.headers.emplace_back(hc::CanonicalHeaderKey(k), v);
  return true;
}

// An empty string also comes back when the script itself yields empty text; uploadTicker treats
// both the same.
std::string httpManager::requestBody(const model::Records& records) {
  std::string body, err;
  if (!uploadJS(httpContent, records, tagExts, body, &err)) {
    log().Error(err);
    return "";
  }
  return body;
}

void httpManager::uploadTicker() {
  hc::Request req;
  // The request, and any request template, runs before the tag check, so a channel without tags
  // still runs its template each period.
  if (!configRequest(req)) return;
  if (tagExts.empty()) return;
  std::vector<std::string> ids;
  ids.reserve(tagExts.size());
  for (const auto& [id, row] : tagExts) ids.push_back(id);
  model::Records records = leftcache::cache::GetCacheTags(ids);
  if (records.empty()) return;
  req.body = requestBody(records);
  if (req.body.empty()) {
    log().Warning("not found records in http");
    return;
  }
  // A Content-Type given in any letter case by the settings or template wins; otherwise it is
  // guessed from the body.
  bool has_type = std::any_of(req.headers.begin(), req.headers.end(),
                              [](const auto& h) { return utils::Lower(h.first) == "content-type"; });
  if (!has_type) {
    req.headers.emplace_back("Content-Type", IsJSONBody(req.body) ? "application/json" : "text/plain; charset=utf-8");
  }
  hc::Response resp;
  hc::Error err;
  // The method is checked before sending: an empty method, or one that is not an HTTP token, is
  // logged as an error and nothing goes out.
  if (req.method.empty()) {
    err = "no request method";
  } else if (!hc::IsToken(req.method)) {
    err = "invalid request method \"" + req.method + "\"";
  } else {
    err = hc::Do(req, resp, stopping_.get_token());
  }
  if (err) {
    log().Errorf("HTTP上传出错,%v", "[" + *err + "]");
    return;
  }
  // Any answer counts as done: a non-2xx status is logged as an error but not retried.
  if (resp.status >= 200 && resp.status < 300) {
    log().Infof("HTTP上传的状态码:%d,返回的结果:%s", resp.status, resp.body);
  } else {
    log().Errorf("HTTP上传的状态码:%d,返回的结果:%s", resp.status, resp.body);
  }
}

std::vector<ManagerPtr> Start(const std::vector<rightdb::StructChannel>& channels, Env env) {
  const logger::Logger& log = env.log ? *env.log : Log();
  std::vector<ManagerPtr> started;
  // A channel whose settings do not decode is skipped, but one that decodes and then idles in
  // Start is still returned and listed.
  for (const auto& ch : channels) {
    HttpConfig config;
    std::string err;
    if (!DecodeHttpConfig(ch.Advance, config, &err)) {
      log.Errorf("http link advance is error:%v", err);
      continue;
    }
    TagExts tagExts;
    for (const auto& dev : ch.Devices) {
      for (const auto& row : dev.Tags) {
        auto it = row.find("tagid");
        // Rows without a string "tagid" are ignored; a tag id repeated across devices keeps the
        // last row.
        if (it == row.end() || !it->second.is_string()) continue;
        tagExts[it->second.get<std::string>()] = row;
      }
    }
    auto m = std::make_shared<httpManager>(std::move(config), std::move(tagExts), env);
    m->Start();
    started.push_back(m);
  }
  // Each call appends to the process-wide list, so repeated calls accumulate uploaders there.
  std::lock_guard lk(InstancesMu());
  auto& list = InstancesList();
  list.insert(list.end(), started.begin(), started.end());
  return started;
}

std::vector<ManagerPtr> Instances() {
  std::lock_guard lk(InstancesMu());
  return InstancesList();
}

}  // namespace right::outputs::HTTP::manager
