/*
 * Turns alarms, device state changes and link connects into MQTT publishes, each payload rendered
 * by a JavaScript template from its own folder. Each constructor loads the row's template and
 * builds an interpreter only if the load succeeded, so an empty `template_` marks a topic that
 * cannot run. Run is called on every connect. EventTopic and DeviceStateTopic then open a bus
 * subscription through ForwardingTopic, which forwards each item until Stop. AllDeviceStateTopic
 * and ConnectedTopic publish once, on the calling thread.
 */
#include "right/outputs/mqttService/topics/pubTopics/state_topics.h"

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "utils/task.h"

namespace right::outputs::mqttService::topics::pubTopics {
namespace {

// Reads the template; on failure logs `readFailFmt` (row topic, path, error).
bool Load(std::string_view folder, const PublishStruct& row, const char* readFailFmt, std::string& text) {
  // `path` is filled by ReadTemplate so the error log can show where the file was looked for.
  std::string path, err;
  if (js::ReadTemplate(folder, row.TemplateOrMessage, text, path, &err)) return true;
  Log().Errorf(readFailFmt, row.Topic, path, err);
  // Clearing leaves `template_` empty, which each Run reports as the empty-template error; the
  // caller also skips building `vm_`.
  text.clear();
  return false;
}

// An interpreter with "base", "setCache" and "getCache".
std::unique_ptr<js::Interpreter> BaseInterpreter(const LinkStruct& link) {
  auto vm = js::NewInterpreter();
  // Every topic gets these bindings; ConnectedTopic adds more after this.
  js::ExploreBase(*vm, link);
  js::ExploreCacheJs(*vm);
  return vm;
}

// Logs the empty-template error `fmt` of the row's topic and returns it.
Error EmptyTemplate(const char* fmt, const PublishStruct& row) {
  Log().Errorf(fmt, row.Topic);
  return logger::Sprintf(fmt, row.Topic);
}

// Sets the view `name` of `item`, then runs the template.
template <class Item>
utils::jsengine::Result Render(js::Interpreter& vm, const std::string& text,
                               bool (*set_view)(js::Interpreter&, std::string_view, const Item&, std::string*),
                               std::string_view name, const Item& item) {
  std::string err;
  utils::jsengine::Result r;
  // A failed binding returns a result carrying only the error text, without running the script.
  if (!set_view(vm, name, item, &err)) {
    r.error = err;
    return r;
  }
  return js::RunTemplate(vm, text);
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  // The size check keeps the subtraction from wrapping: "js" against ".js" is false, while
  // "hello.js" compares its last three characters and is true.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Empty fields leave adjacent blanks: EventName "high", TagId "t9", Level 2 and the rest empty
// give "{high  t9     2}".
std::string AlarmText(const model::AlarmHistory& a) {
  return "{" + a.EventName + " " + a.AlarmType + " " + a.TagId + " " + a.CurrentStatus + " " + a.CurrentValue + " " +
         a.Content + " " + a.OcuurTime + " " + std::to_string(a.Level) + "}";
}

ForwardingTopic::~ForwardingTopic() { Stop(); }

void ForwardingTopic::Stop() {
  // The subscription is moved out under the lock and cancelled outside it, so a slow forward being
  // waited on does not hold `mu_` and block Forwarding or another Stop.
  eventbus::Subscription sub;
  {
    std::lock_guard lk(mu_);
    sub = std::move(sub_);
  }
  sub.Cancel();  // waits for a forward that runs
}

bool ForwardingTopic::Forwarding() {
  std::lock_guard lk(mu_);
  // After Stop has moved the subscription out, this reports false.
  return sub_.Active();
}

EventTopic::EventTopic(const LinkStruct& link, const PublishStruct& row) {
  row_ = row;
  if (!Load(js::kFolderEvent, row, "事件主题：[%s], 模板文件路径：[%s],读取出错: %v", template_)) return;
  // `vm_` stays null when the load fails.
  vm_ = BaseInterpreter(link);
}

Error EventTopic::Run(const ClientPtr& client) {
  if (template_.empty()) return EmptyTemplate("事件主题：[%s]内容为空, 请检查模板文件路径是否正确", row_);
  // StartForwarding stops any earlier subscription first, so a Run per reconnect replaces the
  // forwarder rather than adding one. Alarms published while no subscription exists are never
  // delivered.
  StartForwarding<model::AlarmHistory>("mqtt-event", eventbus::SubscribeAlarm,
                                       [this, client](const model::AlarmHistory& a) { Forward(client, a); });
  return std::nullopt;
}

void EventTopic::Forward(const ClientPtr& client, const model::AlarmHistory& alarm) {
  // Runs on the delivery task, the only user of `vm_` after Run.
  auto r = Render(*vm_, template_, js::SetAlarmView, "event", alarm);
  if (!r) {
    Log().Errorf("事件发布主题：[%s], js 模板渲染后出错: %v", row_.Topic, r.error);
    Log().Errorf("事件主题：[%s],模板渲染后出错:%s", row_.Topic, r.error);
    return;
  }
  (void)PublishTimeout(client, row_.Topic, row_.Qos, row_.Retain, r.text);
  Log().Infof("事件主题：[%s],发布事件:[%v]", row_.Topic, AlarmText(alarm));
}

DeviceStateTopic::DeviceStateTopic(const LinkStruct& link, const PublishStruct& row) {
  row_ = row;
  if (!Load(js::kFolderDeviceState, row, "设备状态发表主题：[%s], 模板文件路径：[%s],读取出错: %v", template_)) return;
  vm_ = BaseInterpreter(link);
}

Error DeviceStateTopic::Run(const ClientPtr& client) {
  if (template_.empty()) return EmptyTemplate("设备状态发布主题：[%s]内容为空, 请检查模板文件路径是否正确", row_);
  StartForwarding<model::GoDeviceStatus>("mqtt-device-state", eventbus::SubscribeDeviceStatus,
                                         [this, client](const model::GoDeviceStatus& s) { Forward(client, s); });
  return std::nullopt;
}

void DeviceStateTopic::Forward(const ClientPtr& client, const model::GoDeviceStatus& status) {
  auto r = Render(*vm_, template_, js::SetDeviceStatusView, "device", status);
  if (!r) {
    Log().Errorf("设备状态发布主题：[%s], js 模板渲染后出错: %v", row_.Topic, r.error);
    Log().Errorf("设备状态发布主题：[%s],模板渲染后出错:%s", row_.Topic, r.error);
    return;
  }
  // Unlike EventTopic, an empty render publishes nothing for this device change.
  if (r.text.empty()) return;
  (void)PublishTimeout(client, row_.Topic, row_.Qos, row_.Retain, r.text);
  Log().Infof("设备状态发布主题：[%s],发布设备:[%s]状态:[%v]", row_.Topic, status.DeviceCode, status.Status);
}

AllDeviceStateTopic::AllDeviceStateTopic(const LinkStruct& link, const PublishStruct& row) : row_(row) {
  // The device list is fixed here, in the map's iteration order; later changes to the link are not
  // seen.
  for (const auto& [code, ext] : link.DeviceId2Ext) devices_.push_back(code);
  if (!Load(js::kFolderDeviceState, row, "所有设备状态发表主题：[%s], 模板文件路径：[%s],读取出错: %v", template_)) {
    return;
  }
  vm_ = BaseInterpreter(link);
}

Error AllDeviceStateTopic::Run(const ClientPtr& client) {
  // Also checks `vm_`, since the loop below dereferences it for every device.
  if (template_.empty() || !vm_) {
    Log().Errorf("设备状态发布主题：[%s]内容为空, 请检查模板文件路径是否正确", row_.Topic);
    return std::string("设备状态发布主题内容为空, 请检查模板文件路径是否正确");
  }
  for (const auto& code : devices_) {
    model::GoRecord rec;
    // A device with no state tag in the cache is skipped without a log.
    if (!leftcache::cache::GetCacheTag(DeviceStatusTag(code), rec)) continue;
    // Only the exact value "1" counts as online; any other value gives false.
    const model::GoDeviceStatus status{code, rec.Val == "1"};
    auto r = Render(*vm_, template_, js::SetDeviceStatusView, "device", status);
    if (!r) {
      Log().Errorf("所有设备状态发布主题：[%s], js 模板渲染后出错: %v", row_.Topic, r.error);
      Log().Errorf("所有设备状态发布主题：[%s],模板渲染后出错:%s", row_.Topic, r.error);
      // A failing device skips only itself; Run still succeeds once the template is present.
      continue;
    }
    (void)PublishTimeout(client, row_.Topic, row_.Qos, row_.Retain, r.text);
    Log().Infof("所有设备状态发布主题：[%s],发布设备:[%s]状态:[%v]", row_.Topic, code, status.Status);
  }
  return std::nullopt;
}

ConnectedTopic::ConnectedTopic(const LinkStruct& link, const PublishStruct& row)
    : row_(row), templateMode_(EndsWith(row.TemplateOrMessage, ".js")) {
  if (!templateMode_) return;
  if (!Load(js::kFolderConnected, row, "连接通知主题：[%s], 模板文件路径：[%s],读取出错: %v", template_)) return;
  vm_ = BaseInterpreter(link);
  js::ExploreQueryTagJs(*vm_);
  js::ExploreTagExt(*vm_, link);
  js::ExploreDeviceExt(*vm_, link);
}

Error ConnectedTopic::Run(const ClientPtr& client) {
  std::string payload = row_.TemplateOrMessage;
  if (templateMode_) {
    // A missing file leaves `vm_` null, while an empty file builds it with an empty template; only
    // the first case ends here.
    if (!vm_) {
      Log().Error("连接通知主题的js引擎为空");
      return std::string("连接通知主题的js引擎为空");
    }
    // The same interpreter serves every Run, so script globals survive from one connect to the
    // next.
    auto r = js::RunTemplate(*vm_, template_);
    if (!r) {
      Log().Errorf("连接通知主题：[%s], js 模板渲染后出错: %v", row_.Topic, r.error);
      return r.error;
    }
    payload = std::move(r.text);
  }
  // Unlike the other topics, a publish error is returned to the caller.
  if (Error e = PublishTimeout(client, row_.Topic, row_.Qos, row_.Retain, payload)) {
    Log().Errorf("send connected topic occur error %v", *e);
    return e;
  }
  Log().Info("send connected topic success");
  return std::nullopt;
}

void RegisterStateTopics() {
  // Each factory is keyed by the class name that ClassName returns, so FindPubTopic(row class)
  // yields the matching type.
  AddPubTopic(kClassEvent,
              [](const LinkStruct& l, const PublishStruct& r) { return std::make_shared<EventTopic>(l, r); });
  AddPubTopic(kClassDeviceState,
              [](const LinkStruct& l, const PublishStruct& r) { return std::make_shared<DeviceStateTopic>(l, r); });
  AddPubTopic(kClassAllDeviceState,
              [](const LinkStruct& l, const PublishStruct& r) { return std::make_shared<AllDeviceStateTopic>(l, r); });
  AddPubTopic(kClassConnected,
              [](const LinkStruct& l, const PublishStruct& r) { return std::make_shared<ConnectedTopic>(l, r); });
}

}  // namespace right::outputs::mqttService::topics::pubTopics
