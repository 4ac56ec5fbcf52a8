// The webhook notifier, the alarm handler under "wecom": every related alarm
// is formatted by a script from "Format/wecom/" and posted as JSON to the
// group's webhook over HTTP/2 with TLS.
#pragma once

#include <string>

#include "left/alarmhandlers/lifecycle.h"

namespace left::alarmhandlers::wecom {

// The folder of the formatter scripts, relative to the working directory.
inline constexpr const char* kScriptFolder = "Format/wecom";

struct wecomParam {
  std::string Webhook;
  std::string Js;
  std::string JsContent;  // the script, read at start
  // "tlsVerify": false accepts a self-signed webhook server.
  bool TlsVerify = true;
};

utils::Error DecodeWecomParam(const nlohmann::json& doc, wecomParam& out);

// Runs the formatter in a fresh interpreter with the global `alarm`; its
// completion value as text, or empty text with the (logged) error.
std::string uploadJS(const std::string& script, const model::AlarmHistory& alarm, std::string* err = nullptr);

class WecomAgent final : public AlarmHandler<wecomParam> {
 public:
  WecomAgent();
  ~WecomAgent() override { EndTasks(); }

  // Formats and posts one alarm (the sender task's work).
  void Post(const wecomParam& conf, const model::AlarmHistory& alarm);

  // The time limit of one post.
  std::chrono::milliseconds timeout{30000};

 protected:
  Error Decode(const nlohmann::json& doc, wecomParam& out) override { return DecodeWecomParam(doc, out); }
  // Reads the script; a name outside the script folder is refused.
  Error Check(wecomParam& conf) override;
  void HandleAlarm(const wecomParam& conf, const model::AlarmHistory& alarm) override;
};

// Adds the notifier under "wecom".
void Register();

}  // namespace left::alarmhandlers::wecom
