/*
 * Runs an IEC 60870-5-104 controlled station on an Asio loop. Server::Impl owns the acceptor, its
 * retry timer and a registry of sessions, all guarded by one mutex. Each accepted socket becomes a
 * Session whose reads, writes, tick and application jobs are serialized on that socket's own
 * strand. Received bytes pass through Framer into Link, which hands data units back through
 * DeliverASDU; RunHandlers then passes them one at a time to HandleASDU, which decodes them and
 * dispatches through serverHandler. Outgoing units wait in Session::Send's queue until Pump turns
 * them into I-frames. Close sets closed, ends every session and waits for each Removed.
 */
#include "right/outputs/iec104service/cs104/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "utils/acceptpause.h"
#include "utils/endpoint.h"
#include "utils/heldlines.h"
#include "utils/task.h"

namespace right::outputs::iec104service::cs104 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

const logger::Logger& Log() {
  static const logger::Logger& l = *new logger::Logger("IEC104Server");  // never destroyed: tasks may log at exit
  return l;
}

// ---- dispatch ----

std::error_code serverHandler(asdu::Connect& c, ServerHandlerInterface& h, asdu::ASDU& a) {
  Log().Debugf("ASDU %+v", a.String());
  const asdu::Cause cause = a.Coa.Cause;
  // The common checks of the system commands: cause, common address, and
  // (after `read` took the object) its address.
  auto refused = [&](std::initializer_list<asdu::Cause> accepted) -> std::optional<asdu::Cause> {
    // The cause is checked before the common address, so a unit wrong in both is refused with
    // UnknownCOT (cause 45), never UnknownCA.
    if (std::find(accepted.begin(), accepted.end(), cause) == accepted.end()) return asdu::UnknownCOT;
    if (a.CommonAddr == asdu::InvalidCommonAddr) return asdu::UnknownCA;
    return std::nullopt;
  };
  try {
    // Each system command follows the same order: the cause and common-address checks, then the
    // object address, which must be 0 (otherwise the reply is an UnknownIOA mirror), then the
    // handler. The handler's error becomes the result that HandleASDU logs.
    switch (a.Type) {
      case asdu::C_IC_NA_1: {
        // Interrogation is the only case that also accepts Deactivation.
        if (auto r = refused({asdu::Activation, asdu::Deactivation})) return a.SendReplyMirror(c, *r);
        auto [ioa, qoi] = a.GetInterrogationCmd();
        if (ioa != 0) return a.SendReplyMirror(c, asdu::UnknownIOA);
        return h.InterrogationHandler(c, a, qoi);
      }
      case asdu::C_CI_NA_1: {
        if (auto r = refused({asdu::Activation})) return a.SendReplyMirror(c, *r);
        auto [ioa, qcc] = a.GetCounterInterrogationCmd();
        if (ioa != 0) return a.SendReplyMirror(c, asdu::UnknownIOA);
        return h.CounterInterrogationHandler(c, a, qcc);
      }
      case asdu::C_RD_NA_1: {
        // A read carries the object to read in its address, so there is no zero-address check;
        // that address goes to ReadHandler.
        if (auto r = refused({asdu::Request})) return a.SendReplyMirror(c, *r);
        return h.ReadHandler(c, a, a.GetReadCmd());
      }
      case asdu::C_CS_NA_1: {
        if (auto r = refused({asdu::Activation})) return a.SendReplyMirror(c, *r);
        auto [ioa, t] = a.GetClockSynchronizationCmd();
        if (ioa != 0) return a.SendReplyMirror(c, asdu::UnknownIOA);
        return h.ClockSyncHandler(c, a, t);
      }
      case asdu::C_TS_NA_1: {
        if (auto r = refused({asdu::Activation})) return a.SendReplyMirror(c, *r);
        // The test command is confirmed here without calling any handler; the pattern flag is not
        // looked at.
        auto [ioa, pattern_ok] = a.GetTestCommand();
        (void)pattern_ok;
        if (ioa != 0) return a.SendReplyMirror(c, asdu::UnknownIOA);
        return a.SendReplyMirror(c, asdu::ActivationCon);
      }
      case asdu::C_RP_NA_1: {
        if (auto r = refused({asdu::Activation})) return a.SendReplyMirror(c, *r);
        auto [ioa, qrp] = a.GetResetProcessCmd();
        if (ioa != 0) return a.SendReplyMirror(c, asdu::UnknownIOA);
        return h.ResetProcessHandler(c, a, qrp);
      }
      case asdu::C_CD_NA_1: {
        // Delay acquisition also accepts Spontaneous, so a unit with cause 3 is confirmed with
        // cause 7.
        if (auto r = refused({asdu::Activation, asdu::Spontaneous})) return a.SendReplyMirror(c, *r);
        auto [ioa, msec] = a.GetDelayAcquireCommand();
        if (ioa != 0) return a.SendReplyMirror(c, asdu::UnknownIOA);
        return h.DelayAcquisitionHandler(c, a, msec);
      }
      default:
        // A non-zero error from ASDUHandler is answered with a negative UnknownTypeID mirror. Only
        // the result of that send is returned; the handler's own error is not.
        if (h.ASDUHandler(c, a)) return a.SendReplyMirror(c, asdu::UnknownTypeID);
        return {};
    }
  } catch (const std::exception& e) {
    // An exception from a decoding accessor or a handler is logged and returned as no error, so
    // HandleASDU logs nothing more for it.
    Log().Errorf("server handler %+v", e.what());
    return {};
  }
}

void HandleASDU(asdu::Connect& c, ServerHandlerInterface& h, const asdu::Params& params,
                std::span<const std::uint8_t> raw) {
  // Each raw unit gets a fresh ASDU, decoded with the server's params.
  asdu::ASDU a(params);
  if (auto err = a.UnmarshalBinary(raw)) {
    Log().Errorf("asdu UnmarshalBinary failed,%+v", err);
    // The identifier was read: the master learns at once that this station
    // does not serve the type (time-tagged commands among them) instead of
    // waiting for its own time-out. Nothing of the unit is executed.
    if (err == asdu::ErrTypeIdentifier) {
      if (auto sendErr = a.SendReplyMirror(c, asdu::UnknownTypeID)) {
        Log().Errorf("serverHandler falied,%+v", sendErr);
      }
    }
    // Any other decoding error drops the unit without an answer; the connection itself goes on.
    return;
  }
  if (auto err = serverHandler(c, h, a)) Log().Errorf("serverHandler falied,%+v", err);
}

// ---- server and sessions ----

namespace {

class Session;
// Shared by every server in the process and incremented atomically, so ids start at 1 and are
// never reused.
std::atomic<std::uint64_t> nextSessionId{1};

// Holds the text of both socket ends, taken once in the Session constructor, so UnderlyingConn
// still answers after the socket is closed.
struct Endpoints : asdu::NetConn {
  std::string remote, local;
  std::string RemoteAddr() const override { return remote; }
  std::string LocalAddr() const override { return local; }
};

}  // namespace

// Held by the Server and by each Session through shared_ptr, so it can outlive the Server object
// while sessions finish.
struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(ServerHandlerInterface* h, asio::io_context& io)
      : handler(h), ioc(io), acceptor(asio::make_strand(io)), retry(acceptor.get_executor()) {}

  void Accept();
  void Accepted(const error_code& ec, tcp::socket s);
  void Removed(Session* s);
  void CloseAll();

  ServerHandlerInterface* handler;
  asio::io_context& ioc;
  // Copied into each Session when it is built, so SetConfig affects only connections accepted
  // afterwards.
  Config config = DefaultConfig();
  asdu::Params params = asdu::ParamsWide;
  std::function<void(asdu::Connect&)> onConnection, connectionLost;
  ExecutorFactory exec;
  tcp::acceptor acceptor;  // on its strand once serving
  // On the acceptor's strand: the pause before accepting again after a
  // failed accept, and how long the next one lasts.
  asio::steady_timer retry;
  utils::AcceptPause acceptPause;
  std::uint16_t port = 0;
  std::size_t maxConnections = kDefaultMaxConnections;
  // Connections over maxConnections: a line a second, the last of a burst
  // told a second later.
  utils::HeldLines refusedLog{acceptor.get_executor(), [](std::uint64_t n) {
                                Log().Errorf("%d more connections refused, the most masters were connected", n);
                              }};

  // Guards sessions, the three flags and maxConnections; cv wakes Close and ListenAndServer.
  mutable std::mutex mu;
  std::condition_variable cv;
  // Keyed by the raw pointer so Removed can erase an entry with only the Session's this; the
  // weak_ptr keeps the registry from holding a session alive.
  std::map<Session*, std::weak_ptr<Session>> sessions;
  bool listening = false;  // the acceptor is open
  bool accepting = false;  // an accept, or the pause after a failed one, is outstanding
  bool closed = false;
};

namespace {

// One connection. Every member below the queues is used on the strand only.
class Session final : public SrvSession, public Link::Io, public std::enable_shared_from_this<Session> {
 public:
  // The queue caps scale with the link windows. With k = 12, up to 192 units can wait in Send and
  // 384 encoded frames can wait for the writer; with w = 8, 128 received units can wait for the
  // handler.
  Session(tcp::socket sock, std::shared_ptr<Server::Impl> srv)
      : srv_(std::move(srv)),
        cfg_(srv_->config),
        sock_(std::move(sock)),
        tick_(sock_.get_executor()),
        strand_(sock_.get_executor()),
        exec_(srv_->exec ? srv_->exec() : Executor()),
        id_(nextSessionId++),
        sendCap_(16u * cfg_.SendUnAckLimitK),
        rcvCap_(16u * cfg_.RecvUnAckLimitW),
        rawCap_(32u * cfg_.SendUnAckLimitK) {
    error_code ec;
    // Frames are small and answered at once: no coalescing delay.
    sock_.set_option(tcp::no_delay(true), ec);
    ends_.remote = utils::EndpointText(sock_.remote_endpoint(ec));
    ends_.local = utils::EndpointText(sock_.local_endpoint(ec));
  }

  // asdu::Connect
  const asdu::Params& Params() const override { return srv_->params; }
  const asdu::NetConn* UnderlyingConn() const override { return &ends_; }
  // Callable from any thread. The unit is marshalled outside the lock, and a full queue returns
  // ErrBufferFulled instead of blocking.
  std::error_code Send(asdu::ASDU& a) override {
    if (!IsConnected()) return ErrUseClosedConnection;
    auto [bytes, err] = a.MarshalBinary();
    if (err) return err;
    {
      std::lock_guard lk(sendMu_);
      if (sendClosed_) return ErrUseClosedConnection;
      if (sendASDU_.size() >= sendCap_) return ErrBufferFulled;
      sendASDU_.emplace_back(bytes.begin(), bytes.end());
    }
    // kick_ keeps at most one posted Pump outstanding. It is cleared on the strand before Pump
    // runs, so a Send that arrives after the clearing posts a new one.
    if (!kick_.exchange(true)) {
      asio::post(sock_.get_executor(), [self = shared_from_this()] {
        self->kick_ = false;
        if (!self->ended_) self->Pump();
      });
    }
    return {};
  }

  // SrvSession
  bool IsConnected() const override { return status_.load() == 2; }
  asio::any_io_executor Strand() const override { return strand_; }
  std::stop_token StopToken() const override { return stop_.get_token(); }
  std::uint64_t Id() const override { return id_; }
  std::shared_ptr<SrvSession> Shared() override { return shared_from_this(); }
  // Runs End inline when already on the strand; otherwise it is queued. A repeated Close is
  // harmless because End returns early once ended_ is set.
  void Close() override {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->End(); });
  }

  // Link::Io
  void WriteFrame(std::span<const std::uint8_t> frame) override {
    // Called by the link on the strand. There is no cap here; Paused stops reading once sendRaw_
    // reaches rawCap_, which bounds this queue indirectly.
    sendRaw_.emplace_back(frame.begin(), frame.end());
    StartWrite();
  }
  void DeliverASDU(std::span<const std::uint8_t> unit) override { rcvASDU_.emplace_back(unit.begin(), unit.end()); }

  void Start() {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->Run(); });
  }

 private:
  void Run() {
    // A Close that came before Run ends the session without building the link; MaybeFinish still
    // reports the removal.
    if (ended_) return MaybeFinish();
    Log().Debug("run started!");
    // The link is built here, on the strand, with the start time its timers count from.
    link_.emplace(cfg_, Log(), *this, std::chrono::steady_clock::now());
    status_ = 2;
    StartTick();
    Read();
    RunHandlers();  // the connection-open callback first
  }

  // Back-pressure: reading stops while the handler or the writer is behind. Read is called again
  // after every finished write and every handler job.
  bool Paused() const { return rcvASDU_.size() >= rcvCap_ || sendRaw_.size() >= rawCap_; }

  // Takes the frames of what was read; reads on when all is taken and
  // neither the handler nor the writer is behind.
  void Read() {
    // Bytes already buffered are framed first; a new async read is issued only once rbeg_ reaches
    // rend_.
    while (!ended_ && !reading_ && !Paused()) {
      if (rbeg_ < rend_) {
        const TimePoint now = std::chrono::steady_clock::now();
        // Returning false from the callback stops framing. The unconsumed bytes stay between rbeg_
        // and rend_ and are framed once Paused clears.
        rbeg_ += framer_.Feed(std::span<const std::uint8_t>(rbuf_.data() + rbeg_, rend_ - rbeg_), [&](auto frame) {
          if (Log().Enabled(logger::DEBUG)) {
            Log().Debugf("RX Raw[% x]", logger::Bytes{{reinterpret_cast<const char*>(frame.data()), frame.size()}});
          }
          // A frame the link rejects ends the connection.
          if (!link_->OnFrame(frame, now)) {
            End();
            return false;
          }
          return !Paused();
        });
        if (ended_) return;
        // After each batch, acknowledgements may have opened the send window, and new units may be
        // waiting for the handler.
        Pump();
        RunHandlers();
        continue;
      }
      // reading_ keeps MaybeFinish from finishing while this read is outstanding; the captured
      // self keeps the session alive until it completes.
      reading_ = true;
      sock_.async_read_some(asio::buffer(rbuf_),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) { self->OnRead(ec, n); });
    }
  }

  void OnRead(const error_code& ec, std::size_t n) {
    reading_ = false;
    if (ended_) return MaybeFinish();
    if (ec) {
      // EOF on a frame boundary is logged as an ordinary close. EOF inside a frame, such as after
      // the partial "68 04 07", is logged as an unexpected EOF.
      if (ec == asio::error::eof && !framer_.MidFrame()) {
        Log().Errorf("remote connect closed, %v", "EOF");
      } else if (ec == asio::error::eof) {
        Log().Errorf("receive failed, %v", "unexpected EOF");
      } else {
        Log().Errorf("receive failed, %v", ec.message());
      }
      return End();
    }
    // Overwriting rbuf_ from index 0 is fine because a read is issued only after every earlier
    // byte was consumed.
    rbeg_ = 0;
    rend_ = n;
    Read();
  }

  // Sends queued data units while the link allows.
  void Pump() {
    // Pump stops when the link window is closed, the raw queue is full or no unit is waiting. With
    // k = 12, twelve I-frames leave and the rest wait for N(R) 12.
    while (!ended_ && link_->CanSend() && sendRaw_.size() < rawCap_) {
      std::vector<std::uint8_t> unit;
      {
        std::lock_guard lk(sendMu_);
        if (sendASDU_.empty()) return;
        unit = std::move(sendASDU_.front());
        sendASDU_.pop_front();
      }
      link_->SendIFrame(unit, std::chrono::steady_clock::now());
    }
  }

  // Only one write is in flight at a time, and wbuf_ must stay unchanged until it completes.
  // Queued frames are joined while the buffer holds less than 64 KiB, so the last frame may push
  // it past that size.
  void StartWrite() {
    if (writing_ || ended_ || sendRaw_.empty()) return;
    writing_ = true;
    wbuf_.clear();
    while (!sendRaw_.empty() && wbuf_.size() < 64 * 1024) {
      const auto& f = sendRaw_.front();
      if (Log().Enabled(logger::DEBUG)) {
        Log().Debugf("TX Raw[% x]", logger::Bytes{{reinterpret_cast<const char*>(f.data()), f.size()}});
      }
      wbuf_.insert(wbuf_.end(), f.begin(), f.end());
      sendRaw_.pop_front();
    }
    // After a write the raw queue has room again: Pump refills it, the next write starts, and
    // reading resumes if it was paused by the writer.
    asio::async_write(sock_, asio::buffer(wbuf_), [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->writing_ = false;
      if (self->ended_) return self->MaybeFinish();
      if (ec) {
        Log().Errorf("sendRaw failed, %v", ec.message());
        return self->End();
      }
      self->Pump();
      self->StartWrite();
      self->Read();
    });
  }

  // A 100 ms tick drives the link's timers. The wait's error is ignored because a cancel sets
  // ended_ first.
  void StartTick() {
    ticking_ = true;
    tick_.expires_after(100ms);
    tick_.async_wait([self = shared_from_this()](const error_code&) {
      self->ticking_ = false;
      if (self->ended_) return self->MaybeFinish();
      // The link returns false when one of its timers expires, for example t1 elapsing after an
      // unanswered TESTFR.
      if (!self->link_->OnTick(std::chrono::steady_clock::now())) return self->End();
      self->StartTick();
    });
  }

  // Runs the next application job (the open callback, then the received
  // units one at a time).
  void RunHandlers() {
    // handling_ allows one job at a time, so units are handled in arrival order; once ended_ is
    // set the rest are dropped.
    if (handling_ || ended_) return;
    std::function<void()> job;
    if (!opened_) {
      opened_ = true;
      // With no open callback the session is simply marked opened, and the recursive call moves on
      // to the units.
      if (!srv_->onConnection) return RunHandlers();
      job = [this] { srv_->onConnection(*this); };
    } else if (!rcvASDU_.empty()) {
      // The job captures the raw this; the self captured by run keeps the session alive while the
      // job runs.
      job = [this, raw = std::move(rcvASDU_.front())] { HandleASDU(*this, *srv_->handler, srv_->params, raw); };
      rcvASDU_.pop_front();
    } else {
      return;
    }
    handling_ = true;
    auto run = [self = shared_from_this(), job = std::move(job)] {
      const bool ok = utils::RunGuarded("IEC104Server handler", job);
      // The flags and queues are touched only on the strand, so the job's end is handled there; a
      // false result from RunGuarded ends the connection.
      asio::dispatch(self->sock_.get_executor(), [self, ok] {
        self->handling_ = false;
        if (!ok) self->End();
        if (self->ended_) return self->MaybeFinish();
        self->Read();
        self->RunHandlers();
      });
    };
    // With an executor a job may block without holding the strand. Without one it is posted to the
    // strand and would stall this connection's I/O until it returns.
    if (exec_) {
      exec_(std::move(run));
    } else {
      asio::post(sock_.get_executor(), std::move(run));
    }
  }

  // Ends the connection: pending reads, writes and the tick are cancelled
  // before the socket closes; the lost callback follows once all are back.
  void End() {
    if (ended_) return;
    ended_ = true;
    // IsConnected turns false before connectionLost runs.
    status_ = 1;
    // Wakes handlers that wait on StopToken.
    stop_.request_stop();
    tick_.cancel();
    error_code ignored;
    // Cancelling first makes pending operations complete with an error, so their flags clear and
    // MaybeFinish can proceed.
    sock_.cancel(ignored);
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    {
      // Set under the lock so a concurrent Send sees it and returns ErrUseClosedConnection instead
      // of queueing.
      std::lock_guard lk(sendMu_);
      sendClosed_ = true;
      sendASDU_.clear();
    }
    rcvASDU_.clear();
    sendRaw_.clear();
    MaybeFinish();
  }

  void MaybeFinish() {
    // Each completion handler calls MaybeFinish once ended_ is set, so this passes only after the
    // last outstanding operation or job is back; finished_ makes it pass at most once.
    if (!ended_ || finished_ || reading_ || writing_ || ticking_ || handling_) return;
    finished_ = true;
    // Runs on the same executor as the jobs, so connectionLost follows any earlier job. Removed
    // comes last, so Close's wait includes the callback.
    auto done = [self = shared_from_this()] {
      // Only once the open callback ran does the application know the
      // connection.
      if (self->srv_->connectionLost && self->opened_) {
        utils::RunGuarded("IEC104Server connection lost", [&] { self->srv_->connectionLost(*self); });
      }
      Log().Debug("run stopped!");
      self->srv_->Removed(self.get());
    };
    if (exec_) {
      exec_(std::move(done));
    } else {
      asio::post(sock_.get_executor(), std::move(done));
    }
  }

  std::shared_ptr<Server::Impl> srv_;
  const Config cfg_;
  tcp::socket sock_;
  asio::steady_timer tick_;
  asio::any_io_executor strand_;
  const Executor exec_;  // the handlers' (empty: the strand)
  const std::uint64_t id_;
  Endpoints ends_;
  std::atomic<int> status_{0};
  std::stop_source stop_;
  std::atomic<bool> kick_{false};

  const std::size_t sendCap_, rcvCap_, rawCap_;
  std::mutex sendMu_;
  std::deque<std::vector<std::uint8_t>> sendASDU_;  // under sendMu_
  bool sendClosed_ = false;                         // under sendMu_

  // Empty until Run builds the link.
  std::optional<Link> link_;
  Framer framer_;
  // Bytes from rbeg_ up to rend_ are read but not yet framed.
  std::array<std::uint8_t, 4096> rbuf_{};
  std::size_t rbeg_ = 0, rend_ = 0;
  std::deque<std::vector<std::uint8_t>> rcvASDU_, sendRaw_;
  std::vector<std::uint8_t> wbuf_;
  bool reading_ = false, writing_ = false, ticking_ = false, handling_ = false;
  bool opened_ = false, ended_ = false, finished_ = false;
};

}  // namespace

// accepting is set under mu before the accept starts, so Close keeps waiting until that accept has
// completed.
void Server::Impl::Accept() {
  {
    std::lock_guard lk(mu);
    if (closed) return;
    accepting = true;
  }
  // Every accepted socket gets a new strand of its own.
  acceptor.async_accept(asio::make_strand(ioc), [self = shared_from_this()](const error_code& ec, tcp::socket s) {
    self->Accepted(ec, std::move(s));
  });
}

// On the acceptor's strand.
void Server::Impl::Accepted(const error_code& ec, tcp::socket s) {
  std::unique_lock lk(mu);
  // After Close the accepted socket is dropped unused, and Close's wait is woken.
  if (closed) {
    accepting = false;
    cv.notify_all();
    return;
  }
  if (ec) {
    // Out of descriptors or buffers, a connection aborted before it was
    // taken: passing conditions. The connected sessions go on; accepting
    // starts again after a pause that grows while the failures last, and
    // the failure is logged once per run.
    lk.unlock();
    // The error is logged only on the first failure of a run; Failed supplies the pause before the
    // next try.
    if (!acceptPause.Failing()) Log().Errorf("server run failed, %v", ec.message());
    retry.expires_after(acceptPause.Failed());
    retry.async_wait([self = shared_from_this()](const error_code&) {
      {
        std::lock_guard lk(self->mu);
        self->accepting = false;
        // A retry timer cancelled by Close also ends up here and stops accepting.
        if (self->closed) {
          self->cv.notify_all();
          return;
        }
      }
      self->Accept();
    });
    return;
  }
  accepting = false;
  // For example, with a limit of 3 and three sessions held, a fourth socket is closed before any
  // byte is read.
  if (sessions.size() >= maxConnections) {
    // Closed before anything is read: the connections held are served on.
    const std::size_t held = sessions.size();
    lk.unlock();
    error_code ignored;
    const std::string remote = utils::EndpointText(s.remote_endpoint(ignored));
    s.close(ignored);
    refusedLog.Errorf(shared_from_this(), Log(),
                      "connection from %s refused: %d masters are connected, the most served at once", remote, held);
  } else {
    auto session = std::make_shared<Session>(std::move(s), shared_from_this());
    // Registered before it starts, so Removed always finds its entry.
    sessions.emplace(session.get(), session);
    lk.unlock();
    session->Start();
  }
  // Succeeded reports recovery after failures, so the recovery is logged once.
  if (acceptPause.Succeeded()) Log().Info("server accepts connections again");
  // The next accept is armed after every outcome, whether the connection was accepted or refused.
  Accept();
}

void Server::Impl::Removed(Session* s) {
  std::lock_guard lk(mu);
  sessions.erase(s);
  cv.notify_all();
}

void Server::Impl::CloseAll() {
  std::lock_guard lk(mu);
  closed = true;
  for (auto& [p, w] : sessions) {
    if (auto s = w.lock()) s->Close();
  }
  cv.notify_all();
}

Server::Server(ServerHandlerInterface* handler, asio::io_context& ioc) : impl_(std::make_shared<Impl>(handler, ioc)) {}

Server::~Server() { Close(); }

void Server::SetConfig(const Config& c) {
  Config v = c;
  impl_->config = Valid(&v).empty() ? v : DefaultConfig();
}
const Config& Server::GetConfig() const { return impl_->config; }

void Server::SetParams(const asdu::Params& p) { impl_->params = p.Valid() ? asdu::ParamsWide : p; }
void Server::SetInfoObjTimeZone(const asdu::TimeZone& zone) { impl_->params.InfoObjTimeZone = zone; }
void Server::SetOnConnectionHandler(std::function<void(asdu::Connect&)> f) { impl_->onConnection = std::move(f); }
void Server::SetConnectionLostHandler(std::function<void(asdu::Connect&)> f) { impl_->connectionLost = std::move(f); }
void Server::SetHandlerExecutor(ExecutorFactory make) { impl_->exec = std::move(make); }
void Server::SetMaxConnections(std::size_t n) {
  std::lock_guard lk(impl_->mu);
  // A limit of 0 is raised to 1.
  impl_->maxConnections = std::max<std::size_t>(n, 1);
}
const asdu::Params& Server::Params() const { return impl_->params; }

std::error_code Server::Listen(const std::string& address) {
  // Logs the failure and leaves the acceptor closed, so Listen can be called again.
  auto fail = [&](const error_code& ec) -> std::error_code {
    Log().Errorf("server run failed, %v", "listen tcp " + address + ": " + ec.message());
    error_code ignored;
    impl_->acceptor.close(ignored);
    return ec;
  };
  // rfind keeps the colons of an IPv6 host: "[::1]:2404" gives host "::1" and port 2404.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail(asio::error::invalid_argument);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string portText = address.substr(colon + 1);
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    // The whole text must be digits within 0..65535: "2404x" and "70000" are refused, and an empty
    // port throws and is refused.
    port = std::stoul(portText, &used);
    if (used != portText.size() || port > 65535) return fail(asio::error::invalid_argument);
  } catch (const std::exception&) {
    return fail(asio::error::invalid_argument);
  }
  error_code ec;
  const asio::ip::address addr =
      host.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(host, ec);
  if (ec) return fail(ec);
  const tcp::endpoint ep(addr, static_cast<std::uint16_t>(port));
  impl_->acceptor.open(ep.protocol(), ec);
  // reuse_address lets a restarted server bind while old connections on the port are still in
  // TIME_WAIT.
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Read back so that port 0 reports the port the system chose.
  if (!ec) impl_->port = impl_->acceptor.local_endpoint(ec).port();
  if (ec) return fail(ec);
  std::lock_guard lk(impl_->mu);
  // listening tells Close that the acceptor has to be closed on its strand.
  impl_->listening = true;
  return {};
}

void Server::Serve() {
  Log().Debug("server run");
  // Accept runs on the acceptor's strand, where all later accept work stays.
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] { impl->Accept(); });
}

std::error_code Server::ListenAndServer(const std::string& address) {
  if (auto err = Listen(address)) return err;
  Serve();
  std::unique_lock lk(impl_->mu);
  // Returns only after Close sets closed, which has to happen on another thread.
  impl_->cv.wait(lk, [&] { return impl_->closed; });
  return {};
}

std::error_code Server::Close() {
  Impl& s = *impl_;
  error_code closeErr;
  bool hadListener;
  {
    std::lock_guard lk(s.mu);
    hadListener = s.listening;
    s.listening = false;
    s.closed = true;  // an accept ended by the close is no failure
  }
  if (hadListener) {
    // The acceptor lives on its strand once serving.
    auto closedP = std::make_shared<std::promise<error_code>>();
    auto closedF = closedP->get_future();
    asio::post(s.acceptor.get_executor(), [impl = impl_, closedP] {
      error_code ec;
      impl->acceptor.close(ec);
      impl->retry.cancel();
      impl->refusedLog.Finish();
      closedP->set_value(ec);
    });
    // On the loop's own thread the posted job cannot run while this waits, so after 5 s without a
    // running loop the acceptor is closed here.
    if (s.ioc.get_executor().running_in_this_thread() || closedF.wait_for(5s) != std::future_status::ready) {
      // no loop runs it: close here
      s.acceptor.close(closeErr);
      s.retry.cancel();
    } else {
      closeErr = closedF.get();
    }
    Log().Debug("server stop");
  }
  // closed is already set, so no session can be added after this.
  s.CloseAll();
  // On the loop thread, waiting would never end, because sessions finish on that same loop.
  if (s.ioc.get_executor().running_in_this_thread()) return closeErr;
  std::unique_lock lk(s.mu);
  // Waits in 100 ms steps so that a stopped io_context, which would never finish the sessions,
  // does not hang Close.
  while (!s.cv.wait_for(lk, 100ms, [&] { return s.sessions.empty() && !s.accepting; })) {
    if (s.ioc.stopped()) break;
  }
  return closeErr;
}

std::uint16_t Server::Port() const { return impl_->port; }

std::size_t Server::Sessions() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sessions.size();
}

std::error_code Server::Send(asdu::ASDU& a) {
  // The lock keeps the registry stable; Session::Send takes only its own sendMu_ and posts.
  std::lock_guard lk(impl_->mu);
  for (auto& [p, w] : impl_->sessions) {
    if (auto s = w.lock()) {
      // Each session gets its own clone. A session whose queue is full or which has closed just
      // misses the unit, and the result is still no error.
      asdu::ASDU copy = a.Clone();
      s->Send(copy);
    }
  }
  return {};
}

}  // namespace right::outputs::iec104service::cs104
