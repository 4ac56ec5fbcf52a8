/*
 * Implements the KNX_IP input. KNXDriver parses the task JSON into KNXChannel objects, indexes
 * every tag id to its channel, and runs each channel. RunKnx announces the writable tags, opens a
 * GroupRouter, and then starts three flows. Received telegrams become records through HandleEvent,
 * either by the direct callback or by the receive task. A poll chain made of PollTag and
 * PollRoundEnd is paced by poll_timer_. A write chain made of WriteStep drains queue_, and mu_
 * with writing_ keeps only one such chain running. Pauses are armed on strand_ by After, and the
 * work itself runs on the channel's lane through Post. Stop closes the client, cancels both
 * timers, joins the receive task and waits for the lane to drain.
 */
#include "left/inputs/knxip/knxip.h"

#include <net/if.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cmath>
#include <ctime>
#include <future>

#include "logger/sprintf.h"
#include "utils/runtime.h"
#include "utils/task.h"

namespace left::inputs::knxip {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kGood = 0xC0;
constexpr uint8_t kBad = 0;
// Intervals are kept far from the clock's range (about 31 years).
constexpr uint64_t kMaxIntervalMs = 1'000'000'000'000ULL;

// Record timestamps are whole seconds since the epoch.
int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Clamps before narrowing, so a configured UINT64_MAX becomes 10^12 ms instead of wrapping to -1
// in the cast to int64_t.
std::chrono::milliseconds Ms(uint64_t v) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(v, kMaxIntervalMs)));
}

// Returns an empty string for input that is all whitespace; for example, " 9.001\n" gives b=1 and
// e=5, so the result is "9.001".
std::string TrimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A text key; a value of another kind counts as missing.
std::string Text(const json& obj, const char* key, std::string def = "") {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return def;
  return it->get<std::string>();
}

// Each char is cast to unsigned char first because std::tolower is undefined for negative char
// values.
std::string ToLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Callers return nullopt after this, so the setting keeps its default.
void OutOfRange(const std::string& key, const json& value) {
  Log().Errorf("task json field [%s] value %s is out of range, the default is kept", key, value.dump());
}

}  // namespace

// nlohmann reports unsigned numbers as integers too, so the unsigned check comes first and the
// integer branch only sees signed values.
std::optional<uint64_t> Uint64(const json& value, const std::string& key) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    // The comma operator logs first and then yields nullopt.
    if (value.get<int64_t>() < 0) return OutOfRange(key, value), std::nullopt;
    return static_cast<uint64_t>(value.get<int64_t>());
  }
  if (value.is_number_float()) {
    // Truncation toward zero maps 150.9 to 150 and -0.5 to -0.0, which passes the d < 0 test and
    // becomes 0.
    const double d = std::trunc(value.get<double>());
    // 2^64 is the first value beyond the range.
    if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0) return OutOfRange(key, value), std::nullopt;
    return static_cast<uint64_t>(d);
  }
  // Strings, booleans, null and containers give nullopt without any log.
  return std::nullopt;
}

std::optional<int64_t> Int(const json& value, const std::string& key) {
  if (value.is_number_unsigned()) {
    // Only unsigned values above INT64_MAX are refused; every signed integer fits as it is.
    if (value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return OutOfRange(key, value), std::nullopt;
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // -2^63 is exactly representable and accepted, while 2^63 is the first value out of range.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return OutOfRange(key, value), std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- channel

KNXChannel::KNXChannel(asio::any_io_executor ex, std::stop_token stop)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      poll_timer_(strand_),
      write_timer_(strand_),
      stop_(std::move(stop)),
      not_collected_(kNotCollectedPeriod, size_t{1} << 16,
                     [this] { return TestClock ? TestClock() : std::chrono::steady_clock::now(); }) {}

KNXChannel::~KNXChannel() = default;

// Returns the router under mu_. It is null before RunKnx connects and stays null if connecting
// failed.
std::shared_ptr<GroupRouter> KNXChannel::Client() const {
  std::lock_guard lk(mu_);
  return client_;
}

void KNXChannel::Report(const std::string& tag_id, uint8_t status, const std::string& value) {
  ReadStructCallback(model::Records{model::GoRecord{tag_id, status, value, NowSeconds()}});
}

void KNXChannel::RunKnx() {
  model::Records announce;
  // Every writable tag is published with the bad status and "0" before any connection is tried.
  for (const auto& [id, tag] : WriteTagId2KNXTag) announce.push_back(model::GoRecord{id, kBad, "0", NowSeconds()});
  ReadStructCallback(std::move(announce));

  std::shared_ptr<GroupRouter> client;
  RouterConfig config{0, 0, false, 0ms};
  // A test socket skips the interface lookup and the multicast address.
  if (TestSocket) {
    auto r = GroupRouter::NewGroupRouter(TestSocket, config, RecvQueueLimit);
    if (r.err) Log().Error(r.err.message());
    client = r.router;
  } else {
    // if_nametoindex returns 0 for an unknown interface name, which leaves client null.
    const unsigned index = if_nametoindex(BindNetInterface.c_str());
    if (index == 0) {
      Log().Error("没有找到该网卡");
      Log().Error("没有找到可用的网卡");
      Log().Error("没有找到该网卡");
    } else {
      config.Interface = index;
      auto r =
          GroupRouter::NewGroupRouter(ex_, logger::Sprintf("%s:%d", MultiCastIP, BindPort), config, RecvQueueLimit);
      if (r.err) Log().Error(r.err.message());
      client = r.router;
    }
  }

  // On failure the readable tags are reported bad. State becomes Failed so later writes are
  // refused at once, and writes already queued are taken under the lock but answered outside it.
  if (!client) {
    for (const auto& tag : ReadTagId2KNXTag) Report(tag.TagId, kBad, "0");
    Log().Error("KNX connect failure");
    std::deque<KNXWriteItem> waiting;
    {
      std::lock_guard lk(mu_);
      state_ = State::Failed;
      waiting.swap(queue_);
    }
    for (const auto& item : waiting)
      WriteStructCallback({model::GoWriteResult{item.TagId, item.WriteValue, false, item.Token}});
    return;
  }
  {
    // Writes queued while Configured stay queued until KickWrites below starts the chain.
    std::lock_guard lk(mu_);
    client_ = client;
    state_ = State::Connected;
  }
  // A telegram that finds the receive task idle and the read path free goes
  // on from the socket's strand: no wake-up of the task. Otherwise it waits
  // in the queue for the task, behind everything before it.
  client->SetDirect([weak = weak_from_this()](const GroupEvent& ev) {
    // A weak pointer keeps the router's callback from holding the channel alive. The callback
    // returns false when the channel is gone or stopping.
    auto self = weak.lock();
    if (!self || self->stop_.stop_requested()) return false;
    model::Records batch;
    // If HandleEvent throws, the telegram counts as taken and no record is handed over.
    if (!utils::RunGuarded("knx recv", [&] { self->HandleEvent(ev, batch); })) return true;
    // An empty batch counts as taken; otherwise TryReadStructCallback decides.
    return batch.empty() || self->TryReadStructCallback(model::MakeRecords(std::move(batch)));
  });
  auto self = shared_from_this();
  // The task holds a shared reference to the channel, and Stop joins it.
  recv_ = utils::Go("knx recv " + MultiCastIP, [self](std::stop_token st) { self->RecvLoop(st); });
  Post([self] { self->PollTag(0, 0); });
  KickWrites();
}

void KNXChannel::CloseClient() {
  if (auto c = Client()) c->Close();
}

// The job counter is raised before posting, so Stop's count includes jobs that have not started
// yet.
void KNXChannel::Post(std::function<void()> job) {
  ++*jobs_;
  // The count is all the wrapper keeps once the job has run: the job, and
  // the channel it holds, are gone before Stop can see the count drop.
  lane_.Post([jobs = jobs_, job = std::move(job)]() mutable {
    utils::RunGuarded("knx channel job", job);
    // The job, and the channel it captured, are released before the count drops.
    job = nullptr;
    --*jobs;
  });
}

// Timers are only touched on strand_. expires_after cancels any earlier wait on the same timer,
// and that wait then ends with an error code and is skipped.
void KNXChannel::After(asio::steady_timer& timer, std::chrono::milliseconds d, std::function<void()> job) {
  asio::post(strand_, [self = shared_from_this(), &timer, d, job = std::move(job)]() mutable {
    if (self->stop_.stop_requested()) return;
    timer.expires_after(d);
    timer.async_wait(
        asio::bind_executor(self->strand_, [self, job = std::move(job)](const boost::system::error_code& ec) mutable {
          if (ec || self->stop_.stop_requested()) return;
          // The delayed job runs on the lane, not on the strand.
          self->Post(std::move(job));
        }));
  });
}

// ---- receiving

void KNXChannel::RecvLoop(std::stop_token st) {
  // Non-null, because RunKnx starts this loop only after client_ is set.
  auto client = Client();
  std::deque<GroupEvent> events;
  // Telegrams that came together go on as one batch: one hand-over to the
  // read path, in arrival order.
  while (!st.stop_requested() && !stop_.stop_requested()) {
    if (!client->ReceiveAll(st, events)) break;
    model::Records batch;
    batch.reserve(events.size());
    for (const auto& ev : events) {
      utils::RunGuarded("knx recv", [&] { HandleEvent(ev, batch); });
    }
    if (!batch.empty()) ReadStructCallback(std::move(batch));
  }
  // The client is closed only for a stop, not when ReceiveAll ends for another reason.
  if (st.stop_requested() || stop_.stop_requested()) client->Close();
}

void KNXChannel::HandleEvent(const GroupEvent& ev, model::Records& out) {
  // Read requests carry no value and are ignored; only responses and writes become records.
  if (ev.Command != GroupCommand::Response && ev.Command != GroupCommand::Write) return;
  auto it = GroupAddr2KNXTag.find(ev.Destination.value);
  if (it == GroupAddr2KNXTag.end()) {
    not_collected_.Warningf(ev.Destination.value, Log(), "current knx address [%s] is not need collect",
                            ev.Destination.String());
    return;
  }
  const KNXTag& tag = it->second;
  // The codec is created on the first telegram for an address and reused after that. Without a
  // codec for the type, no record is made.
  auto& codec = recv_codecs_[ev.Destination.value];
  if (!codec) codec = dpt::Produce(tag.DataType);
  if (!codec) return;
  auto r = codec->Unpack(ev.Data);
  if (!r.err) {
    out.push_back(model::GoRecord{tag.TagId, kGood, std::move(r.text), NowSeconds()});
  } else {
    unpack_failed_.Errorf(Log(), "current tag [%s] dpt type [%s] unpack failure %s,", tag.TagId, tag.DataType,
                          r.err.message());
    // Data that does not decode still yields a record: the bad status with "0".
    out.push_back(model::GoRecord{tag.TagId, kBad, "0", NowSeconds()});
  }
}

// ---- sending

namespace {

// ok stays false unless both addresses parse.
struct Addresses {
  cemi::IndividualAddr source;
  cemi::GroupAddr destination;
  bool ok = false;
};

// On a parse failure this sets *err and returns ok false, so err must point to a valid Error.
Addresses Convert(const std::string& individual, const std::string& group, util::Error* err) {
  Addresses a;
  auto src = cemi::NewIndividualAddrString(individual);
  if (src.err) {
    Log().Error("IndividualAddr is wrong");
    Log().Error("convert occur error");
    *err = src.err;
    return a;
  }
  auto dst = cemi::NewGroupAddrString(group);
  if (dst.err) {
    Log().Error("Group Addr is wrong");
    Log().Error("convert occur error");
    *err = dst.err;
    return a;
  }
  a.source = src.addr;
  a.destination = dst.addr;
  a.ok = true;
  return a;
}

}  // namespace

// Returns false for a bad address, no client or a send error; PollTag then reports the tag bad.
bool KNXChannel::SendRead(const KNXTag& tag) {
  util::Error err;
  auto a = Convert(IndividualAddr, tag.GroupAddr, &err);
  if (!a.ok) return false;
  auto client = Client();
  if (!client) return false;
  if (client->Send(GroupEvent{GroupCommand::Read, a.source, a.destination, {}})) {
    Log().Error("send occur error");
    return false;
  }
  return true;
}

// The steps run in this order: addresses, codec, pack, client, send. An empty Error means the
// telegram was sent.
util::Error KNXChannel::SendWrite(const KNXTag& tag, const std::string& value) {
  util::Error err;
  auto a = Convert(IndividualAddr, tag.GroupAddr, &err);
  if (!a.ok) return err;
  auto codec = dpt::Produce(tag.DataType);
  if (!codec) {
    auto text = logger::Sprintf("current tag [%s] datatype [%s] is not support", tag.TagId, tag.DataType);
    Log().Error(text);
    return util::Error(text);
  }
  auto packed = codec->Pack(value);
  if (packed.err) {
    Log().Errorf("write value %s pack occur error: %s", value, packed.err.message());
    return packed.err;
  }
  auto client = Client();
  if (!client) return util::Error("not connected");
  return client->Send(GroupEvent{GroupCommand::Write, a.source, a.destination, std::move(packed.data)});
}

// ---- start-up poll: one read per readable tag, CommInterval apart, PollCount rounds

void KNXChannel::PollTag(uint64_t round, size_t index) {
  if (stop_.stop_requested()) {
    CloseClient();
    return;
  }
  // Logs only at the start of each round.
  if (index == 0) Log().Infof("KNX 开始第[%d]次发送读取命令", round);
  // Past the last tag, or at once when there are no readable tags, the round ends.
  if (index >= ReadTagId2KNXTag.size()) {
    PollRoundEnd(round);
    return;
  }
  const KNXTag& tag = ReadTagId2KNXTag[index];
  // A failed read does not break the chain.
  if (!SendRead(tag)) Report(tag.TagId, kBad, "0");
  // With 3 tags and a CommInterval of 200, reads go out at 0, 200 and 400 ms, and the round ends
  // at 600 ms.
  After(poll_timer_, Ms(CommInterval), [self = shared_from_this(), round, index] { self->PollTag(round, index + 1); });
}

void KNXChannel::PollRoundEnd(uint64_t round) {
  Log().Infof("KNX 结束第[%d]次发送读取命令", round);
  After(poll_timer_, Ms(PollInterval), [self = shared_from_this(), round] {
    // Rounds count from 0, so a PollCount of 2 runs rounds 0 and 1. The PollInterval pause is
    // taken even after the last round, before the exit line.
    if (round + 1 < self->PollCount) {
      self->PollTag(round + 1, 0);
    } else {
      Log().Info("KNX 退出主动读取");
    }
  });
}

// ---- writes: one at a time, at least kWriteSpacing apart

void KNXChannel::Write(const std::string& tag_id, const std::string& value, model::WriteToken token) {
  // Writes to tags this channel cannot write are answered false at once and never queued.
  if (!WriteTagId2KNXTag.contains(tag_id)) {
    WriteStructCallback({model::GoWriteResult{tag_id, value, false, token}});
    return;
  }
  Log().Infof("KNX write tag %s value %s", tag_id, value);
  bool kick = false;
  // The outcome is decided under mu_; callbacks and posts happen after the lock is released.
  enum { Queued, NotConnected, Full } outcome = Queued;
  {
    std::lock_guard lk(mu_);
    if (state_ == State::Failed) {
      outcome = NotConnected;
    } else if (queue_.size() >= WriteQueueLimit) {
      outcome = Full;
    } else {
      queue_.push_back(KNXWriteItem{tag_id, value, token});
      // A chain is started only when connected and none is running. writing_ is set under the same
      // lock, so two concurrent Writes cannot both start one.
      kick = state_ == State::Connected && !writing_;
      if (kick) writing_ = true;
    }
  }
  if (outcome == Full) {
    Log().Warningf("KNX write queue is full (%d waiting), write of tag %s value %s answered as failed", WriteQueueLimit,
                   tag_id, value);
  }
  if (outcome != Queued) {
    WriteStructCallback({model::GoWriteResult{tag_id, value, false, token}});
    return;
  }
  if (kick) Post([self = shared_from_this()] { self->WriteStep(); });
}

void KNXChannel::KickWrites() {
  {
    std::lock_guard lk(mu_);
    // Does nothing if a chain is already running or nothing is waiting.
    if (writing_ || queue_.empty()) return;
    writing_ = true;
  }
  Post([self = shared_from_this()] { self->WriteStep(); });
}

void KNXChannel::WriteStep() {
  if (stop_.stop_requested()) {
    CloseClient();
    return;
  }
  KNXWriteItem item;
  {
    std::lock_guard lk(mu_);
    // An empty queue ends the chain and clears writing_, so the next Write starts a new one.
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    item = std::move(queue_.front());
    queue_.pop_front();
  }
  bool ok = false;
  // An exception, an unknown tag or a send error leaves ok false.
  utils::RunGuarded("knx write", [&] {
    auto it = WriteTagId2KNXTag.find(item.TagId);
    if (it == WriteTagId2KNXTag.end()) return;
    if (auto err = SendWrite(it->second, item.WriteValue)) {
      Log().Errorf("KNX write [%s] err: %s", item.TagId, err.message());
      return;
    }
    // A successful send is also published as a good record carrying the written text.
    Report(item.TagId, kGood, item.WriteValue);
    ok = true;
  });
  // Each item taken from the queue gets exactly one result, carrying its own token.
  WriteStructCallback({model::GoWriteResult{item.TagId, item.WriteValue, ok, item.Token}});
  // The next step always waits kWriteSpacing, even with an empty queue, so successive sends are at
  // least 100 ms apart.
  After(write_timer_, kWriteSpacing, [self = shared_from_this()] { self->WriteStep(); });
}

void KNXChannel::Stop() {
  // Closing the client first lets the receive task and any pending send end.
  CloseClient();
  asio::post(strand_, [self = shared_from_this()] {
    self->poll_timer_.cancel();
    self->write_timer_.cancel();
  });
  if (recv_.joinable()) {
    recv_.request_stop();
    recv_.join();
  }
  // The lane's jobs (a poll step, a write step) end before Stop returns:
  // nothing of the channel runs after it. They see the stop and return at
  // once; a send waits at most for its pause.
  auto drained = std::make_shared<std::promise<void>>();
  auto done = drained->get_future();
  // Because the lane runs its jobs one at a time, this marker's promise is set only after the jobs
  // posted before it have ended.
  lane_.Post([drained] { drained->set_value(); });
  // Waits at most 10 s, then logs how many jobs are still counted.
  if (done.wait_for(10s) != std::future_status::ready) {
    Log().Warningf("KNX channel %s stopped with %d jobs still running", MultiCastIP, jobs_->load());
  }
}

// ---------------------------------------------------------------- driver

KNXDriver::KNXDriver(std::optional<asio::any_io_executor> ex)
    : ex_(ex ? *ex : asio::any_io_executor(utils::Loop().get_executor())) {}

// Stops the channels when the driver is destroyed.
KNXDriver::~KNXDriver() { Stop(); }

std::shared_ptr<KNXChannel> KNXDriver::parseChannelConfig(const json& element) {
  if (!element.is_object()) {
    Log().Error("task json channel is not map");
    return nullptr;
  }
  // Each channel takes the driver's stop token, so the driver's Stop reaches all of them.
  auto ch = std::make_shared<KNXChannel>(ex_, stop_.get_token());
  ch->SetHandOver(Out());
  if (auto it = element.find("comInterval"); it != element.end()) {
    // Only values above 100 are taken; a comInterval of 100 or 50 keeps the default of 100.
    if (auto v = Uint64(*it, "comInterval"); v && *v > 100) ch->CommInterval = *v;
  }
  if (auto it = element.find("retryCount"); it != element.end()) {
    // A retryCount of 0 is ignored, so at least one poll round runs.
    if (auto v = Uint64(*it, "retryCount"); v && *v > 0) ch->PollCount = *v;
  }
  if (auto it = element.find("pollInterval"); it != element.end()) {
    if (auto v = Uint64(*it, "pollInterval"); v && *v > 100) ch->PollInterval = *v;
  }
  Log().Infof("上电轮询发送读取操作次数为:[%d], 依次请求间隔为时间为:[%d]ms, 每次轮询间隔:[%d]ms", ch->PollCount,
              ch->CommInterval, ch->PollInterval);

  auto config = element.find("config");
  // Without a config object the whole channel is dropped.
  if (config == element.end() || !config->is_object()) {
    Log().Error("task json config field is not map");
    return nullptr;
  }
  ch->MultiCastIP = Text(*config, "ip", ch->MultiCastIP);
  if (auto it = config->find("port"); it != config->end()) {
    // The port is taken as any int64 value; no further range check happens here.
    if (auto v = Int(*it, "port")) ch->BindPort = *v;
  }
  if (auto adv = element.find("advance"); adv != element.end() && adv->is_object()) {
    ch->IndividualAddr = Text(*adv, "IndividualAddr", ch->IndividualAddr);
    ch->BindNetInterface = Text(*adv, "netAdapter", ch->BindNetInterface);
    if (auto it = adv->find("writeQueueLimit"); it != adv->end()) {
      if (auto v = Uint64(*it, "writeQueueLimit"); v && *v > 0) ch->WriteQueueLimit = static_cast<size_t>(*v);
    }
    if (auto it = adv->find("recvQueueLimit"); it != adv->end()) {
      if (auto v = Uint64(*it, "recvQueueLimit"); v && *v > 0) ch->RecvQueueLimit = static_cast<size_t>(*v);
    }
  }
  Log().Infof("band net interface [%s], IndividualAddr [%s]", ch->BindNetInterface, ch->IndividualAddr);

  auto devices = element.find("devices");
  // A channel without devices is dropped. Devices without tags, and entries that are not objects,
  // are skipped.
  if (devices == element.end() || !devices->is_array() || devices->empty()) return nullptr;
  for (const auto& device : *devices) {
    if (!device.is_object()) continue;
    auto tags = device.find("tags");
    if (tags == device.end() || !tags->is_array() || tags->empty()) continue;
    for (const auto& t : *tags) {
      if (!t.is_object()) continue;
      KNXTag tag;
      tag.TagId = Text(t, "id");
      tag.GroupAddr = Text(t, "groupAddress");
      // objectType is compared without regard to case.
      const std::string object_type = ToLower(Text(t, "objectType"));
      const std::string data_type = Text(t, "dataType");
      tag.DataType = TrimSpace(data_type);
      // The trimmed type is checked, while the log shows the text as configured.
      if (!dpt::SupportedType(tag.DataType)) {
        Log().Errorf("current tag [%s] dpt type [%s] is not support, please check your dpt type", tag.TagId, data_type);
        continue;
      }
      // Received telegrams find their tag by the parsed address, so "1/2/3",
      // "01/2/3", "1/515" and "2563" all name the same group.
      if (auto g = cemi::NewGroupAddrString(tag.GroupAddr); !g.err) ch->GroupAddr2KNXTag[g.addr.value] = tag;
      // "bo" and "ao" are only written, "bv" and "av" are both read and written, and every other
      // object type is only read.
      const bool writable = object_type == "bo" || object_type == "ao" || object_type == "bv" || object_type == "av";
      const bool readable = !(object_type == "bo" || object_type == "ao");
      if (writable) ch->WriteTagId2KNXTag[tag.TagId] = tag;
      if (readable) ch->ReadTagId2KNXTag.push_back(tag);
    }
  }
  return ch;
}

std::vector<std::shared_ptr<KNXChannel>> KNXDriver::ParseTask(const json& task) {
  std::vector<std::shared_ptr<KNXChannel>> channels;
  for (const auto& element : task) {
    if (auto ch = parseChannelConfig(element)) channels.push_back(std::move(ch));
  }
  // Channels are parsed without the lock and then indexed under it. A tag id found in several
  // channels maps to the last one.
  std::unique_lock lk(mu_);
  for (const auto& ch : channels) {
    for (const auto& tag : ch->ReadTagId2KNXTag) tagId2Instance[tag.TagId] = ch;
    for (const auto& [id, tag] : ch->WriteTagId2KNXTag) tagId2Instance[id] = ch;
    knxInstances.push_back(ch);
  }
  return channels;
}

std::vector<std::shared_ptr<KNXChannel>> KNXDriver::Channels() const {
  std::shared_lock lk(mu_);
  return knxInstances;
}

void KNXDriver::Run(const std::vector<std::shared_ptr<KNXChannel>>& channels) {
  for (const auto& ch : channels) {
    if (stop_.stop_requested()) return;
    ch->RunKnx();
  }
}

inputs::Error KNXDriver::Start(const std::string& task) {
  json doc;
  std::string err;
  try {
    doc = json::parse(task);
    // For example, "{}" gives "json: cannot unmarshal object into a list of channels".
    if (!doc.is_array()) err = std::string("json: cannot unmarshal ") + doc.type_name() + " into a list of channels";
  } catch (const json::exception& e) {
    err = e.what();
  }
  if (!err.empty()) {
    Log().Errorf("task %s json format error: %s", task, err);
    return err;
  }
  // Channels that fail to parse are skipped, and Start still returns no error.
  Run(ParseTask(doc));
  return std::nullopt;
}

void KNXDriver::Write(const std::vector<model::GoWriteItem>& items) {
  for (const auto& item : items) {
    std::shared_ptr<KNXChannel> ch;
    {
      std::shared_lock lk(mu_);
      // The channel is looked up under the shared lock, and its Write is called after the lock is
      // released.
      if (auto it = tagId2Instance.find(item.TagId); it != tagId2Instance.end()) ch = it->second;
    }
    if (ch) {
      ch->Write(item.TagId, item.TagValue, item.Token);
    } else {
      // Tags that no channel owns are answered false.
      WriteStructCallback({model::ResultOf(item, false)});
    }
  }
}

// The stop request comes first, so Run starts no more channels and channel jobs see it.
void KNXDriver::Stop() {
  stop_.request_stop();
  for (const auto& ch : Channels()) ch->Stop();
}

void Register() {
  Add(kInputKey, [] { return std::make_shared<KNXDriver>(); });
}

}  // namespace left::inputs::knxip
