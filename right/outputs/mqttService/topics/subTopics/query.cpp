/*
 * Implements the Inquire and Reboot subscribe topics. Each constructor loads a template from its
 * own folder and builds an interpreter only when that load succeeds; a topic left without either
 * logs an error for every message and does nothing else. A message passes the size check first,
 * then the template renders it under vm_mu_. The rendered text must parse as an object whose
 * status is true. Its non-null "message" member is then published on the response topic. Reboot
 * also returns true, so its subscription handler can request the deferred restart after the
 * handler has finished.
 */
#include "right/outputs/mqttService/topics/subTopics/query.h"

#include "right/outputs/mqttService/topics/subTopics/common.h"
#include "utils/jsonparse/jsonparse.h"
#include "utils/task.h"

namespace right::outputs::mqttService::topics::subTopics {

QueryTopic::QueryTopic(const LinkStruct& link, const SubscribeStruct& row) : row_(row), maxPayload_(link.MaxPayload) {
  // On a failed load the constructor returns before vm_ is made. vm_ then stays null, and
  // OnMessage logs the empty-content error for each message.
  if (!LoadTopicTemplate(js::kFolderInquire, row.Template, "查询主题：[%s], 模板文件路径：[%s],读取出错: %v", row.Topic,
                         template_)) {
    return;
  }
  vm_ = TopicInterpreter(link, true);
  // Only the Inquire interpreter gets the device2Tag view; Reboot's interpreter is built without
  // it.
  js::ExploreDevice2Tag(*vm_, link.Device2Tags);
}

Error QueryTopic::Subscribe(const ClientPtr& client) {
  // weak_from_this needs the topic to be owned by a shared_ptr, as the registry and the tests
  // create it. A topic built any other way would hand over an empty weak pointer.
  return SubscribeTopic(client, row_, weak_from_this(), "mqtt-inquire", &QueryTopic::OnMessage, maxPayload_);
}

Error QueryTopic::UnSubscribe(const ClientPtr& client) { return UnsubscribeTimeout(client, row_.Topic); }

void QueryTopic::OnMessage(const ClientPtr& client, const utils::mqtt::Message& msg) {
  // The size check comes before rendering, so an oversized payload never reaches the interpreter.
  if (!RefuseOversized(maxPayload_, msg)) return;
  if (template_.empty() || !vm_) {
    Log().Errorf("查询主题：[%s]内容为空, 请检查模板文件路径是否正确", row_.Topic);
    return;
  }
  auto r = RenderMessage(*vm_, vm_mu_, template_, msg);
  if (!r) {
    Log().Errorf("查询主题：[%s], js 模板渲染后出错: %v", row_.Topic, r.error);
    return;
  }
  auto answer = ParseObject(r.text);
  // A text that is not an object, or whose status is not the boolean true, ends the message
  // without an answer. For example, a status given as the string "true" is not accepted.
  if (!answer || !StatusTrue(*answer)) return;
  if (row_.Response.IsEmpty()) return;
  const nlohmann::json* message = Member(*answer, "message");
  // An absent or null message publishes nothing. In the tests an object message gets no answer
  // either, because only a text can be published.
  if (!message || message->is_null()) return;
  (void)PublishMessage(client, row_.Response, *message);
}

RebootTopic::RebootTopic(const LinkStruct& link, const SubscribeStruct& row)
    : row_(row), maxPayload_(link.MaxPayload) {
  if (!LoadTopicTemplate(js::kFolderReboot, row.Template, "重启主题：[%s], 模板文件路径：[%s],读取出错: %v", row.Topic,
                         template_)) {
    return;
  }
  vm_ = TopicInterpreter(link, false);
}

Error RebootTopic::Subscribe(const ClientPtr& client) {
  // Both pointers are weak, so the stored callback keeps neither the topic nor the client alive.
  std::weak_ptr<RebootTopic> self = weak_from_this();
  std::weak_ptr<utils::mqtt::Client> weak = client;
  return SubscribeTimeout(
      client, row_.Topic, row_.Qos,
      [self, weak](const utils::mqtt::Message& msg) {
        auto t = self.lock();
        if (!t) return;
        // The answer is out; the restart follows once this handler is done.
        bool restart = false;
        utils::RunGuarded("mqtt-reboot", [&] { restart = t->OnMessage(weak.lock(), msg); });
        if (restart) t->restart_.Request();
      },
      kOperationWait, PayloadLimit(maxPayload_));
}

Error RebootTopic::UnSubscribe(const ClientPtr& client) { return UnsubscribeTimeout(client, row_.Topic); }

bool RebootTopic::OnMessage(const ClientPtr& client, const utils::mqtt::Message& msg) {
  // This line is logged before any check, so a retained or oversized command also produces it.
  Log().Warning("接收到重启消息");
  // A retained command would restart the device again after every start.
  if (msg.retained) {
    Log().Warningf("重启主题：[%s], 忽略保留消息", row_.Topic);
    return false;
  }
  if (!RefuseOversized(maxPayload_, msg)) return false;
  if (template_.empty() || !vm_) {
    Log().Errorf("重启主题：[%s]内容为空, 请检查模板文件路径是否正确", row_.Topic);
    return false;
  }
  auto r = RenderMessage(*vm_, vm_mu_, template_, msg);
  if (!r) {
    Log().Errorf("重启主题：[%s], js 模板渲染后出错: %v", row_.Topic, r.error);
    return false;
  }
  auto answer = ParseObject(r.text);
  if (!answer) Log().Errorf("重启主题：[%s], 接收到的消息无效：[%s]", row_.Topic, utils::jsonparse::Cut(r.text));
  if (!answer || !StatusTrue(*answer)) {
    Log().Errorf("重启主题：[%s], js 模板返回status为false或者不存在", row_.Topic);
    return false;
  }
  // A failed or skipped answer does not stop the restart; once status is true the method returns
  // true. For example, {"status":true,"message":{"a":1}} fails to publish and still restarts.
  if (!row_.Response.IsEmpty()) {
    const nlohmann::json* message = Member(*answer, "message");
    if (message && !message->is_null()) {
      if (Error e = PublishMessage(client, row_.Response, *message)) {
        Log().Errorf("重启主题：[%s], 应答发布失败: %v", row_.Response.Topic, *e);
      } else {
        Log().Infof("重启主题：[%s], 应答发布成功", row_.Response.Topic);
      }
    }
  }
  return true;
}

}  // namespace right::outputs::mqttService::topics::subTopics
