// One side of a TCP bridge: a connection that is dialled again whenever it is
// missing, a queue that writes one buffer at a time, and the periodic writer
// of the register message. The queue stays short whatever the peer does: the
// bridge's copy queues its next buffer only once the last one is written, and
// a periodic writer queues nothing while its previous message still waits.
// Everything of one client runs on the strand it is given; the current
// connection is also readable from any thread under `mx`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "logger/logger.h"

namespace right::links::tcp {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using ErrorCode = boost::system::error_code;

const logger::Logger& Log();  // module "dtu-tcp"

// The bridge's pauses. Only tests change them (to run many bridge runs in a
// short time); set them before any bridge starts.
struct Timings {
  std::chrono::milliseconds look{3000};   // the connect loop's look
  std::chrono::milliseconds dial{5000};   // the dial time-out
  std::chrono::milliseconds wait{1000};   // the bridge's look for both sides
  std::chrono::milliseconds pause{1000};  // after a bridge run
};
Timings& BridgeTimings();

// One established connection. Used only on its client's strand.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(asio::ip::tcp::socket s) : sock_(std::move(s)) {}
  asio::ip::tcp::socket& Socket() { return sock_; }
  bool IsOpen() const { return open_; }
  // Writes `data` whole after every buffer queued before it; `data` stays
  // valid until `done` runs. Writes never interleave on the wire.
  void Send(asio::const_buffer data, std::function<void(const ErrorCode&)> done);
  // Shuts the socket down and closes it: every pending read and write ends
  // with operation_aborted, and nothing uses the socket after.
  void Close();
  // Buffers queued and not yet written, the one being written included.
  size_t Queued() const { return queue_.size(); }

 private:
  void WriteNext();
  asio::ip::tcp::socket sock_;
  bool open_ = true;
  bool writing_ = false;
  std::deque<std::pair<asio::const_buffer, std::function<void(const ErrorCode&)>>> queue_;
};

class TcpClient : public std::enable_shared_from_this<TcpClient> {
 public:
  // `host` as written (an IPv6 literal carries its brackets); the address is
  // "%s:%d" of host and port.
  TcpClient(Strand strand, std::string host, int64_t port);

  const std::string& Address() const { return address_; }
  const Strand& GetStrand() const { return strand_; }

  // The connect loop: dials when there is no connection (5 s time-out),
  // looks again every 3 s. Call once.
  void TcpConnect();
  // Writes `bytes` once on the current connection (period 0), or on the
  // connection present now and then every `period_s` seconds for as long as
  // it is still the current one. A period whose previous message is still
  // queued (a peer that does not read) is skipped, so at most one copy waits.
  // Write failures are ignored.
  void TcpWrite(std::shared_ptr<const std::string> bytes, int64_t period_s);
  // Closes the current connection, if any, and clears it in one step.
  void TcpClose();
  // Closes and clears `c` only while it is still the current connection, so
  // a late teardown never closes a connection dialled after it.
  void CloseIf(const std::shared_ptr<Conn>& c);
  std::shared_ptr<Conn> Current() const;
  // Ends the connect loop and every writer and closes the connection.
  void Stop();

 private:
  void Look();
  void Dial();
  void Dialled(const ErrorCode& ec, const std::shared_ptr<asio::ip::tcp::socket>& sock, bool timed_out);
  void WriteTick(std::shared_ptr<Conn> c, std::shared_ptr<const std::string> bytes, int64_t period_s,
                 std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<bool> waiting);

  Strand strand_;
  std::string host_;
  int64_t port_;
  std::string address_;
  asio::steady_timer look_;
  asio::ip::tcp::resolver resolver_;
  std::list<std::weak_ptr<asio::steady_timer>> writers_;
  bool stopped_ = false;

  mutable std::mutex mx;
  std::shared_ptr<Conn> Conn_;
};

}  // namespace right::links::tcp
