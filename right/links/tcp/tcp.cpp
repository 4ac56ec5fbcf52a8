/*
 * Carries out the dialling and writing of one bridge side on an asio strand. TcpClient keeps at
 * most one current Conn, published under a lock, and a Look timer loop dials again whenever there
 * is none. Conn keeps a FIFO of buffers with their completion callbacks and has a single
 * async_write in flight at a time. TcpWrite sends bytes once or starts a periodic writer tied to
 * the connection current when it starts. Stop cancels the look timer, the resolver and the
 * writers, then closes the connection; every timer reads BridgeTimings when it is armed.
 */
#include "right/links/tcp/tcp.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

namespace right::links::tcp {

const logger::Logger& Log() {
  static const logger::Logger& log = *new logger::Logger("dtu-tcp");  // never destroyed: tasks may log at exit
  return log;
}

// A single function-local static for all bridges. A change takes effect on the next timer armed,
// which is what the tests rely on.
Timings& BridgeTimings() {
  static Timings t;
  return t;
}

// On a closed Conn the callback runs at once with bad_descriptor. Only the buffer view is queued,
// so the bytes must outlive the callback; callers keep them alive by capturing them in `done`.
void Conn::Send(asio::const_buffer data, std::function<void(const ErrorCode&)> done) {
  if (!open_) {
    done(asio::error::bad_descriptor);
    return;
  }
  queue_.emplace_back(data, std::move(done));
  if (!writing_) WriteNext();
}

// writing_ stays true while one async_write is in flight. Its handler pops the front entry,
// reports it and starts the next. The captured self keeps the Conn alive until the queue drains.
void Conn::WriteNext() {
  if (queue_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  asio::async_write(sock_, queue_.front().first, [self = shared_from_this()](const ErrorCode& ec, size_t) {
    auto done = std::move(self->queue_.front().second);
    self->queue_.pop_front();
    done(ec);
    if (!self->open_) {
      // Closed meanwhile: what is still queued fails without touching the socket.
      while (!self->queue_.empty()) {
        auto d = std::move(self->queue_.front().second);
        self->queue_.pop_front();
        d(asio::error::operation_aborted);
      }
      self->writing_ = false;
      return;
    }
    self->WriteNext();
  });
}

// Repeated calls do nothing. Shutdown comes before close so the peer sees the end of the stream.
// Errors are ignored because the peer may already be gone. An in-flight write then completes with
// an error and its handler fails the rest of the queue.
void Conn::Close() {
  if (!open_) return;
  open_ = false;
  ErrorCode ignored;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
}

namespace {

std::string HostForDial(const std::string& host) {
  // "[::1]" becomes "::1". A lone "[" is shorter than 2 and is kept as given.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

TcpClient::TcpClient(Strand strand, std::string host, int64_t port)
    : strand_(std::move(strand)),
      host_(std::move(host)),
      port_(port),
      address_(host_ + ":" + std::to_string(port)),
      look_(strand_),
      resolver_(strand_) {}

// Returns a copy, so the caller's reference stays valid even if TcpClose clears Conn_ meanwhile.
std::shared_ptr<Conn> TcpClient::Current() const {
  std::lock_guard lk(mx);
  return Conn_;
}

// Conn_ is taken under the lock, but Close runs on the strand, in order with the socket's own
// handlers.
void TcpClient::TcpClose() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(mx);
    c = std::move(Conn_);
    Conn_.reset();
  }
  if (!c) return;
  asio::dispatch(strand_, [c] { c->Close(); });
}

// Closes only if `c` is still current, so the end of an older connection cannot close one dialled
// after it.
void TcpClient::CloseIf(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lk(mx);
    if (Conn_ != c) return;
    Conn_.reset();
  }
  if (c) asio::dispatch(strand_, [c] { c->Close(); });
}

void TcpClient::TcpConnect() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->Look(); });
}

// While connected, Look only rechecks after `look`; once the connection is gone it dials. stopped_
// ends the loop.
void TcpClient::Look() {
  if (stopped_) return;
  if (Current()) {
    look_.expires_after(BridgeTimings().look);
    look_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (!ec) self->Look();
    });
    return;
  }
  Dial();
}

// The deadline timer races the connect, and `finished` ensures Dialled runs once. Trace of a
// timeout: the timer sets timed_out and closes the socket, the pending connect then completes with
// an error, and Dialled reports "i/o timeout" because timed_out is set.
void TcpClient::Dial() {
  auto sock = std::make_shared<asio::ip::tcp::socket>(strand_);
  auto deadline = std::make_shared<asio::steady_timer>(strand_, BridgeTimings().dial);
  auto timed_out = std::make_shared<bool>(false);
  auto finished = std::make_shared<bool>(false);
  auto self = shared_from_this();
  auto finish = [self, sock, deadline, timed_out, finished](const ErrorCode& ec) {
    if (*finished) return;
    *finished = true;
    deadline->cancel();
    self->Dialled(ec, sock, *timed_out);
  };
  deadline->async_wait([self, sock, timed_out, finished](const ErrorCode& ec) {
    if (ec || *finished) return;
    *timed_out = true;
    self->resolver_.cancel();
    ErrorCode ignored;
    sock->close(ignored);
  });
  if (port_ < 0 || port_ > 65535) {
    // Posted rather than called inline, so Dialled runs after Dial returns, as on the other paths;
    // invalid_argument is logged as "invalid port".
    asio::post(strand_, [finish] { finish(asio::error::invalid_argument); });
    return;
  }
  auto port = static_cast<uint16_t>(port_);
  ErrorCode ec;
  auto ip = asio::ip::make_address(HostForDial(host_), ec);
  // A literal address connects directly. Anything else is resolved, and each result is tried in
  // turn.
  if (!ec) {
    sock->async_connect(asio::ip::tcp::endpoint(ip, port), finish);
    return;
  }
  resolver_.async_resolve(HostForDial(host_), std::to_string(port),
                          [sock, finish](const ErrorCode& ec, const asio::ip::tcp::resolver::results_type& found) {
                            if (ec) {
                              finish(ec);
                              return;
                            }
                            asio::async_connect(
                                *sock, found,
                                [finish](const ErrorCode& ec, const asio::ip::tcp::endpoint&) { finish(ec); });
                          });
}

// After stop the socket is closed and no timer is re-armed. On success no_delay is set and the
// socket becomes the published Conn. In both other cases look is re-armed: after a failure that
// schedules the next dial, after a success it watches the connection.
void TcpClient::Dialled(const ErrorCode& ec, const std::shared_ptr<asio::ip::tcp::socket>& sock, bool timed_out) {
  if (stopped_) {
    ErrorCode ignored;
    sock->close(ignored);
    return;
  }
  if (ec || timed_out) {
    std::string why = timed_out                             ? std::string("i/o timeout")
                      : ec == asio::error::invalid_argument ? std::string("invalid port")
                                                            : ec.message();
    Log().Errorf("%s connect error:%v", address_, "dial tcp " + address_ + ": " + why);
    ErrorCode ignored;
    sock->close(ignored);
  } else {
    ErrorCode ignored;
    sock->set_option(asio::ip::tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(std::move(*sock));
    {
      std::lock_guard lk(mx);
      Conn_ = c;
    }
    Log().Infof("connect %s success", address_);
  }
  look_.expires_after(BridgeTimings().look);
  look_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
    if (!ec) self->Look();
  });
}

// A period of 0 or below sends once. Otherwise a timer is kept, as a weak pointer in writers_, so
// Stop can cancel it; expired entries are pruned on each start.
void TcpClient::TcpWrite(std::shared_ptr<const std::string> bytes, int64_t period_s) {
  asio::dispatch(strand_, [self = shared_from_this(), bytes = std::move(bytes), period_s] {
    auto c = self->Current();
    if (!c || self->stopped_) return;
    if (period_s <= 0) {
      c->Send(asio::buffer(*bytes), [bytes](const ErrorCode&) {});
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(self->strand_);
    self->writers_.remove_if([](const auto& w) { return w.expired(); });
    self->writers_.push_back(timer);
    self->WriteTick(std::move(c), bytes, period_s, std::move(timer), std::make_shared<bool>(false));
  });
}

// With a period of 1 the ticks run at about 0, 1, 2 s, each sending a copy unless the previous one
// is still being written.
void TcpClient::WriteTick(std::shared_ptr<Conn> c, std::shared_ptr<const std::string> bytes, int64_t period_s,
                          std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<bool> waiting) {
  // A writer belongs to the connection present at its start and ends once
  // that connection is no longer the side's own.
  if (stopped_ || Current() != c) return;
  // `waiting` is set from the queueing of a copy to the end of its write
  // (both on this strand): a peer that reads nothing holds one copy, not one
  // more per period.
  if (!*waiting) {
    *waiting = true;
    c->Send(asio::buffer(*bytes), [bytes, waiting](const ErrorCode&) { *waiting = false; });
  }
  // A period beyond a century is a century: the timer's clock would overflow.
  constexpr int64_t kLongest = int64_t{100} * 365 * 24 * 3600;
  timer->expires_after(std::chrono::seconds(std::min(period_s, kLongest)));
  timer->async_wait([self = shared_from_this(), c = std::move(c), bytes = std::move(bytes), period_s, timer,
                     waiting = std::move(waiting)](const ErrorCode& ec) mutable {
    if (ec) return;
    self->WriteTick(std::move(c), std::move(bytes), period_s, std::move(timer), std::move(waiting));
  });
}

// Runs on the strand. Because stopped_ is set there, a dial that completes afterwards closes its
// socket in Dialled instead of publishing it.
void TcpClient::Stop() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->look_.cancel();
    self->resolver_.cancel();
    for (auto& w : self->writers_) {
      if (auto t = w.lock()) t->cancel();
    }
    self->writers_.clear();
    self->TcpClose();
  });
}

}  // namespace right::links::tcp
