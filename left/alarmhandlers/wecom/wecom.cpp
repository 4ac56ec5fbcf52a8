/*
 * Posts each related alarm to a webhook as the text produced by a formatter script. Check runs at
 * start: it resolves the configured script name inside kScriptFolder, requires a regular file
 * there and stores the file's text in JsContent. For every alarm, Post runs that text in a fresh
 * interpreter through uploadJS and sends the result over HTTP/2 with TLS. Every outcome is only
 * logged, with the webhook URL masked.
 */
#include "left/alarmhandlers/wecom/wecom.h"

#include "left/alarmhandlers/decode.h"
#include "utils/files.h"
#include "utils/httpclient/httpclient.h"
#include "utils/jsengine/views.h"

namespace left::alarmhandlers::wecom {
namespace {

const logger::Logger& PackageLog() {
  static const logger::Logger* log = new logger::Logger("Wecom");
  return *log;
}

}  // namespace

utils::Error DecodeWecomParam(const nlohmann::json& doc, wecomParam& out) {
  if (!doc.is_object()) return decode::NotObject(doc, "wecomParam");
  if (auto err = decode::Text(doc, "webhook", out.Webhook)) return err;
  if (auto err = decode::Text(doc, "js", out.Js)) return err;
  // A setting of ours beside the record: only a boolean counts.
  if (auto it = doc.find("tlsVerify"); it != doc.end() && it->is_boolean()) out.TlsVerify = it->get<bool>();
  return std::nullopt;
}

// Each call builds a new interpreter, so no state carries from one alarm to the next. The view
// setup, the run and any thrown exception each log the error, store it in `err` when one is given,
// and return empty text.
std::string uploadJS(const std::string& script, const model::AlarmHistory& alarm, std::string* err) {
  std::string why;
  try {
    utils::jsengine::Interpreter vm;
    if (!utils::jsengine::SetAlarmView(vm, "alarm", alarm, &why)) {
      PackageLog().Error(why);
      if (err) *err = why;
      return "";
    }
    auto r = vm.Run(script, utils::jsengine::Output::String);
    if (!r) {
      PackageLog().Error(r.error);
      if (err) *err = r.error;
      return "";
    }
    return r.text;
  } catch (const std::exception& e) {
    PackageLog().Error(e.what());
    if (err) *err = e.what();
    return "";
  }
}

WecomAgent::WecomAgent() : AlarmHandler(PackageLog()) {}

// All three steps log and return their error. Any error stops the group from starting, so a
// missing or unreadable script is reported once, at start.
utils::Error WecomAgent::Check(wecomParam& conf) {
  std::string path, err;
  if (!utils::TemplatePath(kScriptFolder, conf.Js, path, &err)) {
    PackageLog().Error(err);
    return err;
  }
  if (!utils::IsFile(path)) {
    err = "read " + path + ": not a file";
    PackageLog().Error(err);
    return err;
  }
  if (!utils::ReadAll(path, conf.JsContent, &err)) {
    PackageLog().Error(err);
    return err;
  }
  return std::nullopt;
}

void WecomAgent::HandleAlarm(const wecomParam& conf, const model::AlarmHistory& alarm) { Post(conf, alarm); }

// There is no retry. A transport error and a non-2xx status are both only logged, and the answer
// body passes through BodyForLog before it is written.
void WecomAgent::Post(const wecomParam& conf, const model::AlarmHistory& alarm) {
  utils::httpclient::Request req;
  req.method = "POST";
  req.url = conf.Webhook;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = uploadJS(conf.JsContent, alarm);  // a failed script posts an empty body
  req.protocol = utils::httpclient::Protocol::Http2TLS;
  req.timeout = timeout;
  req.tlsVerify = conf.TlsVerify;
  utils::httpclient::Response resp;
  if (auto err = utils::httpclient::Do(req, resp)) {
    PackageLog().Errorf("HTTP %s通讯出错,%v", utils::httpclient::MaskURL(conf.Webhook), *err);
    return;
  }
  // Only statuses 200 to 299 are logged as success; anything else, such as a 301 or a 400, goes to
  // the error log.
  if (resp.status >= 200 && resp.status < 300) {
    PackageLog().Infof("企业微信报警上传的状态码:%d,返回的结果:%s", resp.status,
                       utils::httpclient::BodyForLog(resp.body));
  } else {
    PackageLog().Errorf("企业微信报警上传的状态码:%d,返回的结果:%s", resp.status,
                        utils::httpclient::BodyForLog(resp.body));
  }
}

void Register() {
  alarmhandlers::Add("wecom", [] { return std::make_shared<WecomAgent>(); });
}

}  // namespace left::alarmhandlers::wecom
