/*
 * Opens an IPv4 UDP socket bound to the wildcard address on a multicast group's port, joins the
 * group on a chosen interface, then reads datagrams asynchronously on a strand and hands each
 * parsed body to a callback. ListenRouterOnInterface parses "host:port", builds a RouterSocket and
 * calls Open. The caller then calls Inbound once, which chains Read calls until an error leads to
 * End. Sending bypasses Asio and writes to the raw descriptor under send_mu_. End and Close clear
 * fd_ and set closed_ under that same mutex, so a send sees either an open descriptor or the
 * closed flag.
 */
#include "left/inputs/knxip/knxnet/router_socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>


namespace left::inputs::knxip::knxnet {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

std::string EndpointText(const udp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Reads errno at the moment it is called, so the message reflects whatever errno holds then.
Error SysError(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

// socket_ is built on the strand, so its completion handlers run there by default. The socket
// stays closed until Open.
RouterSocket::RouterSocket(asio::any_io_executor ex, udp::endpoint group)
    : strand_(asio::make_strand(ex)), socket_(strand_), group_(std::move(group)) {}

RouterSocket::~RouterSocket() = default;

// Each failure after the socket is opened closes it before returning. A failed Open therefore
// leaves no descriptor behind, and fd_ stays -1, which Send treats as closed.
Error RouterSocket::Open(unsigned interface_index, bool loopback) {
  boost::system::error_code ec;
  socket_.open(udp::v4(), ec);
  if (ec) return Error("listen udp " + EndpointText(group_) + ": " + ec.message());
  // Address reuse is set before bind, so other sockets on this host may bind the same group port.
  socket_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), group_.port()), ec);
  if (ec) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    return Error("listen udp " + EndpointText(group_) + ": " + ec.message());
  }
  const int fd = socket_.native_handle();
  // ip_mreqn selects the interface by index. With index 0 and INADDR_ANY, the kernel picks the
  // interface.
  ip_mreqn mreq{};
  const auto group_bytes = group_.address().to_v4().to_bytes();
  // to_bytes is already in network order, so it is copied as is, without htonl.
  std::memcpy(&mreq.imr_multiaddr, group_bytes.data(), 4);
  mreq.imr_address.s_addr = htonl(INADDR_ANY);
  mreq.imr_ifindex = static_cast<int>(interface_index);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    Error err = SysError(("join group " + group_.address().to_string()).c_str());
    boost::system::error_code ignored;
    socket_.close(ignored);
    return err;
  }
  // Frames leave through the interface the group was joined on, not through
  // whatever the default multicast route names.
  if (interface_index != 0) {
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(interface_index);
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) {
      Error err = SysError("set multicast interface");
      boost::system::error_code ignored;
      socket_.close(ignored);
      return err;
    }
  }
  socket_.set_option(asio::ip::multicast::enable_loopback(loopback), ec);  // a failure is of no consequence
  auto local = socket_.local_endpoint(ec);
  // If the local endpoint cannot be read, local_ stays empty, and only Send's error texts lose the
  // local part.
  local_ = ec ? std::string() : EndpointText(local);
  // fd_ is set last, so Send refuses to write until every option is in place.
  fd_ = fd;
  return {};
}

// The handlers are stored on the strand, the same place Read and End use them. If the socket was
// closed before this runs, on_end fires at once instead of a read starting.
void RouterSocket::Inbound(BodyHandler on_body, EndHandler on_end) {
  asio::dispatch(strand_, [self = shared_from_this(), on_body = std::move(on_body), on_end = std::move(on_end)]() mutable {
    self->on_body_ = std::move(on_body);
    self->on_end_ = std::move(on_end);
    if (!self->socket_.is_open()) {
      self->End();
      return;
    }
    self->Read();
  });
}

// Only one receive is pending at a time: the next Read starts only from the previous completion,
// after on_body_ returns, which is why buffer_ can be reused. Any receive error, including
// operation_aborted from Close, ends the socket.
void RouterSocket::Read() {
  socket_.async_receive_from(asio::buffer(buffer_), sender_,
                             asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                               if (ec) {
                                 self->End();
                                 return;
                               }
                               // An empty datagram is not parsed but is still followed by the next
                               // read.
                               if (n > 0) {
                                 // The handler guards its own work; a datagram the
                                 // parser cannot take is dropped.
                                 try {
                                   // A result carrying an error or no body is dropped without a
                                   // call to on_body_.
                                   auto r = Unpack(std::span<const uint8_t>(self->buffer_.data(), n));
                                   if (!r.err && r.body && self->on_body_) self->on_body_(std::move(r.body));
                                 } catch (const std::exception&) {
                                 }
                               }
                               self->Read();
                             }));
}

// Runs on the strand; ended_ turns a second call into a no-op, so on_end cannot run twice.
void RouterSocket::End() {
  if (ended_) return;
  ended_ = true;
  {
    std::lock_guard lk(send_mu_);
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    fd_ = -1;
  }
  // on_end_ is moved into a local before it runs, leaving the member empty. Clearing on_body_
  // releases whatever the body handler captured.
  auto on_end = std::move(on_end_);
  on_body_ = nullptr;
  if (on_end) on_end();
}

// Only the flag is changed here, under the lock. The actual close is posted to the strand because
// socket_ is used only there. The read that close aborts then calls End, which runs on_end.
void RouterSocket::Close() {
  {
    std::lock_guard lk(send_mu_);
    if (closed_) return;
    closed_ = true;  // sends fail from now on
  }
  asio::post(strand_, [self = shared_from_this()] {
    std::lock_guard lk(self->send_mu_);
    boost::system::error_code ignored;
    self->socket_.close(ignored);  // a pending read ends with operation_aborted
    self->fd_ = -1;
  });
}

std::string RouterSocket::LocalAddr() const {
  std::lock_guard lk(send_mu_);
  return local_;
}

std::string RouterSocket::Addr() const { return EndpointText(group_); }

// The wire buffer holds the 6-byte header plus the body, and Pack fills both. The destination is
// built from group_, which never changes after construction, so it needs no lock.
Error RouterSocket::Send(const ServicePackable& body) {
  std::vector<uint8_t> wire(6 + body.Size());
  Pack(wire, body);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(group_.port());
  const auto bytes = group_.address().to_v4().to_bytes();
  std::memcpy(&to.sin_addr, bytes.data(), 4);
  // The lock is held across sendto, so a close posted by Close cannot close the descriptor
  // mid-send.
  std::lock_guard lk(send_mu_);
  if (closed_ || fd_ < 0) return Error("write udp " + local_ + "->" + EndpointText(group_) + ": use of closed network connection");
  ssize_t n;
  do {
    n = ::sendto(fd_, wire.data(), wire.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error("write udp " + local_ + "->" + EndpointText(group_) + ": " + std::strerror(errno));
  return {};
}

ListenResult ListenRouterOnInterface(asio::any_io_executor ex, unsigned interface_index, std::string_view address,
                                     bool loopback) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {nullptr, Error("address " + std::string(address) + ": missing port in address")};
  const std::string host(address.substr(0, colon));
  const std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars must consume the whole port text: "3671x" leaves p short, and an empty port is an
  // error. Values above 65535 are refused before the cast to uint16_t.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
    return {nullptr, Error("address " + std::string(address) + ": invalid port")};
  }
  boost::system::error_code aec;
  auto ip = asio::ip::make_address_v4(host, aec);
  if (aec) return {nullptr, Error("address " + std::string(address) + ": invalid IPv4 address")};
  // make_shared is required because Inbound, Read and Close all call shared_from_this.
  auto socket = std::make_shared<RouterSocket>(std::move(ex), udp::endpoint(ip, static_cast<uint16_t>(port)));
  // On an Open error the socket object is dropped here; Open has already closed its descriptor.
  if (Error err = socket->Open(interface_index, loopback)) return {nullptr, err};
  return {socket, {}};
}

}  // namespace left::inputs::knxip::knxnet
