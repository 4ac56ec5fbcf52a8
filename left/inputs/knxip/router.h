// The KNXnet/IP routing client and the group router on top of it.
//
// The routing client (Router) turns routing indications into cEMI messages,
// keeps the last sent messages for re-sending after a ROUTING_LOST_MESSAGE and
// pauses sending after a ROUTING_BUSY. Its socket's handlers and every pause
// run on the socket's strand of the event loop: a pause is a deadline on one
// timer of the router, never a thread or a timer per message.
//
// The send lock is a binary semaphore: a sender takes it and the strand gives
// it back when the post-send pause or a busy pause ends. Send waits for it and
// therefore never runs on the loop; everything received is handled on the
// strand without waiting.
//
// The group router (GroupRouter) filters received messages down to group
// telegrams and queues them in arrival order for one consumer task; the queue
// is bounded and drops its oldest telegram when full. Frames it skips are
// logged at most once a second for each reason, with the count left out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "left/inputs/knxip/cemi/cemi.h"
#include "left/inputs/knxip/knxnet/router_socket.h"
#include "logger/logger.h"
#include "logger/ratelimit.h"
#include "utils/lane.h"

namespace left::inputs::knxip {

using util::Error;

// The package logger, module "KNX_IP_Multicast".
const logger::Logger& Log();
// Tests send the package's lines elsewhere; null restores the default. Set it
// before anything of the package runs.
void SetLogger(const logger::Logger* log);

struct RouterConfig {
  // How many sent messages are kept for re-sending; 0 means 32.
  unsigned RetainCount = 0;
  // Index of the interface to join the group on; 0: the system chooses.
  unsigned Interface = 0;
  bool MulticastLoopbackEnabled = false;
  // Sending pauses this long after each successful send.
  std::chrono::milliseconds PostSendPauseDuration{0};
};

// RetainCount 32, no interface, loopback off, a post-send pause of 20 ms.
RouterConfig DefaultRouterConfig();

// The longest busy pause; the random part of a busy pause (control 0) is
// 0 to 49 ms.
inline constexpr std::chrono::milliseconds kMaxBusyPause{50};
// Busy pauses waiting to start, at most; a ROUTING_BUSY beyond them is
// dropped (a flood of them would otherwise grow the list without end and
// hold sending back for ever).
inline constexpr size_t kMaxBusyWaiting = 256;

class Router : public std::enable_shared_from_this<Router> {
 public:
  using MessageHandler = std::function<void(std::unique_ptr<cemi::Message>)>;
  using EndHandler = std::function<void()>;

  struct Result {
    std::shared_ptr<Router> router;  // null on error
    Error err;
  };
  // Opens the router socket for "host:port" on the process's loop and starts
  // serving; received messages go to `on_message` on the socket's strand
  // (it must not block), `on_end` follows the socket's end.
  static Result NewRouter(std::string_view address, RouterConfig config, MessageHandler on_message = {},
                          EndHandler on_end = {});
  // The same on `ex`.
  static Result NewRouter(boost::asio::any_io_executor ex, std::string_view address, RouterConfig config,
                          MessageHandler on_message, EndHandler on_end);
  // The same over a ready socket (tests give an in-memory one).
  static Result NewRouter(std::shared_ptr<knxnet::Socket> socket, RouterConfig config, MessageHandler on_message,
                          EndHandler on_end);

  Router(std::shared_ptr<knxnet::Socket> socket, RouterConfig config);

  // Sends the message as a ROUTING_INDICATION; waits for the send lock (never
  // call it on the loop). A sent message is retained for re-sending.
  Error Send(std::shared_ptr<const cemi::Message> message);
  // Closes the socket; the end handler follows on the strand.
  void Close();

  const RouterConfig& Config() const { return config_; }
  // The retained messages, oldest first.
  std::vector<std::shared_ptr<const cemi::Message>> Retained() const;
  knxnet::Socket& Socket() { return *socket_; }

  // The random part of a busy pause; tests fix it.
  void SetRandom(std::function<double()> uniform01);

 private:
  void Serve(MessageHandler on_message, EndHandler on_end);
  void OnBody(std::unique_ptr<knxnet::Service> body);
  void OnBusy(const knxnet::RoutingBusy& busy);
  void OnLost(uint16_t count);
  void TryStartBusy();
  void StartBusyHeld();
  void ReleaseSendLock();
  void ReleaseAfter(std::chrono::milliseconds pause);

  std::shared_ptr<knxnet::Socket> socket_;
  RouterConfig config_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  MessageHandler on_message_;
  EndHandler on_end_;

  std::binary_semaphore send_lock_{1};
  // Resends of lost messages wait for the send lock here, one after another.
  utils::Lane resend_{"knx resend", utils::Kind::Knx};
  mutable std::mutex retain_mu_;
  std::deque<std::shared_ptr<const cemi::Message>> retain_;

  // Strand only.
  boost::asio::steady_timer release_timer_;
  boost::asio::steady_timer busy_retry_timer_;
  std::deque<std::chrono::milliseconds> busy_pending_;
  bool busy_active_ = false;
  uint64_t busy_dropped_ = 0;
  std::function<double()> uniform01_;
  std::atomic<bool> busy_waiting_{false};
};

// 8-bit group command: 0 read, 1 response, 2 write.
enum class GroupCommand : uint8_t { Read = 0, Response = 1, Write = 2 };
// "Read", "Response", "Write"; any other value "Unknown".
std::string String(GroupCommand c);

struct GroupEvent {
  GroupCommand Command = GroupCommand::Read;
  cemi::IndividualAddr Source;
  cemi::GroupAddr Destination;
  std::vector<uint8_t> Data;
  bool operator==(const GroupEvent&) const = default;
};

// The template of every outgoing group frame: no additional information,
// control field 1 0x3C, control field 2 0xE0, addresses 0, no TPDU.
cemi::LData defaultGroupLData();
// The L_Data.ind that carries the event (control field 1 0xBC for at most 15
// data bytes, else 0x3C).
std::unique_ptr<cemi::LDataInd> GroupFrame(const GroupEvent& event);

class GroupRouter : public std::enable_shared_from_this<GroupRouter> {
 public:
  static constexpr size_t kDefaultQueueLimit = 10000;

  struct Result {
    std::shared_ptr<GroupRouter> router;  // null on error
    Error err;
  };
  // On the process's loop.
  static Result NewGroupRouter(std::string_view address, RouterConfig config, size_t queue_limit = kDefaultQueueLimit);
  static Result NewGroupRouter(boost::asio::any_io_executor ex, std::string_view address, RouterConfig config,
                               size_t queue_limit = kDefaultQueueLimit);
  static Result NewGroupRouter(std::shared_ptr<knxnet::Socket> socket, RouterConfig config,
                               size_t queue_limit = kDefaultQueueLimit);

  explicit GroupRouter(size_t queue_limit);

  // Sends the telegram through the routing client (waits for the send lock).
  Error Send(const GroupEvent& event);
  // The oldest received telegram; waits for one. Empty when the router has
  // ended and nothing is left, or when `st` is stopped.
  std::optional<GroupEvent> Receive(std::stop_token st);
  // The oldest received telegram, without waiting.
  std::optional<GroupEvent> TryReceive();
  // Every waiting telegram, oldest first, in place of `out`'s contents;
  // waits for one. False (and `out` empty) when the router has ended and
  // nothing is left, or when `st` is stopped. One wake-up hands over all
  // telegrams that came together.
  bool ReceiveAll(std::stop_token st, std::deque<GroupEvent>& out);
  // A handler that may take a telegram at once, on the socket's strand,
  // when nothing waits in the queue and the consumer is between batches;
  // it returns false, leaving the telegram as it was, when it would have to
  // wait, and the telegram is queued. Set before telegrams come.
  void SetDirect(std::function<bool(const GroupEvent&)> direct);
  // Telegrams dropped so far because the queue was full.
  uint64_t Dropped() const;
  void Close();
  Router& Client() { return *router_; }

 private:
  void Filter(std::unique_ptr<cemi::Message> message);
  void Ended();
  void ReportDropsLocked();

  std::shared_ptr<Router> router_;
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<GroupEvent> queue_;
  bool ended_ = false;
  // The consumer holds telegrams it took from the queue.
  bool busy_ = false;
  std::function<bool(const GroupEvent&)> direct_;
  uint64_t dropped_ = 0;
  uint64_t dropped_reported_ = 0;
  // The lines of the skipped frames, one limit for each reason.
  logger::RateLimited not_ldata_ind_, not_group_, no_app_data_;
};

}  // namespace left::inputs::knxip
