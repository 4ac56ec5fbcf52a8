// The built-in input "KNX_IP": reads and writes KNX group objects over
// KNXnet/IP routing.
//
// Every channel of the task document opens a group router on a named network
// interface, announces its writable tags, polls its readable tags once or a
// few times at start, turns group value responses and writes seen on the bus
// into records, and sends queued writes as group value writes at least 100 ms
// apart, answering each once.
//
// Where the work runs: the socket and every pause and interval are on the
// event loop (one strand per channel); sends, which may wait for the routing
// client's send lock, and hand-overs to the pipelines run on the worker pool;
// received telegrams go on in arrival order: straight from the strand when
// the read path takes them at once, else through the channel's one receive
// task, which hands over together what came together.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "left/inputs/inputs.h"
#include "left/inputs/knxip/dpt/dpt.h"
#include "left/inputs/knxip/router.h"
#include "logger/ratelimit.h"
#include "model/model.h"
#include "utils/lane.h"

namespace left::inputs::knxip {

inline constexpr const char* kInputKey = "KNX_IP";

// Registers "KNX_IP" in the input registry.
void Register();

// Numeric settings of the task document: a JSON number, truncated toward
// zero. Empty (the default stays) for any other value; a negative value or
// one beyond the 64-bit range also logs an ERROR naming the key.
std::optional<uint64_t> Uint64(const nlohmann::json& value, const std::string& key);
std::optional<int64_t> Int(const nlohmann::json& value, const std::string& key);

struct KNXTag {
  std::string TagId;
  std::string GroupAddr;  // as configured
  std::string DataType;   // trimmed
  std::string ObjectType;
};

struct KNXWriteItem {
  std::string TagId;
  std::string WriteValue;
  model::WriteToken Token = 0;  // the write's own, given back with its result
};

class KNXChannel : public std::enable_shared_from_this<KNXChannel>, public IHandsOver {
 public:
  static constexpr size_t kDefaultWriteQueueLimit = 1000;
  static constexpr std::chrono::milliseconds kWriteSpacing{100};
  // Telegrams to a group address no tag collects are logged once for the
  // address, then at most once a period for it.
  static constexpr std::chrono::minutes kNotCollectedPeriod{1};

  KNXChannel(boost::asio::any_io_executor ex, std::stop_token stop);
  ~KNXChannel();

  // Announces, connects and starts the channel's work (the caller's task).
  void RunKnx();
  // Queues a write of a tag of this channel (any task). Its result, whether
  // refused at once or sent later, carries `token`.
  void Write(const std::string& tag_id, const std::string& value, model::WriteToken token = 0);
  // Stops the channel's work and joins its receive task.
  void Stop();

  // Configuration (filled while reading the task document).
  std::unordered_map<std::string, KNXTag> WriteTagId2KNXTag;
  std::vector<KNXTag> ReadTagId2KNXTag;
  std::unordered_map<uint16_t, KNXTag> GroupAddr2KNXTag;  // by the parsed group address
  std::string MultiCastIP = "224.0.23.12";
  int64_t BindPort = 3671;
  std::string BindNetInterface = "eth0";
  std::string IndividualAddr = "0.0.15";
  uint64_t PollInterval = 1000;
  uint64_t PollCount = 1;
  uint64_t CommInterval = 100;
  size_t WriteQueueLimit = kDefaultWriteQueueLimit;
  size_t RecvQueueLimit = GroupRouter::kDefaultQueueLimit;

  // For tests: the socket the channel uses instead of opening one.
  std::shared_ptr<knxnet::Socket> TestSocket;
  // For tests: the clock of the lines about addresses no tag collects
  // (empty: the steady clock); set before the channel runs.
  std::function<std::chrono::steady_clock::time_point()> TestClock;
  std::shared_ptr<GroupRouter> Client() const;

 private:
  enum class State { Configured, Connected, Failed };

  void Report(const std::string& tag_id, uint8_t status, const std::string& value);
  void RecvLoop(std::stop_token st);
  // Adds the record of one received telegram to `out`: on the receive task,
  // or on the socket's strand while that task is idle (never both at once).
  void HandleEvent(const GroupEvent& ev, model::Records& out);
  bool SendRead(const KNXTag& tag);
  util::Error SendWrite(const KNXTag& tag, const std::string& value);
  void PollTag(uint64_t round, size_t index);
  void PollRoundEnd(uint64_t round);
  void KickWrites();
  void WriteStep();
  // Runs `job` on the channel's lane: the channel's sends (polls and
  // writes) run one at a time, and a line that stays busy holds only them.
  void Post(std::function<void()> job);
  // Runs `job` on the channel's lane after `d`, unless the channel stops.
  void After(boost::asio::steady_timer& timer, std::chrono::milliseconds d, std::function<void()> job);
  void CloseClient();

  boost::asio::any_io_executor ex_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer poll_timer_;
  boost::asio::steady_timer write_timer_;
  std::stop_token stop_;

  mutable std::mutex mu_;  // state_, client_, queue_, writing_
  State state_ = State::Configured;
  std::shared_ptr<GroupRouter> client_;
  std::deque<KNXWriteItem> queue_;
  bool writing_ = false;
  std::jthread recv_;
  utils::Lane lane_{"knx channel", utils::Kind::Knx};
  // Jobs posted to the lane and not yet ended (shared: the last job may
  // hold the last reference to the channel).
  std::shared_ptr<std::atomic<int>> jobs_ = std::make_shared<std::atomic<int>>(0);
  // HandleEvent's codecs, one per group address as telegrams come.
  std::unordered_map<uint16_t, std::unique_ptr<dpt::DataPointType>> recv_codecs_;
  // Data that does not decode as its tag's type, logged at most once a second.
  logger::RateLimited unpack_failed_;
  // Telegrams to addresses no tag collects, a limit for each address (one
  // of 65,536 group addresses at most).
  logger::RateLimitedByKey not_collected_;
};

class KNXDriver final : public IInputPlugin, public IInputWritePlugin {
 public:
  // The loop the channels' sockets and timers run on (the process's by default).
  explicit KNXDriver(std::optional<boost::asio::any_io_executor> ex = std::nullopt);
  ~KNXDriver() override;

  inputs::Error Start(const std::string& task) override;
  void Stop() override;
  void EnableWriteCallBack() override {}
  void Write(const std::vector<model::GoWriteItem>& items) override;

  // The channels read from the document, before they run (tests set TestSocket).
  std::vector<std::shared_ptr<KNXChannel>> ParseTask(const nlohmann::json& task);
  std::vector<std::shared_ptr<KNXChannel>> Channels() const;
  // Runs channels that ParseTask returned.
  void Run(const std::vector<std::shared_ptr<KNXChannel>>& channels);

 private:
  std::shared_ptr<KNXChannel> parseChannelConfig(const nlohmann::json& element);

  boost::asio::any_io_executor ex_;
  std::stop_source stop_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<KNXChannel>> tagId2Instance;
  std::vector<std::shared_ptr<KNXChannel>> knxInstances;
};

}  // namespace left::inputs::knxip
