// The HTTP collector input ("HTTP_Collect"): each channel polls one HTTP or
// HTTPS endpoint, hands the answer to the channel's JavaScript template with
// the channel's devices, and delivers the records the template returns.
// A failed request or template reports every tag of the channel as Error "0".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "left/inputs/cloudChannel/cloudChannel.h"
#include "left/inputs/inputs.h"
#include "utils/every.h"

namespace left::inputs::httpCollect {

// The key of the input in the registry.
inline constexpr const char* kInputKey = "HTTP_Collect";
// Where templates are read from, relative to the working directory.
inline constexpr const char* kTemplateDir = "Format/httpCollect/";

// A channel's request settings, from its "advance" object.
struct ChannelAdvance {
  std::string URL;        // "url"; may hold "[currentDate]" and "[lastDate]"
  std::string Method;     // "method"; empty: GET
  nlohmann::json Header;  // "header": an object, or null
  std::string Parameter;  // "parameter": the request body
  std::string Format;     // "format": template file name under kTemplateDir
  std::string Model;      // "model": read and not used
  // "tlsVerify": false accepts any certificate (a self-signed endpoint);
  // "caFile" names a PEM file of trusted authorities (else the system store).
  bool TLSVerify = true;
  std::string CAFile;
};

// Decodes "advance": keys match without regard to letter case, other keys
// are ignored, null leaves a field as it is; a member of the wrong type fails.
Error DecodeChannelAdvance(const nlohmann::json& j, ChannelAdvance& out);

// A JSON number truncated toward zero; anything else (and a negative number)
// fails with "invalid value type".
using cloudChannel::Uint64;

// slaveID -> (attributes1 -> tag id)
using cloudChannel::DeviceMap;

// The URL with every "[currentDate]" replaced by the local date of `now`
// and every "[lastDate]" by the day before, as 2006-01-02.
std::string ReplaceDates(std::string url, std::chrono::system_clock::time_point now);

// Runs a template in a fresh interpreter with the globals "data" (the body
// text) and "devices"; the completion value as text, or the error.
Error uploadJS(const std::string& js_template, const std::string& body, const DeviceMap& devices, std::string& out,
               std::chrono::milliseconds time_limit);

// One channel; it hands over through its driver's hand-over.
class HttpCollect : public IHandsOver {
 public:
  ChannelAdvance channelAdvance;
  DeviceMap deviceAddr2tags;
  uint64_t Timeout = 1000;       // ms, the limit of one request
  uint64_t CommInterval = 1000;  // ms, the pause after each request
  std::string jsTemplateContents;
  std::chrono::milliseconds scriptTimeLimit{3000};

  // Polling: reads the template, sends the first request at once and each
  // next one CommInterval after the previous one was handled. A timer on the
  // runtime's loop whose calls run on the worker pool (a request waits for
  // the server): no thread of the channel's own.
  void StartPolling();
  // Cuts a running request short and waits for it; nothing follows.
  void StopPolling();
  // One request; the body of a 200 answer, or the error text.
  Error sendHttpContent(std::string& body, std::stop_token stop = {});
  void parseRealBody(const std::string& body);
  // Every tag of the channel as Error "0", in one batch.
  void errUpdate();
  // Reads the template file into jsTemplateContents (empty on failure).
  void readTemplate();

 private:
  // One request and its handling, then the next one is armed.
  void poll();

  std::stop_source stop_;
  utils::Timer timer_;
};

class HttpCollectDriver : public IInputPlugin, public IInputWritePlugin {
 public:
  HttpCollectDriver() = default;
  // Ends the channels' polling (a running request is cut short).
  ~HttpCollectDriver() override;
  HttpCollectDriver(const HttpCollectDriver&) = delete;
  HttpCollectDriver& operator=(const HttpCollectDriver&) = delete;

  // Parses the channels and starts each channel's polling.
  Error Start(const std::string& task) override;
  // The channels poll for the life of the process: nothing to do.
  void Stop() override {}
  // Writes are accepted and dropped; no result is sent.
  void EnableWriteCallBack() override {}
  void Write(const std::vector<model::GoWriteItem>&) override {}

  // The template time limit of channels started from now on.
  void SetScriptTimeLimit(std::chrono::milliseconds limit) { scriptTimeLimit_ = limit; }

  // Appends the channels of a parsed task to cloudInstances; a member of
  // "advance" of the wrong type fails the whole parse.
  Error parseChannelConfig(const nlohmann::json& channels);

  std::vector<std::shared_ptr<HttpCollect>> cloudInstances;

 private:
  std::chrono::milliseconds scriptTimeLimit_{3000};
};

// Stores the creator under kInputKey.
void Register();

}  // namespace left::inputs::httpCollect
