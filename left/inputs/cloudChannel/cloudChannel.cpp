/*
 * Shared helpers for the polling inputs whose task is a JSON list of channels. They convert JSON
 * numbers to unsigned counts, build Go-style unmarshal error texts, decode a channel's advance
 * object, parse the task document and read each channel's shared members, and send one HTTP
 * request that must answer 200. ParseTask yields the array that ParseChannels walks, calling
 * ReadChannel on each element. ReadChannel stores pointers into that array, so the parsed document
 * must outlive every Channel filled from it.
 */
#include "left/inputs/cloudChannel/cloudChannel.h"

#include <chrono>
#include <cmath>

#include "utils/gojson.h"
#include "utils/jsonparse/jsonparse.h"
#include "utils/strings.h"

namespace left::inputs::cloudChannel {

namespace hc = utils::httpclient;
using nlohmann::json;
using utils::EqualFold;

// Unsigned values are taken as they are, and negative integers are rejected. Floats are truncated
// first, so 3.9 gives 3 and -0.5 truncates to -0.0, which is not below zero and gives 0. The bound
// is 2^64, the first double past the uint64 range, which keeps the cast defined.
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

std::string TypeError(const json& v, std::string_view where, std::string_view type) {
  // Every JSON number kind is reported as "number"; other values use nlohmann's type name, such as
  // "string" or "boolean".
  return utils::UnmarshalError(v.is_number() ? "number" : v.type_name(),
                              "Go struct field " + std::string(where) + " of type " + std::string(type));
}

Error DecodeAdvance(const json& j, std::initializer_list<TextMember> texts, bool& tls_verify,
                    const std::function<Error(const std::string& key, const json& v)>& other) {
  if (!j.is_object()) return std::nullopt;
  // Null members are skipped before any type check, so they never fail.
  for (const auto& [key, v] : j.items()) {
    if (v.is_null()) continue;
    const TextMember* text = nullptr;
    for (const auto& t : texts) {
      if (EqualFold(key, t.key)) {
        text = &t;
        break;
      }
    }
    if (text) {
      // The error names the key as configured in texts, not as spelled in the document.
      if (!v.is_string()) return TypeError(v, std::string("ChannelAdvance.") + text->key, "string");
      *text->field = v.get<std::string>();
    } else if (EqualFold(key, "tlsVerify")) {
      if (!v.is_boolean()) return TypeError(v, "ChannelAdvance.tlsVerify", "bool");
      tls_verify = v.get<bool>();
    } else if (other) {
      // An error from other stops decoding; members decoded before it stay written.
      if (auto err = other(key, v)) return err;
    }
  }
  return std::nullopt;
}

Error ParseTask(const std::string& task, json& channels, const logger::Logger& log, std::source_location where) {
  // The failure is logged at the caller's place, and the same text is returned.
  auto fail = [&](std::string err) -> Error {
    log.Write(logger::ERROR, logger::Sprintf("task json format error: %s", err), where);
    return err;
  };
  try {
    channels = utils::jsonparse::Parse(task);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!channels.is_array()) {
    return fail(utils::UnmarshalError(channels.type_name(), "a list of channels"));
  }
  return std::nullopt;
}

namespace detail {

bool ReadChannel(const json& ch, Channel& out, const char*& skip) {
  if (!ch.is_object()) {
    skip = "task json channel is not map";
    return false;
  }
  // Worked values: 2500.7 gives 2500; 0 converts but is not positive and is not negative, so it
  // gives 1; -5 gives 1000; -0.5 converts to 0 and then reads as negative, so it also gives 1000;
  // a text gives 1. An absent or null member keeps the default 1000.
  if (auto it = ch.find("comInterval"); it != ch.end() && !it->is_null()) {
    uint64_t v = 0;
    if (it->is_number() && !Uint64(*it, v) && v > 0) {
      out.CommInterval = v;
    } else if (it->is_number() && it->get<double>() < 0) {
      out.CommInterval = 1000;  // a negative pause means nothing: the default
    } else {
      out.CommInterval = 1;
    }
  }
  auto config = ch.find("config");
  if (config == ch.end() || !config->is_object()) {
    skip = "task json config field is not map";
    return false;
  }
  // These pointers point into ch and are valid only while the parsed task lives.
  out.config = &*config;
  if (auto t = config->find("timeout"); t != config->end()) {
    uint64_t v = 0;
    // A timeout that does not convert keeps the default 1000; 0 is taken as 0, and 1.9 as 1.
    if (!Uint64(*t, v)) out.Timeout = v;
  }
  if (auto adv = ch.find("advance"); adv != ch.end() && adv->is_object()) out.advance = &*adv;
  auto devices = ch.find("devices");
  // The channel still counts as read, so the caller's add runs; hasDevices stays false, and the
  // caller then drops the instance.
  if (devices == ch.end() || !devices->is_array() || devices->empty()) return true;
  out.hasDevices = true;
  for (const auto& dev : *devices) {
    if (!dev.is_object()) continue;
    auto sid = dev.find("slaveID");
    auto tags = dev.find("tags");
    // A device without a text slaveID or a tags list is skipped without logging.
    if (sid == dev.end() || !sid->is_string() || tags == dev.end() || !tags->is_array()) continue;
    out.deviceAddrs.push_back(sid->get<std::string>());
    std::map<std::string, std::string> m;
    for (const auto& tag : *tags) {
      if (!tag.is_object()) continue;
      auto a = tag.find("attributes1");
      auto id = tag.find("id");
      if (a == tag.end() || !a->is_string() || id == tag.end() || !id->is_string()) continue;
      // A later tag with the same attributes1 overwrites the earlier tag id.
      m[a->get<std::string>()] = id->get<std::string>();
    }
    // A later device with the same slaveID replaces the whole tag map, while deviceAddrs keeps
    // both entries.
    out.deviceAddr2tags[sid->get<std::string>()] = std::move(m);
  }
  return true;
}

}  // namespace detail

Error Send(const hc::Request& req, const std::string& url, std::string& body, const logger::Logger& log,
           std::stop_token stop, std::source_location where) {
  // Only the masked URL appears in the log line and in the error.
  const std::string shown = hc::MaskURL(url);
  auto fail = [&](const std::string& why) { return logger::Sprintf("HTTP %s通讯出错,%v", shown, why); };
  hc::Response resp;
  // A transport failure returns before any status is logged.
  if (auto err = hc::Do(req, resp, stop)) return fail(*err);
  log.Write(logger::INFO, logger::Sprintf("HTTP %s的状态码:%d", shown, resp.status), where);
  // Any status other than 200 fails, including other 2xx codes, and body is then left as it was.
  if (resp.status != 200) return fail("status code " + std::to_string(resp.status));
  body = std::move(resp.body);
  return std::nullopt;
}

int64_t NowSeconds() {
  // Wall-clock time, which can jump when the system clock is set.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace left::inputs::cloudChannel
