// The multicast router socket: a UDP socket bound to the routing group's port
// and joined to the group, that parses every datagram it receives and sends
// frames to the group. It lives on an Asio executor: receiving is one
// asynchronous read after another on the socket's strand, one reused 1024-byte
// buffer, no thread of its own.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "left/inputs/knxip/knxnet/knxnet.h"

namespace left::inputs::knxip::knxnet {

// A KNXnet/IP socket as the routing client uses it.
class Socket {
 public:
  using BodyHandler = std::function<void(std::unique_ptr<Service>)>;
  using EndHandler = std::function<void()>;

  virtual ~Socket() = default;
  // Closes the socket; ends the reading (on_end follows). Any thread; a second
  // call does nothing.
  virtual void Close() = 0;
  // Begins reading: every parsed frame body goes to `on_body`, one at a time
  // and in arrival order, on the socket's strand (the next datagram is read
  // only after it returns, so it must not block); `on_end` runs once, on the
  // same strand, when the socket ends. Called once.
  virtual void Inbound(BodyHandler on_body, EndHandler on_end) = 0;
  // "host:port" of the local end.
  virtual std::string LocalAddr() const = 0;
  // Sends the body with its header; any thread; returns the send error.
  virtual Error Send(const ServicePackable& body) = 0;
  // The strand the handlers run on.
  virtual boost::asio::strand<boost::asio::any_io_executor> Strand() const = 0;
};

class RouterSocket final : public Socket, public std::enable_shared_from_this<RouterSocket> {
 public:
  static constexpr size_t kBufferSize = 1024;

  RouterSocket(boost::asio::any_io_executor ex, boost::asio::ip::udp::endpoint group);
  ~RouterSocket() override;

  void Close() override;
  void Inbound(BodyHandler on_body, EndHandler on_end) override;
  std::string LocalAddr() const override;
  Error Send(const ServicePackable& body) override;
  boost::asio::strand<boost::asio::any_io_executor> Strand() const override { return strand_; }
  // "host:port" of the group.
  std::string Addr() const;

  // Binds, joins and sets the options (ListenRouterOnInterface).
  Error Open(unsigned interface_index, bool loopback);

 private:
  void Read();
  void End();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::ip::udp::socket socket_;  // used on the strand only (after opening)
  boost::asio::ip::udp::endpoint group_;
  boost::asio::ip::udp::endpoint sender_;
  std::array<uint8_t, kBufferSize> buffer_{};
  BodyHandler on_body_;
  EndHandler on_end_;
  bool ended_ = false;

  // Sending uses the descriptor directly; closing happens under the same lock,
  // so a descriptor is never closed while a send uses it.
  mutable std::mutex send_mu_;
  int fd_ = -1;
  bool closed_ = false;
  std::string local_;
};

struct ListenResult {
  std::shared_ptr<RouterSocket> socket;  // null on error
  Error err;
};

// Opens the router socket: "host:port" of an IPv4 multicast group, the index
// of the interface to join it on (0: the system chooses) and the loopback
// flag. The socket is bound to 0.0.0.0 and the group's port with address
// reuse; outgoing multicast leaves through the joined interface.
ListenResult ListenRouterOnInterface(boost::asio::any_io_executor ex, unsigned interface_index,
                                     std::string_view address, bool loopback);

}  // namespace left::inputs::knxip::knxnet
