/*
 * Implements a KNXnet/IP routing client over a Socket, and a group-telegram queue over that
 * client. Router receives bodies on the socket's strand and dispatches them by service type:
 * indications go to the message handler, lost-message notices resend the newest retained messages
 * on a separate lane, and busy notices queue pauses. Sending is serialized by a binary semaphore:
 * Send acquires it on the caller's thread, and the strand releases it after the post-send pause,
 * while waiting busy pauses take it over before any sender can. GroupRouter filters the handler's
 * messages into GroupEvents and passes them to one consumer through a mutex-guarded deque and
 * condition variable, or to an optional direct handler.
 */
#include "left/inputs/knxip/router.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "utils/runtime.h"
#include "utils/task.h"

namespace left::inputs::knxip {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Holds the logger given to SetLogger. It is atomic, so Log can read it from any thread without a
// lock.
std::atomic<const logger::Logger*> g_log{nullptr};

// Packs a routing indication around a shared, retained message.
class SharedRoutingInd final : public knxnet::ServicePackable {
 public:
  // Keeps only a reference, so the message must outlive the packing. Send ensures this by packing
  // synchronously while it holds the shared_ptr.
  explicit SharedRoutingInd(const cemi::Message& m) : m_(m) {}
  knxnet::ServiceID ServiceType() const override { return knxnet::ServiceID::RoutingInd; }
  void Pack(std::span<uint8_t> buffer) const override { cemi::Pack(buffer, m_); }
  size_t Size() const override { return 1 + m_.Size(); }
  // The type is only ever packed; parsing it reports an error.
  util::Result Unpack(std::span<const uint8_t>) override { return {0, Error("not parsed")}; }

 private:
  const cemi::Message& m_;
};

}  // namespace

const logger::Logger& Log() {
  static const logger::Logger& log = *new logger::Logger("KNX_IP_Multicast");  // never destroyed: tasks may log at exit
  const logger::Logger* l = g_log.load();
  return l ? *l : log;
}

void SetLogger(const logger::Logger* log) { g_log.store(log); }

RouterConfig DefaultRouterConfig() { return RouterConfig{32, 0, false, 20ms}; }

// ---------------------------------------------------------------- Router

Router::Router(std::shared_ptr<knxnet::Socket> socket, RouterConfig config)
    : socket_(std::move(socket)),
      config_(config),
      strand_(socket_->Strand()),
      release_timer_(strand_),
      busy_retry_timer_(strand_) {
  // A RetainCount of 0 is mapped to 32, so Send's trimming loop keeps 32 messages.
  if (config_.RetainCount == 0) config_.RetainCount = 32;
  // The generator sits behind a shared_ptr, so every copy of uniform01_ draws from one state
  // seeded from random_device.
  auto rng = std::make_shared<std::minstd_rand>(std::random_device{}());
  uniform01_ = [rng] { return std::uniform_real_distribution<double>(0.0, 1.0)(*rng); };
}

Router::Result Router::NewRouter(std::string_view address, RouterConfig config, MessageHandler on_message,
                                 EndHandler on_end) {
  return NewRouter(utils::Loop().get_executor(), address, config, std::move(on_message), std::move(on_end));
}

Router::Result Router::NewRouter(asio::any_io_executor ex, std::string_view address, RouterConfig config,
                                 MessageHandler on_message, EndHandler on_end) {
  // The config's interface index and loopback flag are applied when the socket opens. An open
  // error is returned with a null router.
  auto opened = knxnet::ListenRouterOnInterface(std::move(ex), config.Interface, address, config.MulticastLoopbackEnabled);
  if (opened.err) return {nullptr, opened.err};
  return NewRouter(std::move(opened.socket), config, std::move(on_message), std::move(on_end));
}

Router::Result Router::NewRouter(std::shared_ptr<knxnet::Socket> socket, RouterConfig config,
                                 MessageHandler on_message, EndHandler on_end) {
  // Serve calls shared_from_this, so it must run after make_shared and cannot run in the
  // constructor.
  auto router = std::make_shared<Router>(std::move(socket), config);
  router->Serve(std::move(on_message), std::move(on_end));
  return {router, {}};
}

void Router::SetRandom(std::function<double()> uniform01) {
  // The replacement is made on the strand, where OnBusy calls uniform01_, so the two never
  // overlap.
  asio::dispatch(strand_, [self = shared_from_this(), f = std::move(uniform01)]() mutable { self->uniform01_ = std::move(f); });
}

void Router::Serve(MessageHandler on_message, EndHandler on_end) {
  on_message_ = std::move(on_message);
  on_end_ = std::move(on_end);
  Log().Info("Started worker");
  // The socket handlers hold only weak pointers: the router owns the socket, so strong captures
  // would form a cycle. Bodies that arrive after the router is gone are ignored.
  std::weak_ptr<Router> weak = shared_from_this();
  socket_->Inbound(
      [weak](std::unique_ptr<knxnet::Service> body) {
        // One datagram's failure is logged and the next one is read.
        if (auto self = weak.lock()) utils::RunGuarded("knx router", [&] { self->OnBody(std::move(body)); });
      },
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->on_end_) utils::RunGuarded("knx router end", self->on_end_);
        Log().Error("Worker exited");
      });
}

// Runs on the strand. The static casts rely on ServiceType naming the body's concrete type, and
// service types other than these three are ignored. The indication's payload is moved out, so the
// handler takes ownership of it.
void Router::OnBody(std::unique_ptr<knxnet::Service> body) {
  switch (body->ServiceType()) {
    case knxnet::ServiceID::RoutingLost:
      OnLost(static_cast<const knxnet::RoutingLost&>(*body).Count);
      break;
    case knxnet::ServiceID::RoutingInd: {
      auto& ind = static_cast<knxnet::RoutingInd&>(*body);
      if (ind.Payload && on_message_) on_message_(std::move(ind.Payload));
      break;
    }
    case knxnet::ServiceID::RoutingBusy:
      OnBusy(static_cast<const knxnet::RoutingBusy&>(*body));
      break;
    default:
      break;
  }
}

void Router::OnBusy(const knxnet::RoutingBusy& busy) {
  auto d = busy.WaitTime;
  // Control 0 adds a random 0 to 49 ms; a draw of 0.7 adds 35 ms. The sum is then capped at
  // kMaxBusyPause, so a WaitTime of 40 ms plus 35 ms becomes 50 ms.
  if (busy.Control == 0) d += std::chrono::milliseconds(static_cast<int64_t>(uniform01_() * 50));
  d = std::min(d, kMaxBusyPause);
  if (busy_pending_.size() >= kMaxBusyWaiting) {
    // One line for each run of drops.
    if (busy_dropped_++ == 0) {
      Log().Warningf("ROUTING_BUSY dropped: %d busy pauses are already waiting", busy_pending_.size());
    }
    return;
  }
  // An accepted notice ends a run of drops, so the next drop logs again.
  busy_dropped_ = 0;
  busy_pending_.push_back(d);
  // busy_waiting_ is atomic because ReleaseSendLock reads it on sender threads as well as on the
  // strand.
  busy_waiting_.store(true);
  TryStartBusy();
}

// On the strand: starts the oldest waiting busy pause when the send lock is free.
void Router::TryStartBusy() {
  // Only one busy pause holds the lock at a time; the next one starts from ReleaseSendLock when
  // the current one ends.
  if (busy_active_ || busy_pending_.empty()) return;
  // It uses try_acquire rather than acquire because the strand must not block while a sender holds
  // the lock through its post-send pause.
  if (!send_lock_.try_acquire()) {
    // The holder hands the lock over when it lets go; the retry only guards
    // against a release that raced with the flag.
    busy_retry_timer_.expires_after(5ms);
    busy_retry_timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->TryStartBusy();
    }));
    return;
  }
  StartBusyHeld();
}

// On the strand, holding the send lock: the oldest waiting busy pause.
void Router::StartBusyHeld() {
  // busy_active_ stops TryStartBusy from starting a second pause while this one holds the lock.
  busy_active_ = true;
  const auto d = busy_pending_.front();
  busy_pending_.pop_front();
  // Once the list is empty the flag drops, so senders that release the lock later stop handing it
  // to the strand.
  if (busy_pending_.empty()) busy_waiting_.store(false);
  release_timer_.expires_after(d);
  // The handler ignores the error code and releases the lock in every case.
  release_timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code&) {
    self->busy_active_ = false;
    self->ReleaseSendLock();
  }));
}

// Lets go of the send lock; a waiting busy pause takes it before any sender.
void Router::ReleaseSendLock() {
  // While a busy pause waits, the lock is not released but handed to StartBusyHeld on the strand,
  // so a sender blocked in acquire cannot slip in between. If the list has emptied by the time the
  // post runs, the lock is released normally.
  if (busy_waiting_.load()) {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->busy_pending_.empty()) {
        self->send_lock_.release();
      } else {
        self->StartBusyHeld();
      }
    });
    return;
  }
  send_lock_.release();
  // Checks again after releasing: a busy notice queued after the first check would otherwise wait
  // for the next release. TryStartBusy then competes for the lock through try_acquire.
  if (busy_waiting_.load()) asio::post(strand_, [self = shared_from_this()] { self->TryStartBusy(); });
}

// The timer is armed on the strand because release_timer_ is strand-only state, while this is
// called on the sender's thread. The lock stays held through the whole pause.
void Router::ReleaseAfter(std::chrono::milliseconds pause) {
  asio::post(strand_, [self = shared_from_this(), pause] {
    self->release_timer_.expires_after(pause);
    self->release_timer_.async_wait(
        asio::bind_executor(self->strand_, [self](const boost::system::error_code&) { self->ReleaseSendLock(); }));
  });
}

// Takes the newest `count` retained messages, keeping their order. With 5 retained and a count of
// 2, the last two are removed and resent oldest first. They leave retain_ because Send retains
// them again.
void Router::OnLost(uint16_t count) {
  std::vector<std::shared_ptr<const cemi::Message>> lost;
  {
    std::lock_guard lk(retain_mu_);
    const size_t n = std::min<size_t>(count, retain_.size());
    lost.assign(retain_.end() - static_cast<std::ptrdiff_t>(n), retain_.end());
    retain_.erase(retain_.end() - static_cast<std::ptrdiff_t>(n), retain_.end());
  }
  if (lost.empty()) return;
  // Sending waits for the send lock: on the router's lane, never on the loop.
  resend_.Post([self = shared_from_this(), lost = std::move(lost)] {
    for (const auto& m : lost) self->Send(m);
  });
}

// Runs on the caller's thread and blocks in acquire until any earlier post-send pause and any busy
// pause end. Packing happens while the message's shared_ptr is held, so the reference inside
// SharedRoutingInd stays valid.
Error Router::Send(std::shared_ptr<const cemi::Message> message) {
  if (!message) return Error("nil-pointers are not sendable");
  send_lock_.acquire();
  Error err = socket_->Send(SharedRoutingInd(*message));
  // A failed send is neither retained nor followed by a pause.
  if (err) {
    ReleaseSendLock();
    return err;
  }
  {
    std::lock_guard lk(retain_mu_);
    // Past RetainCount the oldest messages are dropped; with 32, the 33rd successful send evicts
    // the first.
    retain_.push_back(std::move(message));
    while (retain_.size() > config_.RetainCount) retain_.pop_front();
  }
  // With a pause, the lock stays held and the strand releases it later; with zero, it is released
  // here.
  if (config_.PostSendPauseDuration > 0ms) {
    ReleaseAfter(config_.PostSendPauseDuration);
  } else {
    ReleaseSendLock();
  }
  return {};
}

// The end handler set in Serve follows once the socket's read ends on the strand.
void Router::Close() { socket_->Close(); }

// Copied under retain_mu_, so the caller gets a snapshot that later sends and resends leave
// unchanged.
std::vector<std::shared_ptr<const cemi::Message>> Router::Retained() const {
  std::lock_guard lk(retain_mu_);
  return {retain_.begin(), retain_.end()};
}

// ---------------------------------------------------------------- groups

std::string String(GroupCommand c) {
  switch (c) {
    case GroupCommand::Read:
      return "Read";
    case GroupCommand::Response:
      return "Response";
    case GroupCommand::Write:
      return "Write";
  }
  // Reached for values with no named enumerator.
  return "Unknown";
}

cemi::LData defaultGroupLData() {
  cemi::LData l;
  l.Control1.value = 0x3C;
  l.Control2.value = 0xE0;
  l.Data = cemi::ControlData{};
  return l;
}

std::unique_ptr<cemi::LDataInd> GroupFrame(const GroupEvent& event) {
  auto frame = std::make_unique<cemi::LDataInd>();
  // The frame is first reset to the template through its LData base, then given the event's
  // addresses and data.
  static_cast<cemi::LData&>(*frame) = defaultGroupLData();
  frame->Source = event.Source;
  frame->Destination = event.Destination.value;
  // The command's numeric value is used as the APCI unchanged.
  frame->Data = cemi::AppData{false, 0, static_cast<cemi::APCI>(event.Command), event.Data};
  // Sets the top bit of control field 1 for payloads of at most 15 bytes, so 0x3C becomes 0xBC.
  if (event.Data.size() <= 15) frame->Control1.value |= 0x80;
  return frame;
}

// A limit of 0 means kDefaultQueueLimit, so the queue always holds at least one telegram.
GroupRouter::GroupRouter(size_t queue_limit) : limit_(queue_limit == 0 ? kDefaultQueueLimit : queue_limit) {}

GroupRouter::Result GroupRouter::NewGroupRouter(std::string_view address, RouterConfig config, size_t queue_limit) {
  return NewGroupRouter(utils::Loop().get_executor(), address, config, queue_limit);
}

GroupRouter::Result GroupRouter::NewGroupRouter(asio::any_io_executor ex, std::string_view address,
                                                RouterConfig config, size_t queue_limit) {
  auto opened = knxnet::ListenRouterOnInterface(std::move(ex), config.Interface, address, config.MulticastLoopbackEnabled);
  if (opened.err) return {nullptr, opened.err};
  return NewGroupRouter(std::move(opened.socket), config, queue_limit);
}

GroupRouter::Result GroupRouter::NewGroupRouter(std::shared_ptr<knxnet::Socket> socket, RouterConfig config,
                                                size_t queue_limit) {
  // The router's callbacks capture the group router weakly because the group router owns the
  // router.
  auto group = std::make_shared<GroupRouter>(queue_limit);
  std::weak_ptr<GroupRouter> weak = group;
  auto r = Router::NewRouter(
      std::move(socket), config,
      [weak](std::unique_ptr<cemi::Message> m) {
        if (auto self = weak.lock()) self->Filter(std::move(m));
      },
      [weak] {
        if (auto self = weak.lock()) self->Ended();
      });
  if (r.err) return {nullptr, r.err};
  group->router_ = std::move(r.router);
  return {group, {}};
}

// Runs on the socket's strand. It skips frames that are not L_Data.ind, not addressed to a group,
// or without a group command, then hands the event to direct_ or queues it.
void GroupRouter::Filter(std::unique_ptr<cemi::Message> message) {
  auto* ind = dynamic_cast<cemi::LDataInd*>(message.get());
  if (!ind) {
    Log().Warning("Received frame is not a L_Data.ind frame");
    return;
  }
  if (!ind->Control2.IsGroupAddr()) {
    Log().Error("Received L_Data.ind does not target a group address");
    return;
  }
  auto* app = std::get_if<cemi::AppData>(&ind->Data);
  if (!app || !cemi::IsGroupCommand(app->Command)) {
    Log().Warning("Received L_Data.ind frame does not contain application data");
    return;
  }
  GroupEvent ev{static_cast<GroupCommand>(app->Command), ind->Source, cemi::GroupAddr{ind->Destination},
                std::move(app->Data)};
  std::unique_lock lk(mu_);
  // Nothing waits and the consumer is idle: the telegram may go on without
  // waking it. Only this strand adds to the queue, so both stay so meanwhile.
  if (direct_ && queue_.empty() && !busy_ && !ended_) {
    // The lock is released around direct_, so the handler may call back into the group router
    // without deadlock. If it declines, the event is queued as usual.
    lk.unlock();
    if (direct_(ev)) return;
    lk.lock();
  }
  bool was_empty;
  {
    // When the queue is full the oldest telegram makes room: with a limit of 3 and 3 queued, the
    // first one goes and dropped_ rises by one.
    if (queue_.size() >= limit_) {
      queue_.pop_front();
      ++dropped_;
    }
    was_empty = queue_.empty();
    queue_.push_back(std::move(ev));
    lk.unlock();
  }
  // The consumer only waits on an empty queue.
  if (was_empty) cv_.notify_one();
}

// Wakes every waiter, so blocked Receive and ReceiveAll calls return once the queue has drained.
void GroupRouter::Ended() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

// Called with mu_ held. It logs only the drops since the last report: dropped_ 7 with 4 already
// reported logs 3, out of 7 in all.
void GroupRouter::ReportDropsLocked() {
  if (dropped_ != dropped_reported_) {
    Log().Warningf("%d received telegrams dropped (%d in all): the queue of %d was full", dropped_ - dropped_reported_,
                   dropped_, limit_);
    dropped_reported_ = dropped_;
  }
}

bool GroupRouter::ReceiveAll(std::stop_token st, std::deque<GroupEvent>& out) {
  out.clear();
  std::unique_lock lk(mu_);
  // Clearing busy_ tells Filter that the consumer is between batches, so direct_ may take
  // telegrams again.
  busy_ = false;  // what it took before is handled
  // This wait overload also returns when a stop is requested, which the check below catches.
  cv_.wait(lk, st, [&] { return !queue_.empty() || ended_; });
  ReportDropsLocked();
  // A stop takes precedence over waiting telegrams, which stay queued for a later call.
  if (queue_.empty() || st.stop_requested()) return false;
  // The emptied deque goes back in: its blocks are reused.
  out.swap(queue_);
  busy_ = true;
  return true;
}

void GroupRouter::SetDirect(std::function<bool(const GroupEvent&)> direct) {
  std::lock_guard lk(mu_);
  direct_ = std::move(direct);
}

std::optional<GroupEvent> GroupRouter::Receive(std::stop_token st) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, st, [&] { return !queue_.empty() || ended_; });
  ReportDropsLocked();
  if (queue_.empty() || st.stop_requested()) return std::nullopt;
  GroupEvent ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

// Neither waits, looks at ended_, nor reports drops.
std::optional<GroupEvent> GroupRouter::TryReceive() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) return std::nullopt;
  GroupEvent ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

uint64_t GroupRouter::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

// The unique_ptr frame converts to a shared_ptr to const, which the router retains for resends.
Error GroupRouter::Send(const GroupEvent& event) { return router_->Send(GroupFrame(event)); }

void GroupRouter::Close() { router_->Close(); }

}  // namespace left::inputs::knxip
