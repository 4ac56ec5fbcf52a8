#include "right/outputs/mqttService/topics/pubTopics/pubTopics.h"

#include <malloc.h>

#include <algorithm>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "right/outputs/mqttService/link_base.h"
#include "utils/every.h"
#include "utils/runtime.h"

namespace right::outputs::mqttService::topics::pubTopics {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// ---- RealData ----

RealTimeDataTopic::RealTimeDataTopic(const LinkStruct& link, const PublishStruct& row, storeManager* store)
    : config_(row), linkName_(link.Name), store_(store), lane_("realdata " + link.Name + " " + row.Topic, utils::Kind::Uplink) {
  std::string path, err;
  if (!js::ReadTemplate(js::kFolderRealData, row.TemplateOrMessage, jsTemplateContents_, path, &err)) {
    Log().Errorf("实时数据主题：[%s], 模板文件路径：[%s],读取出错: %v", row.Topic, path, err);
    jsTemplateContents_.clear();
  }
  RealTimePolicy decoded;
  if (ParseRealTimePolicy(row.Config, decoded, &err)) {
    policyConfig_ = std::move(decoded);
  } else {
    Log().Errorf("实时数据主题: [%s] 的上传参数：[%s],配置解析出错: %v", row.Topic, row.Config, err);
    policyConfig_ = FallbackPolicy(decoded);
  }
  try {
    vm_ = js::NewInterpreter();
  } catch (const std::exception& e) {
    Log().Errorf("实时数据主题：[%s], js 模板渲染后出错: %v", row.Topic, e.what());
    return;
  }
  if (!js::ExploreBase(*vm_, link, &err)) Log().Errorf("实时数据主题,暴露MQTT链路配置出错: %v", err);
  js::ExploreCacheJs(*vm_);
  js::ExploreQueryTagJs(*vm_);
  if (!js::ExploreDeviceExt(*vm_, link, &err)) Log().Error(err);
  if (!js::ExploreTagExt(*vm_, link, &err)) Log().Error(err);
}

RealTimeDataTopic::~RealTimeDataTopic() { Stop(); }

void RealTimeDataTopic::SetRelationTags(std::vector<std::string> tag_ids) {
  relationTags_ = std::move(tag_ids);
  relationSet_ = std::unordered_set<std::string>(relationTags_.begin(), relationTags_.end());
}

Error RealTimeDataTopic::Run(const ClientPtr& client) {
  if (jsTemplateContents_.empty() || !vm_) {
    std::string text = logger::Sprintf("实时主题：[%s]内容为空, 请检查模板文件路径是否正确", config_.Topic);
    Log().Error(text);
    return text;
  }
  if (relationTags_.empty()) {
    std::string text = logger::Sprintf("实时数据主题: [%s] 没有上传数据点", config_.Topic);
    Log().Error(text);
    return text;
  }
  Stop();
  std::lock_guard lk(run_mu_);
  client_ = client;
  const std::string& type = policyConfig_.PublishType;
  const std::string name = "realdata " + linkName_;
  if (type == kPublishTimer) {
    // on the lane: an upload runs the template and waits for the broker
    const auto period = std::chrono::seconds(std::max<uint64_t>(policyConfig_.Freq, 1));
    every_ = utils::Every(period, [this] { Upload(relationTags_); }, name, lane_);
  } else if (type == kPublishClock) {
    ArmClock(NextClockTime(std::chrono::system_clock::now(), policyConfig_.ClockFreq));
  } else if (type == kPublishCollection) {
    {
      std::lock_guard q(q_mu_);
      queue_.clear();
      stopping_ = false;
    }
    // the reader only queues the tag ids and posts the upload work to the
    // lane: called from the loop, no delivery task of its own
    reader_ = eventbus::SubscribeCollectRecords([this](const model::RecordsPtr& batch) { CollectReader(batch); },
                                                eventbus::Posted{}, name + " bus");
  } else {
    Log().Errorf("实时数据主题: [%s]不支持的上传策略类型：%s", config_.Topic, type);
  }
  return std::nullopt;
}

void RealTimeDataTopic::Stop() {
  std::lock_guard lk(run_mu_);
  every_.Stop();  // both wait for an upload that is running
  clock_.Stop();
  reader_.Cancel();
  // the collection pump ends after the batch it uploads
  {
    std::lock_guard q(q_mu_);
    stopping_ = true;
  }
  lane_.Drain();
}

// Uploads at the wall-clock time `at`, then arms the next one. A wall clock
// that was set back makes the timer end early: it waits again for the rest.
void RealTimeDataTopic::ArmClock(std::chrono::system_clock::time_point at) {
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(at - std::chrono::system_clock::now());
  if (wait.count() < 0) wait = std::chrono::milliseconds(0);
  clock_.Arm(
      wait,
      [this, at] {
        if (std::chrono::system_clock::now() < at) {
          ArmClock(at);
          return;
        }
        Upload(relationTags_);
        ArmClock(NextClockTime(std::chrono::system_clock::now(), policyConfig_.ClockFreq));
      },
      "realdata " + linkName_, lane_);
}

void RealTimeDataTopic::CollectReader(const model::RecordsPtr& batch) {
  if (!batch) return;
  std::vector<std::string> ids;
  for (const auto& r : *batch) {
    if (relationSet_.count(r.Id)) ids.push_back(r.Id);
  }
  if (ids.empty()) return;
  std::lock_guard lk(q_mu_);
  if (queue_.size() < kQueueCapacity) {
    queue_.push_back({std::move(ids), {}});
  } else {
    // Full: the ids join the newest batch. The values uploaded are the
    // cache's at render time, so nothing is lost.
    Pending& back = queue_.back();
    if (back.seen.empty()) back.seen.insert(back.ids.begin(), back.ids.end());
    for (auto& id : ids) {
      if (back.seen.insert(id).second) back.ids.push_back(std::move(id));
    }
  }
  if (!pumpQueued_ && !stopping_) {
    pumpQueued_ = true;
    lane_.Post([this] { CollectPump(); });
  }
}

void RealTimeDataTopic::CollectPump() {
  // A few batches a turn, so that other work on the pool is not held up.
  constexpr int kTurn = 16;
  constexpr utils::mqtt::Millis kLook{20};
  std::unique_lock up(up_mu_);
  for (;;) {
    for (int n = 0; n < kTurn; ++n) {
      Pending next;
      {
        std::lock_guard lk(q_mu_);
        if (stopping_ || queue_.empty()) break;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      Send(next.ids);
    }
    bool queued, stopping;
    {
      std::lock_guard lk(q_mu_);
      stopping = stopping_;
      queued = !stopping_ && !queue_.empty();
    }
    if (queued || flights_.empty()) break;
    if (stopping) {
      Settle(true);
      break;
    }
    // Nothing to render: wait a little for the oldest answer, then look for
    // new batches again (they are sent while the earlier ones wait).
    Flight& f = flights_.front();
    if (f.delivery) {
      const auto left = std::chrono::duration_cast<utils::mqtt::Millis>(f.deadline - Clock::now());
      (void)f.delivery->Wait(std::clamp(left, utils::mqtt::Millis(0), kLook));
    }
    Settle(false);
  }
  // The renders' garbage sits in the malloc arena of whichever pool thread
  // ran them; once the work is done it goes back to the system (at most once
  // a second, the walk over the heap is not free).
  const auto now = Clock::now();
  if (now - lastTrim_ >= std::chrono::seconds(1)) {
    lastTrim_ = now;
    malloc_trim(0);
  }
  up.unlock();
  std::lock_guard lk(q_mu_);
  if (!stopping_ && !queue_.empty()) {
    lane_.Post([this] { CollectPump(); });
    return;
  }
  pumpQueued_ = false;
}

void RealTimeDataTopic::Keep(const std::string& payload) {
  if (Log().Enabled(logger::INFO)) {
    keptLog_.Write(Log(), logger::INFO, logger::Sprintf("实时数据主题：[%s] 缓存数据", config_.Topic),
                   logger::SourceLocation::current());
  }
  (void)store_->StoreHistory(linkName_, payload);  // logs its own failure
}

void RealTimeDataTopic::Upload(const std::vector<std::string>& ids) {
  std::lock_guard up(up_mu_);
  Send(ids);
  Settle(true);
}

void RealTimeDataTopic::Send(const std::vector<std::string>& ids) {
  if (ids.empty() || !vm_) return;
  std::string payload;
  model::Records records = leftcache::cache::GetCacheTags(ids);
  if (records.empty()) {
    Log().Warningf("实时数据主题: [%s] 从缓存中没有获取到数据点", config_.Topic);
  } else {
    model::Records passed = Filter(std::move(records), policyConfig_.Filter, lastRecords_);
    if (passed.empty()) {
      Log().Warningf("实时数据主题: [%s] 过滤后没有数据点需要上传", config_.Topic);
    } else {
      std::string err;
      if (!vm_->SetGlobal("data", utils::jsengine::Value::Records(std::move(passed)), &err)) {
        Log().Errorf("实时数据主题[%s],暴露MQTT链路配置出错: %v", config_.Topic, err);
      } else {
        auto r = js::RunTemplate(*vm_, jsTemplateContents_);
        if (!r) {
          Log().Errorf("实时数据主题：[%s], js 模板渲染后出错: %v", config_.Topic, r.error);
        } else {
          payload = std::move(r.text);
        }
      }
    }
  }
  if (payload.empty()) {
    Log().Errorf("实时数据主题：[%s],数据长度为0", config_.Topic);
    return;
  }
  if (!isConnected_ && hasHistory_) {
    // Kept behind the payloads still on their way, whose failures are kept
    // as they come: History sends them in the order they were made.
    if (flights_.empty()) {
      Keep(payload);
      return;
    }
    Flight f;
    f.payload = std::make_shared<const std::string>(std::move(payload));
    f.keepOnly = true;
    flights_.push_back(std::move(f));
    Settle(false);
    return;
  }
  Flight f;
  f.payload = std::make_shared<const std::string>(std::move(payload));
  f.delivery = client_ ? client_->PublishAsync(config_.Topic, f.payload, config_.Qos, config_.Retain) : nullptr;
  f.deadline = Clock::now() + kOperationWait;
  flights_.push_back(std::move(f));
  Settle(false);
}

void RealTimeDataTopic::Settle(bool all) {
  while (!flights_.empty()) {
    Flight& f = flights_.front();
    if (!all && flights_.size() <= kWindow && f.delivery && !f.delivery->Done() && Clock::now() < f.deadline) return;
    if (f.keepOnly) {
      Keep(*f.payload);
      flights_.pop_front();
      continue;
    }
    utils::mqtt::Result r = utils::mqtt::Result::Refuse("no MQTT client");
    if (f.delivery) {
      const auto left = std::chrono::duration_cast<utils::mqtt::Millis>(f.deadline - Clock::now());
      r = f.delivery->Wait(std::max(left, utils::mqtt::Millis(0)));
      if (r.outcome == utils::mqtt::Outcome::TimedOut)
        r.error = "no acknowledgement within " + std::to_string(kOperationWait.count()) + " ms";
    }
    if (r.ok()) {
      Log().Infof("实时数据主题：[%s] Publish Success", config_.Topic);
    } else {
      Log().Errorf("Publish failure topic:%s,error：%v", config_.Topic, r.error);
      Log().Errorf("实时数据主题：[%s] Publish Failure,%v", config_.Topic, r.error);
      if (hasHistory_) Keep(*f.payload);
    }
    flights_.pop_front();
  }
}

// ---- History ----

HistoryTopic::HistoryTopic(const LinkStruct& link, const PublishStruct& row, storeManager* store)
    : linkName_(link.Name),
      config_(row),
      store_(store),
      pause_(HistoryPause(row.Config)),
      lane_("history " + link.Name + " " + row.Topic, utils::Kind::Uplink) {
  hook_ = store_->AddStoredHook(linkName_, [this] { Stored(); });
}

HistoryTopic::~HistoryTopic() {
  store_->RemoveStoredHook(hook_);
  {
    std::lock_guard lk(mu_);
    connected_ = false;
    ++gen_;
  }
  turn_.Stop();  // waits for a turn that runs
}

Error HistoryTopic::Run(const ClientPtr& client) {
  {
    std::lock_guard lk(mu_);
    connected_ = true;
    client_ = client;
    ++gen_;
    running_ = true;
    kicked_ = false;
    draining_ = true;
  }
  // waits for a turn of the earlier connection that runs
  turn_.Arm(std::chrono::milliseconds(0), [this] { Turn(); }, "history " + linkName_, lane_);
  return std::nullopt;
}

void HistoryTopic::Stop() {
  std::lock_guard lk(mu_);
  connected_ = false;
  client_.reset();
  ++gen_;
  running_ = false;
  draining_ = false;
}

void HistoryTopic::Stored() {
  {
    std::lock_guard lk(mu_);
    if (!connected_) return;  // the next connect drains it
    kicked_ = true;
    if (running_) return;
    running_ = true;
    draining_ = true;
  }
  turn_.Arm(std::chrono::milliseconds(0), [this] { Turn(); }, "history " + linkName_, lane_);
}

// One turn: sends stored payloads oldest first, then arms the next turn.
// With no pause a window of sends is on its way and the turn ends after
// starting kTurn payloads (the window stays on its way for the next turn,
// so the broker never waits for us), when the store is empty, or at a
// failed send; with a pause a turn sends one payload. A failed send keeps
// its payload; while the client stays connected the drain tries again after
// the link's retry period, so stored payloads are not held back until the
// connection happens to drop. A store that cannot be read (a full disk, an
// I/O error) is read again after kFetchRetry while the client stays
// connected: only an empty store ends the drain. A payload stored while the
// drain runs is picked up before it ends.
void HistoryTopic::Turn() {
  ClientPtr client;
  uint64_t gen;
  {
    std::unique_lock lk(mu_);
    if (!connected_ || !running_) {  // stopped: the next Run arms again
      lk.unlock();
      window_.Clear();  // the records of sends on their way stay in the store
      return;
    }
    client = client_;
    gen = gen_;
  }
  auto current = [&] {
    std::lock_guard lk(mu_);
    return gen == gen_;
  };
  storeManager::DrainStep step;
  bool more = false;  // the windowed turn ended on its budget, or sends are on their way
  if (pause_.count() > 0 || !client) {
    step = store_->SendFirstRowHistory(linkName_, [&](const std::string& payload) {
      return PublishTimeout(client, config_.Topic, config_.Qos, config_.Retain, payload);
    });
  } else {
    if (windowGen_ != gen) {  // sends of an earlier connection: their records stay
      window_.Clear();
      windowGen_ = gen;
    }
    auto w = store_->SendWindowHistory(
        linkName_, kWindow, window_,
        [&](const std::string& payload) -> storeManager::SendWait {
          std::shared_ptr<utils::mqtt::Delivery> d =
              client->PublishAsync(config_.Topic, payload, config_.Qos, config_.Retain);
          return [this, d]() -> Error {
            utils::mqtt::Result r = d->Wait(kOperationWait);
            if (r.ok()) return std::nullopt;
            Log().Errorf("Publish failure topic:%s,error：%v", config_.Topic, r.error);
            return r.error;
          };
        },
        [&] { return !current(); }, kTurn);
    step.fetched = w.fetched;
    step.failed = w.failed;
    step.err = std::move(w.err);
    // the budget is spent, or sends are still on their way: the next turn
    // goes on at once
    more = w.started >= kTurn || window_.InFlight() > 0;
  }
  auto next = [&](std::chrono::milliseconds after) {
    turn_.Arm(after, [this] { Turn(); }, "history " + linkName_, lane_);
  };
  std::unique_lock lk(mu_);
  if (gen != gen_) return;  // stopped, or a new connection armed its own turn
  if (!step.fetched && step.failed) {
    // what the store keeps stays there: read again after a pause (not at
    // once, however many payloads are stored meanwhile)
    fetchFailedLog_.Errorf(Log(), "历史主题:[%s] 从缓存中获取第一条历史数据出错:%s", config_.Topic,
                           step.err.value_or(""));
    kicked_ = false;
    if (client && client->IsConnected()) {
      lk.unlock();
      next(kFetchRetry);
      return;
    }
    running_ = false;  // connection lost: the next connect drains
    draining_ = false;
    return;
  }
  if (!step.fetched) {
    if (kicked_) {  // stored since: look again
      kicked_ = false;
      lk.unlock();
      next(std::chrono::milliseconds(0));
      return;
    }
    Log().Errorf("历史主题:[%s] 从缓存中获取第一条历史数据出错:%s", config_.Topic, step.err.value_or(""));
    running_ = false;
    draining_ = false;
    return;
  }
  if (step.err) {
    Log().Errorf("历史主题:[%s] Publish History Failure,%v", config_.Topic, *step.err);
    if (client && client->IsConnected()) {
      lk.unlock();
      next(ConnectRetryPeriod());
      return;
    }
    running_ = false;  // connection lost: the next connect drains
    draining_ = false;
    return;
  }
  lk.unlock();
  next(more || pause_.count() == 0 ? std::chrono::milliseconds(0) : pause_);
}

void RegisterPubTopics() {
  AddPubTopic(kClassRealData, [](const LinkStruct& link, const PublishStruct& row) -> PubTopicPtr {
    return std::make_shared<RealTimeDataTopic>(link, row);
  });
  AddPubTopic(kClassHistory, [](const LinkStruct& link, const PublishStruct& row) -> PubTopicPtr {
    return std::make_shared<HistoryTopic>(link, row);
  });
}

}  // namespace right::outputs::mqttService::topics::pubTopics
