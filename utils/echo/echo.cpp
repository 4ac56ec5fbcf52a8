#include "utils/echo/echo.h"

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <set>

#include "logger/logger.h"
#include "utils/runtime.h"

namespace utils::echo {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {
const logger::Logger& Log() {
  static const logger::Logger& l = *new logger::Logger("echo");  // never destroyed: tasks may log at exit
  return l;
}

class Session;
}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(const Options& o) : opt(o), acceptor(asio::make_strand(Loop())) {}

  void Accept();
  void Added(Session* s);
  void Removed(Session* s);
  void Stop();

  const Options opt;
  tcp::acceptor acceptor;  // used on its strand only
  uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::set<Session*> sessions;  // open now; each removes itself when it goes
  bool accepting = false;       // an accept is outstanding
  bool stopped = false;
};

namespace {

// One connection. Every handler runs on the socket's strand; the session
// lives as long as a handler of it is pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, std::shared_ptr<Server::Impl> owner)
      : sock_(std::move(sock)), idle_(sock_.get_executor()), owner_(std::move(owner)) {}
  ~Session() { owner_->Removed(this); }

  void Start() {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

  // From any thread.
  void Close() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->Shut(); });
  }

 private:
  void Read() {
    ArmIdle();
    sock_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](const error_code& ec, size_t n) {
      self->OnRead(ec, n);
    });
  }

  void OnRead(const error_code& ec, size_t n) {
    if (closed_) return;
    if (ec == asio::error::eof) {
      // the peer half-closed; everything it sent before was echoed
      error_code ignored;
      sock_.shutdown(tcp::socket::shutdown_send, ignored);
      Shut();
      return;
    }
    if (ec) {
      if (ec != asio::error::connection_reset) Log().Debugf("echo connection: %s", ec.message());
      Shut();
      return;
    }
    ArmIdle();
    asio::async_write(sock_, asio::buffer(buf_.data(), n), [self = shared_from_this()](const error_code& ec, size_t) {
      if (self->closed_) return;
      if (ec) {
        self->Shut();
      } else {
        self->Read();
      }
    });
  }

  // (Re-)starts the idle deadline; a wait replaced by a newer one ends with
  // operation_aborted and does nothing.
  void ArmIdle() {
    idle_.expires_after(owner_->opt.idle);
    idle_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec && !self->closed_) self->Shut();
    });
  }

  void Shut() {
    if (closed_) return;
    closed_ = true;
    idle_.cancel();
    error_code ignored;
    sock_.close(ignored);  // pending reads and writes end with operation_aborted
  }

  tcp::socket sock_;
  asio::steady_timer idle_;
  std::array<char, 4096> buf_;
  bool closed_ = false;
  std::shared_ptr<Server::Impl> owner_;
};

}  // namespace

void Server::Impl::Accept() {
  {
    std::lock_guard lk(mu);
    if (stopped) return;
    accepting = true;
  }
  acceptor.async_accept(asio::make_strand(Loop()), [self = shared_from_this()](const error_code& ec, tcp::socket s) {
    {
      std::lock_guard lk(self->mu);
      self->accepting = false;
      if (self->stopped) {
        self->cv.notify_all();
        return;  // `s` closes here
      }
    }
    if (ec) {
      // a failed accept (descriptors exhausted, ...) is logged and accepting
      // goes on
      Log().Warningf("echo accept: %s", ec.message());
    } else {
      bool full;
      {
        std::lock_guard lk(self->mu);
        full = self->sessions.size() >= self->opt.max_connections;
      }
      if (full) {
        error_code ignored;
        s.close(ignored);
      } else {
        auto session = std::make_shared<Session>(std::move(s), self);
        self->Added(session.get());
        session->Start();
      }
    }
    self->Accept();
  });
}

void Server::Impl::Added(Session* s) {
  std::lock_guard lk(mu);
  sessions.insert(s);
}

void Server::Impl::Removed(Session* s) {
  std::lock_guard lk(mu);
  sessions.erase(s);
  cv.notify_all();
}

void Server::Impl::Stop() {
  {
    std::lock_guard lk(mu);
    if (stopped) return;
    stopped = true;
  }
  asio::post(acceptor.get_executor(), [this, keep = shared_from_this()] {
    error_code ignored;
    acceptor.close(ignored);  // the outstanding accept ends with operation_aborted
    std::lock_guard lk(mu);
    // Sessions whose last handler runs right now are on their way out: only
    // live ones are asked to close.
    for (Session* s : sessions) {
      if (auto p = s->weak_from_this().lock()) p->Close();
    }
  });
  if (OnLoopThread()) return;  // waiting here would hold up the handlers waited for
  std::unique_lock lk(mu);
  // Handlers run only while the runtime does (at exit it may stop first).
  while (!cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return sessions.empty() && !accepting; })) {
    lk.unlock();
    bool running = RunningRuntime().has_value();
    lk.lock();
    if (!running) return;
  }
}

std::unique_ptr<Server> Server::Start(const Options& opt, std::string* err) {
  auto impl = std::make_shared<Impl>(opt);
  error_code ec;
  auto addr = asio::ip::make_address(opt.host, ec);
  tcp::endpoint ep;
  if (!ec) {
    ep = tcp::endpoint(addr, opt.port);
    impl->acceptor.open(ep.protocol(), ec);
  }
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) {
    if (err) *err = "listen " + opt.host + ":" + std::to_string(opt.port) + ": " + ec.message();
    return nullptr;
  }
  asio::post(impl->acceptor.get_executor(), [impl] { impl->Accept(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { Stop(); }

uint16_t Server::Port() const { return impl_->port; }

size_t Server::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

void Server::Stop() { impl_->Stop(); }

}  // namespace utils::echo
