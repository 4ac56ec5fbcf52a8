/*
 * Implements the Write subscribe topic. A request is rendered by its template into an
 * acknowledgement and a list of tag writes, and each known tag's write is published on the event
 * bus. When a response is configured, results coming back from the bus are answered through a
 * second template. PendingWrites links each write's token to the seq it must be answered under,
 * caps how many writes wait per tag and in total, and drops entries that wait past the expiry.
 * Subscribe starts the result subscription and UnSubscribe or the destructor cancels it; writes
 * wait for results only while it is active.
 */
#include "right/outputs/mqttService/topics/subTopics/write.h"

#include <algorithm>

#include "right/outputs/mqttService/topics/subTopics/common.h"
#include "utils/jsonparse/jsonparse.h"
#include "utils/task.h"

namespace right::outputs::mqttService::topics::subTopics {
namespace {

// A text member: absent and null give "", a text its value; any other type
// fails.
bool TextMember(const nlohmann::json& object, std::string_view key, std::string& out) {
  const nlohmann::json* m = Member(object, key);
  if (!m || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

}  // namespace

// Expired entries are removed under the lock but reported only after it is released. A token
// already present keeps its entry and returns false with nothing dropped. At the per-tag limit the
// tag's oldest entry gives way; otherwise, at the total limit, the oldest entry of all gives way.
bool PendingWrites::Push(Write w, std::optional<Write>* dropped) {
  const Clock::time_point now = Clock::now();
  Expired expired;
  bool kept = false;
  {
    std::lock_guard lk(mu_);
    expired = Expire(now);
    if (!byToken_.contains(w.token)) {
      auto tag = perTag_.find(w.tagId);
      Order::iterator out = order_.end();
      // The per-tag case is checked first. Removing one of the same tag's entries also keeps the
      // total within its limit.
      if (tag != perTag_.end() && tag->second >= kPerTagLimit) {
        out = std::find_if(order_.begin(), order_.end(), [&](const Entry& e) { return e.w.tagId == w.tagId; });
      } else if (order_.size() >= kTotalLimit) {
        out = order_.begin();
      }
      if (out != order_.end()) {
        // The write is copied before Erase because Erase invalidates out.
        Write gone = out->w;  // Erase reads its tag and token
        Erase(out);
        if (dropped) *dropped = std::move(gone);
      }
      ++perTag_[w.tagId];
      // The token is copied before w is moved into the entry, so the map key is never read from a
      // moved-from write.
      const model::WriteToken token = w.token;
      byToken_[token] = order_.insert(order_.end(), Entry{std::move(w), now});
      kept = true;
    }
  }
  Report(expired);
  return kept;
}

// Returns the seq and removes the entry. A token that is unknown, already popped or just expired
// gives nullopt.
std::optional<std::string> PendingWrites::Pop(model::WriteToken token) {
  Expired expired;
  std::optional<std::string> seq;
  {
    std::lock_guard lk(mu_);
    expired = Expire(Clock::now());
    auto it = byToken_.find(token);
    if (it != byToken_.end()) {
      seq = std::move(it->second->w.seq);
      Erase(it->second);
    }
  }
  Report(expired);
  return seq;
}

void PendingWrites::Erase(Order::iterator it) {
  auto tag = perTag_.find(it->w.tagId);
  // A tag's count is removed when it reaches zero, so perTag_ holds only tags with waiting writes
  // and Waiting reports 0 for any other tag.
  if (--tag->second == 0) perTag_.erase(tag);
  byToken_.erase(it->w.token);
  order_.erase(it);
}

PendingWrites::Expired PendingWrites::Expire(Clock::time_point now) {
  Expired e;
  // Entries are appended with the current time, so the loop stops at the first entry still within
  // the expiry.
  while (!order_.empty() && now - order_.front().at >= expiry_) {
    // Only the first expired entry's seq and tag are kept, for one summarised log line.
    if (e.count++ == 0) {
      e.firstSeq = order_.front().w.seq;
      e.firstTag = order_.front().w.tagId;
    }
    Erase(order_.begin());
  }
  return e;
}

void PendingWrites::Report(const Expired& e) const {
  if (e.count == 0) return;
  Log().Infof("%d writes got no result within %v s and are dropped unanswered (the first seq %s, tag %s)", e.count,
              std::chrono::duration<double>(expiry_).count(), e.firstSeq, e.firstTag);
}

size_t PendingWrites::Waiting(const std::string& tagId) const {
  std::lock_guard lk(mu_);
  auto it = perTag_.find(tagId);
  return it == perTag_.end() ? 0 : it->second;
}

size_t PendingWrites::Size() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

// out is reset first. On a false return it may still hold the members read before the failure. A
// JSON null gives true with an empty request, and {"writeTags":[null]} gives one empty write. A
// non-text member anywhere fails the whole request.
bool ParseWriteRequest(const std::string& text, writesRetrunStruct& out) {
  out = {};
  // The depth check runs before parsing, so deeply nested input is never built into a JSON tree.
  if (!RefuseTooDeep(text)) return false;
  nlohmann::json j = utils::jsonparse::Parse(text, false);
  if (j.is_discarded()) return false;
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  if (!TextMember(j, "topic", out.topic) || !TextMember(j, "value", out.value)) return false;
  const nlohmann::json* tags = Member(j, "writeTags");
  if (!tags || tags->is_null()) return true;
  if (!tags->is_array()) return false;
  for (const auto& e : *tags) {
    WriteTagStruct w;
    if (e.is_null()) {
      out.writeTags.push_back(w);
      continue;
    }
    if (!e.is_object()) return false;
    if (!TextMember(e, "writeTagID", w.writeTagID) || !TextMember(e, "writeValue", w.writeValue) ||
        !TextMember(e, "seq", w.seq)) {
      return false;
    }
    out.writeTags.push_back(std::move(w));
  }
  return true;
}

// The answer must be an object; topic and value must each be a text, null or absent.
bool ParseWriteAnswer(const std::string& text, std::string& topic, std::string& value) {
  topic.clear();
  value.clear();
  auto j = ParseObject(text);
  if (!j) return false;
  return TextMember(*j, "topic", topic) && TextMember(*j, "value", value);
}

WriteTopic::WriteTopic(const LinkStruct& link, const SubscribeStruct& row)
    : row_(row), maxPayload_(link.MaxPayload), registry_(&leftcache::structure::Instance()) {
  if (!LoadTopicTemplate(js::kFolderWrite, row.Template, "写控制主题：[%s], 模板文件路径：[%s],读取出错: %v", row.Topic,
                         template_)) {
    return;
  }
  vm_ = TopicInterpreter(link, true);
}

WriteTopic::~WriteTopic() { StopResultTask(); }

Error WriteTopic::Subscribe(const ClientPtr& client) {
  // Without an interpreter the template failed to load, and the topic refuses to subscribe.
  if (!vm_) return std::string("vm is nil");
  // The result task starts before the subscription, so the first request already sees it.
  if (!row_.Response.IsEmpty()) StartResultTask(client);
  {
    std::lock_guard lk(vm_mu_);
    // The template's publishing is bound to this client under vm_mu_, since request and answer
    // renders share the interpreter.
    js::ExploreMQTTPubJs(*vm_, client);
  }
  return SubscribeTopic(client, row_, weak_from_this(), "mqtt-write", &WriteTopic::OnRequest, maxPayload_);
}

Error WriteTopic::UnSubscribe(const ClientPtr& client) {
  StopResultTask();
  return UnsubscribeTimeout(client, row_.Topic);
}

bool WriteTopic::ResultTaskRunning() {
  std::lock_guard lk(task_mu_);
  return resultSub_.Active();
}

void WriteTopic::OnRequest(const ClientPtr& client, const utils::mqtt::Message& msg) {
  if (!RefuseOversized(maxPayload_, msg)) return;
  if (template_.empty()) {
    Log().Errorf("写控制主题：[%s]内容为空, 请检查模板文件路径是否正确", row_.Topic);
    return;
  }
  auto r = RenderMessage(*vm_, vm_mu_, template_, msg, true);
  if (!r) {
    Log().Errorf("写控制主题：[%s], js 模板渲染后出错: %v", row_.Topic, r.error);
    return;
  }
  if (r.text.empty()) return;
  writesRetrunStruct req;
  if (!ParseWriteRequest(r.text, req)) return;

  // The immediate acknowledgement, not waited for.
  if (!req.topic.empty() && client) {
    // QoS 0 and a zero wait: only a refusal is logged, and a later failure goes unnoticed.
    utils::mqtt::Result p = client->Publish(req.topic, req.value, 0, false, utils::mqtt::Millis(0));
    if (p.outcome == utils::mqtt::Outcome::Refused) {
      Log().Errorf("Publish failure topic:%s,error：%v", req.topic, p.error);
    }
  }
  // Without a result task (no response, or its template cannot be read) no
  // result is ever answered: nothing waits for one.
  std::string answerTemplate;
  {
    std::lock_guard lk(task_mu_);
    // The template is copied under the lock, so this request answers with one template even if the
    // task restarts meanwhile.
    if (resultSub_.Active()) answerTemplate = answerTemplate_;
  }
  const bool answered = !answerTemplate.empty();
  size_t gaveWay = 0;
  std::string firstGaveWay;
  for (const auto& w : req.writeTags) {
    // Without a seq the write value stands in for it. For example, {writeTagID:"t1",
    // writeValue:"5"} is answered under seq "5".
    std::string seq = w.seq.empty() ? w.writeValue : w.seq;
    model::TagModel tag;
    if (!registry_->GetTagInfoFromTag(w.writeTagID, tag)) {
      // Nothing would ever answer it: the write converter's refusal is
      // taken here, without a bus round trip and without an entry.
      if (answered) Answer({w.writeTagID, w.writeValue, false}, seq, answerTemplate, client);
      continue;
    }
    model::GoWriteItem item{w.writeTagID, w.writeValue};
    if (answered) {
      // A token and a PendingWrites entry exist only when answers are made. Otherwise the write is
      // published without a new token and nothing waits for its result.
      item.Token = model::NewWriteToken();
      std::optional<PendingWrites::Write> dropped;
      pending_.Push({item.Token, w.writeTagID, w.writeValue, std::move(seq)}, &dropped);
      // The oldest waiting write of the tag gave way: answered failed under
      // its own seq; its result, should it still come, answers nothing.
      if (dropped) {
        if (gaveWay++ == 0) firstGaveWay = dropped->seq;
        Answer({dropped->tagId, dropped->value, false}, dropped->seq, answerTemplate, client);
      }
    }
    // The write is published after Push, so a result that comes back quickly already finds its
    // entry.
    eventbus::PublishWrite(model::WriteItemList{std::move(item)});
  }
  if (gaveWay > 0) {
    Log().Warningf(
        "write topic [%s]: %d waiting writes (the first seq %s) answered as failed to make room, too many wait for "
        "their results (at most %d per tag, %d in all)",
        row_.Topic, gaveWay, firstGaveWay, PendingWrites::kPerTagLimit, PendingWrites::kTotalLimit);
  }
}

void WriteTopic::StartResultTask(const ClientPtr& client) {
  StopResultTask();  // a task of an earlier connection that was not ended
  const ResponseStruct& resp = row_.Response;
  if (resp.TemplateOrMessage.empty()) {
    Log().Errorf("写结果通知主题：[%s]内容为空, 请检查模板文件路径是否正确", resp.Topic);
    return;
  }
  std::string text, path, err;
  if (!js::ReadTemplate(js::kFolderWriteResponse, resp.TemplateOrMessage, text, path, &err)) {
    Log().Errorf("写结果通知主题：[%s]模板读取出错，%s", resp.TemplateOrMessage, err);
    return;
  }
  if (text.empty()) {
    Log().Errorf("写结果通知主题：[%s]内容为空, 请检查模板文件路径是否正确", resp.Topic);
    return;
  }
  std::weak_ptr<utils::mqtt::Client> weak = client;
  // The template is copied because text itself is moved into the callback.
  std::string answer = text;
  auto sub = eventbus::SubscribeWriteResult(
      [this, text = std::move(text), weak](const model::GoWriteResult& result) { OnResult(result, text, weak); },
      kResultBacklog, "mqtt-write-result");
  // answerTemplate_ and resultSub_ are set together under task_mu_, so OnRequest sees a template
  // only while the subscription is active.
  std::lock_guard lk(task_mu_);
  answerTemplate_ = std::move(answer);
  resultSub_ = std::move(sub);
}

void WriteTopic::StopResultTask() {
  eventbus::Subscription sub;
  {
    std::lock_guard lk(task_mu_);
    sub = std::move(resultSub_);
    answerTemplate_.clear();
  }
  // Cancel runs outside task_mu_, so requests are not held up while it waits.
  sub.Cancel();  // waits for an answer that runs
}

void WriteTopic::OnResult(const model::GoWriteResult& result, const std::string& answerTemplate,
                          const std::weak_ptr<utils::mqtt::Client>& client) {
  utils::RunGuarded("mqtt-write-result", [&] {
    if (result.Token == 0) return;  // a write nobody waits for by token
    auto seq = pending_.Pop(result.Token);
    if (!seq) return;  // a write of someone else, or one no longer waited for
    Answer(result, *seq, answerTemplate, client.lock());
  });
}

// Renders under vm_mu_ with the result as "data" and seq as a global. If the text parses as an
// object with a non-empty topic, its value is published there with the response QoS and retain,
// without waiting. Any other text is published whole on the response topic.
void WriteTopic::Answer(const model::GoWriteResult& result, const std::string& seq, const std::string& answerTemplate,
                        const ClientPtr& client) {
  const ResponseStruct& resp = row_.Response;
  utils::jsengine::Result r;
  {
    std::lock_guard lk(vm_mu_);
    std::string err;
    // If the result view cannot be set, the template does not run and the error is logged.
    if (!js::SetWriteResultView(*vm_, "data", result, &err)) {
      r.error = err;
    } else {
      vm_->SetGlobal("seq", js::Value(seq));
      r = js::RunTemplate(*vm_, answerTemplate);
    }
  }
  if (!r) {
    Log().Error(r.error);
    Log().Errorf("写结果通知主题：[%s],模板渲染后出错:%s", resp.Topic, r.error);
    return;
  }
  if (r.text.empty()) return;
  std::string topic, value;
  // For example, {"topic":"r/1","value":"ok"} publishes "ok" on r/1. A plain "done", or an object
  // without a topic, is published as it is on resp.Topic.
  if (ParseWriteAnswer(r.text, topic, value) && !topic.empty()) {
    if (client) {
      utils::mqtt::Result p = client->Publish(topic, value, resp.Qos, resp.Retain, utils::mqtt::Millis(0));
      if (p.outcome == utils::mqtt::Outcome::Refused) {
        Log().Errorf("Publish failure topic:%s,error：%v", topic, p.error);
      }
    }
    Log().Infof("写结果通知主题：[%s],写操作点:[%s],值:[%s],状态:[%v]", topic, result.TagId, result.TagValue,
                result.Status);
    return;
  }
  (void)PublishTimeout(client, resp.Topic, resp.Qos, resp.Retain, r.text);
  Log().Infof("写结果通知主题：[%s],写操作点:[%s],值:[%s],状态:[%v]", resp.Topic, result.TagId, result.TagValue,
              result.Status);
}

}  // namespace right::outputs::mqttService::topics::subTopics
