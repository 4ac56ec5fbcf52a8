// The publish topic classes "RealData" and "History".
//
// "RealData" uploads the latest values of its tags through its template: on a
// timer, at clock boundaries, or whenever one of its tags is collected. While
// its link is down, or when a publish fails, a link that has a "History"
// topic keeps the payload in the link's store; "History" sends the kept
// payloads after every connect, oldest first, with a pause between them, and
// removes each only after its publish completed. With no pause, "History"
// keeps a window of publishes on their way and removes the payloads strictly
// in order as they are acknowledged; "RealData" likewise renders the next
// payload while earlier ones wait for their answers.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <chrono>
#include <unordered_set>
#include <vector>

#include "eventbus/eventbus.h"
#include "logger/ratelimit.h"
#include "right/outputs/mqttService/topics/js/js.h"
#include "right/outputs/mqttService/topics/pubTopics/filter.h"
#include "right/outputs/mqttService/topics/pubTopics/policy.h"
#include "right/outputs/mqttService/topics/store.h"
#include "right/outputs/mqttService/topics_base.h"
#include "utils/every.h"
#include "utils/lane.h"
#include "utils/mqtt/client.h"

namespace right::outputs::mqttService::topics::pubTopics {

inline constexpr const char* kClassRealData = "RealData";
inline constexpr const char* kClassHistory = "History";

class RealTimeDataTopic : public IPubRealDataTopic {
 public:
  // Batches of collected tags waiting for upload in collection mode; when
  // full, new tag ids join the newest batch.
  static constexpr size_t kQueueCapacity = 64;
  // Payloads on their way to the broker at once: the next one is rendered
  // while the earlier ones wait for their acknowledgement.
  static constexpr size_t kWindow = 64;

  // Reads the template, decodes the policy and sets up the interpreter; every
  // failure is logged and leaves the topic without template (or with the
  // fallback policy).
  RealTimeDataTopic(const LinkStruct& link, const PublishStruct& row, storeManager* store = &StoreInstance());
  ~RealTimeDataTopic() override;

  std::string ClassName() override { return kClassRealData; }
  // Starts the uploads of the policy's mode (once; a second Run restarts
  // them). No mode keeps a thread of its own: every upload runs on the
  // topic's lane (timer and clock uploads from the loop's timers, collected
  // batches by a drain job), so a broker that stops reading holds that lane's
  // thread only.
  Error Run(const ClientPtr& client) override;
  void Stop() override;
  void SetHasHistoryTopic(bool has) override { hasHistory_ = has; }
  void SetLinkState(bool connected) override { isConnected_ = connected; }
  void SetRelationTags(std::vector<std::string> tag_ids) override;

  const RealTimePolicy& Policy() const { return policyConfig_; }
  // One upload of `ids` now, on the caller's thread, waited for (the timers
  // call it).
  void Upload(const std::vector<std::string>& ids);

 private:
  struct Flight {
    std::unique_ptr<utils::mqtt::Delivery> delivery;
    std::shared_ptr<const std::string> payload;  // shared with the library, kept for a failure
    std::chrono::steady_clock::time_point deadline;
    bool keepOnly = false;  // made while the link was down: kept in its turn
  };

  void ArmClock(std::chrono::system_clock::time_point at);
  void CollectReader(const model::RecordsPtr& batch);
  // The collection uploads, on the lane: a few queued batches, then posted
  // again while more wait.
  void CollectPump();
  // Renders and sends (or keeps) one payload; under up_mu_.
  void Send(const std::vector<std::string>& ids);
  // Waits for the oldest payloads on their way: all of them with `all`,
  // else the ones already answered and those beyond the window; under up_mu_.
  void Settle(bool all);
  void Keep(const std::string& payload);

  PublishStruct config_;
  RealTimePolicy policyConfig_;
  std::unique_ptr<js::Interpreter> vm_;
  std::string jsTemplateContents_;
  bool hasHistory_ = false;
  std::atomic<bool> isConnected_{false};
  std::string linkName_;
  std::vector<std::string> relationTags_;
  std::unordered_set<std::string> relationSet_;
  LastRecords lastRecords_;
  storeManager* store_;
  ClientPtr client_;
  // "缓存数据" at most once a minute: it would come with every payload kept
  logger::RateLimited keptLog_{std::chrono::minutes(1)};

  std::mutex run_mu_;  // Run and Stop
  // Every upload of the topic runs here, one at a time (before the timers,
  // which are stopped before it goes).
  utils::Lane lane_;
  eventbus::Subscription reader_;
  // timer and clock modes: on the runtime's loop, uploads on the lane
  utils::EveryHandle every_;
  utils::Timer clock_;

  std::mutex up_mu_;  // one upload at a time; guards flights_ and lastTrim_
  std::deque<Flight> flights_;
  std::chrono::steady_clock::time_point lastTrim_{};

  // Collection mode queue.
  struct Pending {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;  // filled once ids are merged in
  };
  std::mutex q_mu_;
  std::deque<Pending> queue_;
  // A CollectPump is on the lane and has not yet found the queue empty: the
  // batches queued meanwhile are its, so the lane holds one pump job at most
  // however long the broker stalls.
  bool pumpQueued_ = false;
  bool stopping_ = false;  // no new pump while set
};

class HistoryTopic : public IPubTopic {
 public:
  // Sends on their way at once in a drain with no pause.
  static constexpr size_t kWindow = 64;
  // Payloads one turn of a drain starts before it gives the worker back
  // (the sends on their way stay so for the next turn).
  static constexpr size_t kTurn = 4096;
  // The pause before a drain reads again from a store that could not be
  // read (a full disk, an I/O error) while the link stays connected.
  static constexpr std::chrono::milliseconds kFetchRetry{2000};

  HistoryTopic(const LinkStruct& link, const PublishStruct& row, storeManager* store = &StoreInstance());
  ~HistoryTopic() override;

  std::string ClassName() override { return kClassHistory; }
  // Starts a drain of the link's store with `client`. The drain runs in
  // turns on the topic's lane (from a timer of the topic), never two at
  // once: a turn of an earlier connection is waited for first.
  Error Run(const ClientPtr& client) override;
  // Asks the running drain to end once the sends it has begun are settled.
  void Stop() override;

  // True while a drain runs (for tests).
  bool Draining() const { return draining_; }

 private:
  // One turn of the drain; arms the next one (at once, after the pause, or
  // after the retry period) or ends the drain.
  void Turn();
  // A payload was stored: while connected, a drain runs (again) for it.
  void Stored();

  std::string linkName_;
  PublishStruct config_;
  storeManager* store_;
  std::chrono::milliseconds pause_;
  int hook_ = 0;
  std::mutex mu_;
  ClientPtr client_;        // the connection's client between Run and Stop
  bool connected_ = false;  // between Run and Stop
  uint64_t gen_ = 0;        // counts Run and Stop: a turn of an older one ends
  bool running_ = false;    // a turn is armed or runs for the current gen_
  bool kicked_ = false;     // a payload was stored since the running turn looked
  std::atomic<bool> draining_{false};
  // a store that cannot be read fails every kFetchRetry
  logger::RateLimited fetchFailedLog_{std::chrono::minutes(1)};
  // The sends of the windowed drain on their way between its turns (turns
  // only), for connection windowGen_.
  storeManager::WindowDrain window_;
  uint64_t windowGen_ = 0;
  utils::Lane lane_;   // the turns run here
  utils::Timer turn_;  // last: stopped before the fields above go
};

// Enters "RealData" and "History" in the registry PubTopics.
void RegisterPubTopics();

}  // namespace right::outputs::mqttService::topics::pubTopics
