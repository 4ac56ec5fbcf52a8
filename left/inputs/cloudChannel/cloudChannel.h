// What the polling inputs whose task is a JSON list of channels share
// ("HTTP_Collect", "iSolarCloud"): the task document and the members every
// channel has, the decoding of the text members of a channel's "advance"
// object, and one HTTP request whose answer must be 200.
//
// Lines are logged with the caller's logger and at the caller's place.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "left/inputs/inputs.h"
#include "logger/logger.h"
#include "utils/httpclient/httpclient.h"

namespace left::inputs::cloudChannel {

// slaveID -> (attributes1 -> tag id)
using DeviceMap = std::map<std::string, std::map<std::string, std::string>>;

// A JSON number truncated toward zero; anything else (and a negative number)
// fails with "invalid value type".
Error Uint64(const nlohmann::json& v, uint64_t& out);

// "json: cannot unmarshal <JSON type of v> into Go struct field <where> of
// type <type>".
std::string TypeError(const nlohmann::json& v, std::string_view where, std::string_view type);

// A text member of "advance" and where it goes.
struct TextMember {
  const char* key;
  std::string* field;
};

// Decodes an "advance" object (anything else leaves every field as it is):
// keys match without regard to letter case, null leaves a field as it is,
// `texts` must be text and "tlsVerify" a boolean; any other key goes to
// `other` (when given). A member of the wrong type fails with a TypeError of
// "ChannelAdvance.<key>".
Error DecodeAdvance(const nlohmann::json& j, std::initializer_list<TextMember> texts, bool& tls_verify,
                    const std::function<Error(const std::string& key, const nlohmann::json& v)>& other = {});

// The members every channel has.
struct Channel {
  uint64_t CommInterval = 1000;             // "comInterval", ms
  uint64_t Timeout = 1000;                  // "config"."timeout", ms
  const nlohmann::json* config = nullptr;   // "config", an object
  const nlohmann::json* advance = nullptr;  // "advance" when an object, else null
  bool hasDevices = false;                  // "devices" is a non-empty list
  std::vector<std::string> deviceAddrs;     // the devices' slaveIDs in order, repeats kept
  DeviceMap deviceAddr2tags;                // a later device of the same slaveID wins
};

// Parses a task document that must be a JSON list; a failure is logged as
// "task json format error: ..." and returned. The text itself may carry
// credentials: only the parser's complaint is shown.
Error ParseTask(const std::string& task, nlohmann::json& channels, const logger::Logger& log,
                std::source_location where = std::source_location::current());

// Reads the channels of a task in order. One that is not an object, or has no
// "config" object, is logged and skipped. `add` gets each other channel and
// its own instance; an error from it fails the whole parse. A channel whose
// "devices" is not a non-empty list is then dropped, the rest are appended to `out`. "comInterval": a
// positive number (truncated) as it is, a negative one the default 1000,
// anything else present 1; "timeout" is taken when it is a number >= 0.
template <class T>
Error ParseChannels(const nlohmann::json& channels, const logger::Logger& log, std::vector<std::shared_ptr<T>>& out,
                    const std::function<Error(const Channel& channel, T& instance)>& add,
                    std::source_location where = std::source_location::current());

// Sends one request. A failure, or an answer other than 200, is returned as
// "HTTP <masked url>通讯出错,<why>"; the status of every answer is logged as
// "HTTP <masked url>的状态码:<status>", where url is the one configured
// (before any replacement). `body` takes the answer's body.
Error Send(const utils::httpclient::Request& req, const std::string& url, std::string& body, const logger::Logger& log,
           std::stop_token stop, std::source_location where = std::source_location::current());

// Seconds since the epoch.
int64_t NowSeconds();

// ---- implementation

namespace detail {
// The shared members of one channel; false (with the line to log) when the
// channel is skipped.
bool ReadChannel(const nlohmann::json& ch, Channel& out, const char*& skip);
}  // namespace detail

template <class T>
Error ParseChannels(const nlohmann::json& channels, const logger::Logger& log, std::vector<std::shared_ptr<T>>& out,
                    const std::function<Error(const Channel& channel, T& instance)>& add, std::source_location where) {
  for (const auto& ch : channels) {
    Channel channel;
    const char* skip = nullptr;
    if (!detail::ReadChannel(ch, channel, skip)) {
      log.Write(logger::ERROR, skip, where);
      continue;
    }
    auto instance = std::make_shared<T>();
    instance->CommInterval = channel.CommInterval;
    instance->Timeout = channel.Timeout;
    if (auto err = add(channel, *instance)) return err;
    if (!channel.hasDevices) continue;
    instance->deviceAddr2tags = std::move(channel.deviceAddr2tags);
    out.push_back(std::move(instance));
  }
  return std::nullopt;
}

}  // namespace left::inputs::cloudChannel
