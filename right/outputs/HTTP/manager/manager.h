// The uploaders of the "HTTP" output: one per configured channel. Each one
// reads the current values of its channel's tags from the latest-value cache
// on a period, turns them into a request body with the channel's body
// template, optionally lets a request template choose the URL and headers,
// and sends the request. Nothing is retried and nothing is buffered.
//
// Templates are JavaScript files under "Format/http/" (the body; default
// "default.js") and "Format/httpRequest/" (the request), read once when the
// uploader starts and run in a fresh interpreter every period.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "model/model.h"
#include "right/rightdb/rightdb.h"
#include "right/sets/sets.h"
#include "utils/every.h"
#include "utils/httpclient/httpclient.h"

namespace right::outputs::HTTP::manager {

// The module logger "HTTP".
const logger::Logger& Log();

struct BaseConfig {
  std::string URL;        // "url"
  std::string Method;     // "method", used unchanged
  uint64_t TimeOut = 0;   // "timeout": seconds per request; 0 disables the channel
  uint64_t Interval = 0;  // "interval": upload period in seconds; 0 disables the channel
  bool TLSVerify = true;  // "tlsVerify": check an HTTPS server's certificate
  std::string CAFile;     // "caFile": PEM authorities for that check; empty: the system store
};

struct HttpConfig {
  BaseConfig Base;                            // "base"
  std::map<std::string, std::string> Header;  // "header"
  std::string Http;                           // "http": body template name
  std::string HttpRequest;                    // "httpRequest": request template name; empty: none
};

// Decodes a channel's settings. Keys match without regard to letter case,
// other keys are ignored; "timeout" and "interval" must be unsigned integers.
bool DecodeHttpConfig(const std::string& text, HttpConfig& out, std::string* err);

// The answer of a request template: {"url": text, "header": {name: text}}.
struct retrunStruct {
  std::string Url;
  std::map<std::string, std::string> Header;
};
bool DecodeRetrunStruct(const std::string& text, retrunStruct& out, std::string* err);

// The settings as the request template sees them: JSON keys and field names.
nlohmann::json HttpConfigView(const HttpConfig& c);

// Point rows by tag id: the "tagExt" object of the templates.
using TagExts = std::map<std::string, sets::Row>;

// Where an uploader finds its templates and logs. Defaults: the working
// directory and the module logger.
struct Env {
  std::string root;                     // folder holding "Format/"
  const logger::Logger* log = nullptr;  // nullptr: Log()
};

// Runs the body template with "data" (the records) and "tagExt"; the
// completion value as text, or false with the script error.
bool uploadJS(const std::string& script, const model::Records& records, const TagExts& tagExts, std::string& out,
              std::string* err);
// Runs the request template with "httpConfig", "tagExt" and queryTag(id).
bool requestJS(const std::string& script, const HttpConfig& config, const TagExts& tagExts, std::string& out,
               std::string* err);

// "http://" in front unless the text begins with "http" in any letter case.
std::string NormalizeURL(const std::string& url);

class IHttpManager {
 public:
  virtual ~IHttpManager() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class httpManager : public IHttpManager {
 public:
  httpManager(HttpConfig config, TagExts tagExts, Env env = {});
  ~httpManager() override;

  // Reads the templates and, when "interval" and "timeout" are both above 0,
  // starts the periodic upload; otherwise logs why and leaves the channel idle.
  void Start() override;
  // Ends the periodic task, cutting a running request short; waits for it.
  void Stop() override;

  // Reads the templates; false (logged) when one cannot be read.
  bool LoadTemplates();
  // The request of this period without its body; false when the request
  // template fails or answers something else than a request.
  bool configRequest(utils::httpclient::Request& out);
  // The body for `records`; empty on failure (logged).
  std::string requestBody(const model::Records& records);
  // One period.
  void uploadTicker();

  bool Running() const { return every_.Running(); }
  const HttpConfig& Config() const { return config; }
  const TagExts& Tags() const { return tagExts; }

 private:
  const logger::Logger& log() const { return env_.log ? *env_.log : Log(); }

  HttpConfig config;
  TagExts tagExts;
  std::string httpContent;
  std::string httpRequestContent;
  Env env_;
  std::stop_source stopping_;
  utils::EveryHandle every_;
};

using ManagerPtr = std::shared_ptr<httpManager>;

// Creates and starts one uploader per channel; a channel whose settings do
// not decode is logged and skipped. Returns the started uploaders, which are
// also kept in the process-wide list.
std::vector<ManagerPtr> Start(const std::vector<rightdb::StructChannel>& channels, Env env = {});

// The process-wide list of started uploaders.
std::vector<ManagerPtr> Instances();

}  // namespace right::outputs::HTTP::manager
