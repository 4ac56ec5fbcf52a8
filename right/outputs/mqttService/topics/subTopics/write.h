// The subscribe topic "Write": a template turns a request into tag writes on
// WriteEventBus, and a second template turns the results coming back on
// WriteResultEventBus into answers.
//
// Every write goes to the bus with a token of its own and waits under it
// until the result carrying that token arrives; that result answers it, once,
// with its own "seq". Results of other writes (other topics, other
// components) answer nothing here. The request handler (on the client's message task) and the
// result task share one interpreter: one lock per topic covers every template
// run and every rebinding of "MQTTPublish".
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "right/outputs/mqttService/topics/js/js.h"
#include "right/outputs/mqttService/topics_base.h"

namespace right::outputs::mqttService::topics::subTopics {

inline constexpr const char* kClassWrite = "Write";

// The writes waiting for their results, each under its write token. Bounded
// per tag, as a whole and in time: a result that never comes (a device that
// does not answer, a driver library that reports no results, a result the
// bus could not hand over) must not keep its entry for the life of the
// process. A write that finds its tag (or the table) full takes the place of
// the oldest waiting write of the tag (of the table), which is handed back
// for its caller to answer as failed under its own seq; a later result for
// it answers nothing. An entry that expires is forgotten likewise. Safe for
// concurrent use.
class PendingWrites {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes kept per tag at most; beyond it the tag's oldest gives way.
  static constexpr size_t kPerTagLimit = 256;
  // Writes kept in all at most; beyond it the oldest gives way.
  static constexpr size_t kTotalLimit = 10000;
  // How long a write waits for its result before its entry expires: it is
  // then dropped unanswered (an input that reports no results, such as some
  // driver libraries, never answers), with one INFO line a pass.
  static constexpr std::chrono::seconds kDefaultExpiry{120};

  // A write waiting for its result: its token, tag, value and the text
  // handed to the answer template as "seq".
  struct Write {
    model::WriteToken token = 0;
    std::string tagId;
    std::string value;
    std::string seq;
  };

  explicit PendingWrites(Clock::duration expiry = kDefaultExpiry) : expiry_(expiry) {}

  // Keeps `w`; false, and nothing kept, when its token is kept already. A
  // write that gave way for it is put in `dropped` (when given).
  bool Push(Write w, std::optional<Write>* dropped = nullptr);
  // Takes the write waiting under the result's token; nothing when none does
  // (a write of someone else, an expired or dropped entry, a second result).
  std::optional<std::string> Pop(model::WriteToken token);
  size_t Waiting(const std::string& tagId) const;
  size_t Size() const;

 private:
  struct Entry {
    Write w;
    Clock::time_point at;
  };
  using Order = std::list<Entry>;
  // The entries that expired in one pass: how many, and the first.
  struct Expired {
    size_t count = 0;
    std::string firstSeq;
    std::string firstTag;
  };
  void Erase(Order::iterator it);         // under mu_
  Expired Expire(Clock::time_point now);  // under mu_
  void Report(const Expired& e) const;    // outside mu_: logs them

  const Clock::duration expiry_;
  mutable std::mutex mu_;
  Order order_;  // every entry, oldest first
  std::unordered_map<model::WriteToken, Order::iterator> byToken_;
  std::unordered_map<std::string, size_t> perTag_;  // entries per tag id
};

// One write of a request result.
struct WriteTagStruct {
  std::string writeTagID;
  std::string writeValue;
  std::string seq;
};

// The request template's result.
struct writesRetrunStruct {
  std::string topic;
  std::string value;
  std::vector<WriteTagStruct> writeTags;
};

// Parses a request result: a JSON object whose "topic" and "value" are texts
// and whose "writeTags" is an array of objects with the texts "writeTagID",
// "writeValue" and "seq"; members may be absent or null. A member of another
// type makes the whole result unusable (false).
bool ParseWriteRequest(const std::string& text, writesRetrunStruct& out);

// The answer template's result: "topic" and "value" texts. False when it is
// no such object.
bool ParseWriteAnswer(const std::string& text, std::string& topic, std::string& value);

class WriteTopic : public ISubTopic, public std::enable_shared_from_this<WriteTopic> {
 public:
  // Results the result subscription holds while it answers earlier ones (each answer
  // may wait for the broker): a burst of results is answered whole instead
  // of losing every result the bus could not hand over within its second.
  static constexpr size_t kResultBacklog = 4096;

  // Reads the request template from "mqtt/write"; a file that cannot be read
  // leaves the topic without interpreter, and it never subscribes.
  WriteTopic(const LinkStruct& link, const SubscribeStruct& row);
  ~WriteTopic() override;

  std::string ClassName() override { return kClassWrite; }
  // Starts the result task (when a response is configured), binds
  // "MQTTPublish" to `client` and subscribes. "vm is nil" without template.
  Error Subscribe(const ClientPtr& client) override;
  // Ends the result task, then unsubscribes.
  Error UnSubscribe(const ClientPtr& client) override;

  // One request, as the subscription hands it over. A write to a tag the
  // registry does not know, or one that finds no room to wait for its result
  // (see PendingWrites), is answered failed at once (when answers are
  // configured) and neither published nor kept waiting.
  void OnRequest(const ClientPtr& client, const utils::mqtt::Message& msg);

  // The tag registry the requests are checked against (the process-wide one
  // unless a test sets its own).
  void SetRegistry(leftcache::IStructure* registry) { registry_ = registry; }

  PendingWrites& Pending() { return pending_; }
  bool ResultTaskRunning();

 private:
  void StartResultTask(const ClientPtr& client);
  void StopResultTask();
  void OnResult(const model::GoWriteResult& result, const std::string& answerTemplate,
                const std::weak_ptr<utils::mqtt::Client>& client);
  void Answer(const model::GoWriteResult& result, const std::string& seq, const std::string& answerTemplate,
              const ClientPtr& client);

  SubscribeStruct row_;
  int64_t maxPayload_;
  leftcache::IStructure* registry_;
  std::string template_;
  std::unique_ptr<js::Interpreter> vm_;
  std::mutex vm_mu_;  // every template run and every binding of "MQTTPublish"
  PendingWrites pending_;

  std::mutex task_mu_;
  eventbus::Subscription resultSub_;
  std::string answerTemplate_;  // under task_mu_, set while the result subscription runs
};

}  // namespace right::outputs::mqttService::topics::subTopics
