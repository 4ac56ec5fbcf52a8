/*
 * Keeps one HJ212 link to a platform over TCP or a serial port, sends the frames the devices
 * build, and matches acknowledgements back to their tokens. All connection state lives on one
 * strand. Connect or Reconnect opens a Conn, Established starts the read loop and the sender, and
 * IOFailed or Disconnect closes the Conn and fails pending tokens; with AutoReconnect a lost link
 * is dialled again with a doubling delay. UploadPdu wraps each frame in an Outgoing that goes from
 * a bounded offer queue to a single writer. It then waits in a deadline map until its token
 * completes or the frame is offered again, up to ReCount writes. Other threads read only status_
 * and the queue-size atomics.
 */
#include <termios.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <map>
#include <unordered_map>

#include "right/outputs/hj212pusher/clientapp/clientapp.h"
#include "utils/platform.h"

namespace right::outputs::hj212pusher::clientapp {

const char* const ErrNotConnected = "Not Connected";

// The logger is allocated once and never freed, so it stays usable during static destruction.
const logger::Logger& Log() {
  static const logger::Logger* log = new logger::Logger("HJ212Service-Client");
  return *log;
}

void DefaultOnConnectionHandler(IClient& c) {
  Log().Info("connect success");
  // The default connect handler starts every device's upload, and the lost handler below stops
  // them.
  c.StartDevicesUpload();
}

void DefaultConnectionLostHandler(IClient& c, const std::string& err) {
  Log().Warningf("Connection lost:%s", err);
  c.StopDevicesUpload();
}

// Copies the link settings. WriteTimeout is in seconds and replaces StalledWriteTimeout only when
// positive: 30 gives 30000 ms, and 0 keeps the default from ClientOptions.
ClientOptions NewClientOptions(const infos::Hj212LinkInfo& link) {
  ClientOptions o;
  o.Hj212LinkInfo = link;
  o.Hj212LinkInfo.Com = utils::GetCom(link.Com);
  // At most a day: a longer wait is no watch at all.
  if (link.WriteTimeout > 0) o.StalledWriteTimeout = Millis(std::min<int64_t>(link.WriteTimeout, 86400) * 1000);
  return o;
}

namespace {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

std::string ErrText(const boost::system::error_code& ec) {
  // End of stream shows as "EOF" instead of the system message.
  if (ec == asio::error::eof) return "EOF";
  return ec.message();
}

// Maps a numeric baud rate to its termios constant. Any rate not listed returns 0, which
// ConfigureSerial rejects.
speed_t BaudConstant(int64_t baud) {
  switch (baud) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1152000:
      return B1152000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    default:
      return 0;
  }
}

// Raw mode with the link's settings; a read returns what has arrived within
// 100 ms.
Err ConfigureSerial(int fd, const infos::Hj212LinkInfo& l) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return std::string(std::strerror(errno));
  // cfmakeraw turns off echo, line editing and character translation, so frame bytes pass
  // unchanged.
  cfmakeraw(&tio);
  speed_t speed = BaudConstant(l.Baud);
  if (speed == 0) return "invalid baud rate " + std::to_string(l.Baud);
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  switch (l.Databit) {
    case 5:
      tio.c_cflag |= CS5;
      break;
    case 6:
      tio.c_cflag |= CS6;
      break;
    case 7:
      tio.c_cflag |= CS7;
      break;
    // Databit 0 counts as 8, so an unset field gives 8-bit characters.
    case 8:
    case 0:
      tio.c_cflag |= CS8;
      break;
    default:
      return "invalid character size " + std::to_string(l.Databit);
  }
  // All parity bits are cleared first, so any Parity code other than 1 to 4 means no parity. Codes
  // 1 to 4 set odd, even, mark and space parity through PARODD and CMSPAR.
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
  switch (l.Parity) {
    case 1:
      tio.c_cflag |= PARENB | PARODD;
      break;
    case 2:
      tio.c_cflag |= PARENB;
      break;
    case 3:
      tio.c_cflag |= PARENB | PARODD | CMSPAR;
      break;
    case 4:
      tio.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  // Input parity checking is turned on only when a parity is set.
  if (l.Parity >= 1 && l.Parity <= 4) tio.c_iflag |= INPCK;
  // One and a half stop bits is two at the line's word sizes above 5.
  if (l.Stopbit == 2 || l.Stopbit == 15) {
    tio.c_cflag |= CSTOPB;
  } else {
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  }
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  // VTIME counts tenths of a second, so 1 gives the 100 ms wait.
  tio.c_cc[VTIME] = 1;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

class client;

// One packet from UploadPdu until it is acknowledged, given up or written
// without acknowledgement.
struct Outgoing {
  // kOffered means the frame is queued or about to be resent; kAwaiting means it was written and
  // holds a deadline entry; kDone means it is finished, and later completions and deadlines leave
  // it alone.
  enum State { kOffered, kAwaiting, kDone };
  std::string id;
  std::string frame;
  TokenPtr t;
  State state = kOffered;
  // Valid only while the state is kAwaiting; Finish and OnDeadlines erase through it.
  std::multimap<Clock::time_point, std::shared_ptr<Outgoing>>::iterator deadline;
};
using OutgoingPtr = std::shared_ptr<Outgoing>;

// One open connection: a TCP socket or a serial port with its reader.
struct Conn {
  explicit Conn(const asio::any_io_executor& ex) : sock(ex), serial(ex) {}
  tcp::socket sock;
  asio::serial_port serial;
  bool is_serial = false;
  bool closed = false;
  bool failed = false;  // the first I/O failure was taken
  std::array<char, 4096> rbuf{};
  // Keeps the bytes of an unfinished frame between reads, so a frame split across reads is
  // completed by the next one.
  packets::FrameScanner scanner;

  // Sets closed before closing, so pending handlers, which then complete with an error, see closed
  // and return quietly.
  void Close() {
    closed = true;
    boost::system::error_code ec;
    if (is_serial) {
      serial.close(ec);
    } else {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }
};
using ConnPtr = std::shared_ptr<Conn>;

class client final : public IClient, public std::enable_shared_from_this<client> {
 public:
  client(asio::io_context& io, ClientOptions opts, TagReader reader)
      : strand_(asio::make_strand(io.get_executor())),
        options_(std::move(opts)),
        reader_(std::move(reader)),
        deadline_timer_(strand_),
        pause_timer_(strand_),
        stall_timer_(strand_),
        reconnect_timer_(strand_) {}

  asio::any_io_executor Executor() const override { return strand_; }
  const ClientOptions& Options() const override { return options_; }
  ClientOptions& MutableOptions() override { return options_; }

  // With AutoReconnect, any status above kConnecting counts as connected, so uploads are still
  // accepted during a reconnect. With ConnectRetry, a first connect under way counts as well.
  bool IsConnected() const override {
    uint32_t s = status_.load();
    if (s == kConnected) return true;
    if (options_.AutoReconnect && s > kConnecting) return true;
    if (options_.ConnectRetry && s == kConnecting) return true;
    return false;
  }
  bool IsConnectionOpen() const override { return status_.load() == kConnected; }

  Err BuilderDevices(const std::vector<rightdb::StructDevice>& devices) override;
  TokenPtr NetConnect() override { return Connect(false); }
  TokenPtr SerialConnect() override { return Connect(true); }
  void Disconnect() override;
  void StartDevicesUpload() override;
  void StopDevicesUpload() override;
  void UploadPdu(const std::string& id, std::string frame, bool ack) override;
  QueueSize Queued() const override { return {queued_frames_.load(), queued_bytes_.load()}; }

 private:
  const infos::Hj212LinkInfo& Link() const { return options_.Hj212LinkInfo; }
  bool SerialLink() const { return Link().Protocol == "HJ212Serial"; }

  TokenPtr Connect(bool serial);
  // Opens a connection; `done` gets it, or the error text.
  void Open(bool serial, std::function<void(ConnPtr, Err)> done);
  void Established(ConnPtr c, bool reconnect);
  void StartIO();
  void Read(ConnPtr c);
  void IOFailed(const ConnPtr& c, const std::string& err);
  void LossHandling(const std::string& err);
  void CleanupPending();
  void Reconnect(Millis delay);
  void HandleFrame(const packets::HjPdu& pdu);

  void Offer(const OutgoingPtr& o);
  void TrySend();
  void WriteSome(ConnPtr c, OutgoingPtr o, std::shared_ptr<const std::string> buf, size_t off);
  void StopSending();
  // The queue of frames waiting for the sender, kept within its bound.
  void PushOffer(const OutgoingPtr& o);
  OutgoingPtr PopOffer();
  void ClearOffers();
  void DropOldest();
  void ReportDrops(bool episode_end);
  void PublishQueueSize();
  void AwaitAck(const OutgoingPtr& o);
  void Finish(const OutgoingPtr& o);
  void ArmDeadlines();
  void OnDeadlines();
  void PendingRemove(const std::string& id, const TokenPtr* only = nullptr);

  asio::strand<asio::any_io_executor> strand_;
  std::atomic<uint32_t> status_{kDisconnected};
  ClientOptions options_;
  TagReader reader_;

  // Everything below is used on the strand only.
  ConnPtr conn_;
  // Set while Open runs for Connect, so a second Connect during a dial does nothing.
  bool attempting_ = false;
  // Tokens of frames sent with ack, keyed by the id given to UploadPdu; HandleFrame looks a reply
  // up as its MN followed by its ID.
  std::unordered_map<std::string, TokenPtr> pduIDs_;
  std::deque<OutgoingPtr> offers_;
  size_t offered_bytes_ = 0;
  // Drops not yet told, and when the last ERROR about them was.
  size_t dropped_frames_ = 0;
  size_t dropped_bytes_ = 0;
  std::string first_dropped_, last_dropped_;
  std::optional<Clock::time_point> drops_told_at_;
  // Written packets ordered by deadline; deadline_timer_ waits for the earliest one.
  std::multimap<Clock::time_point, OutgoingPtr> deadlines_;
  asio::steady_timer deadline_timer_;
  bool sending_ = false;
  asio::steady_timer pause_timer_;
  // Watches the write under way; `write_seq_` tells a late expiry from the
  // current watch.
  asio::steady_timer stall_timer_;
  uint64_t write_seq_ = 0;
  asio::steady_timer reconnect_timer_;
  // Doubled after each failed reconnect up to MaxReconnectInterval, and reset to 1 s on each loss.
  Millis reconnect_delay_{1000};
  std::vector<std::shared_ptr<IDevice>> deviceSlice_;
  // Shared by the device uploads of the current connection; each StartDevicesUpload replaces it.
  UploadContextPtr cancel_;

  // The queue's size as other threads read it.
  std::atomic<size_t> queued_frames_{0};
  std::atomic<size_t> queued_bytes_{0};
};

Err client::BuilderDevices(const std::vector<rightdb::StructDevice>& devices) {
  deviceSlice_.clear();
  for (const auto& d : devices) {
    infos::Hj212DeviceInfo conf;
    (void)infos::DecodeDeviceInfo(d.Advance, conf);
    auto dev = std::make_shared<Device>(conf, reader_);
    if (dev->BuildTask(d.Tags, Link())) continue;
    deviceSlice_.push_back(std::move(dev));
  }
  if (deviceSlice_.empty()) {
    Log().Errorf("no device in this link:%s", Link().Name);
    return std::string("no device in this link");
  }
  return std::nullopt;
}

TokenPtr client::Connect(bool serial) {
  auto t = std::make_shared<UploadMsgToken>();
  auto self = shared_from_this();
  // The token completes without error also when the attempt is refused; only a failed open sets an
  // error on it.
  asio::dispatch(strand_, [this, self, t, serial] {
    uint32_t s = status_.load();
    // One connection at a time: an attempt while another is under way or the
    // link is up does nothing.
    if ((options_.ConnectRetry && s != kDisconnected) || s == kConnected || s == kReconnecting || attempting_) {
      Log().Warning("Connect() called but not disconnected");
      t->flowComplete();
      return;
    }
    // A fresh connection starts with no queued frames and no pending acknowledgements from before.
    ClearOffers();
    pduIDs_.clear();
    attempting_ = true;
    Open(serial, [this, self, t, serial](ConnPtr c, Err err) {
      attempting_ = false;
      if (err) {
        if (serial) {
          Log().Errorf("failed open %s serial port error:%s", Link().Com, *err);
        } else {
          Log().Errorf("failed connect to server %s error:%s", Link().IP, *err);
        }
        t->setError(*err);
        return;
      }
      if (serial) {
        Log().Infof("serial port %s open", Link().Com);
      } else {
        Log().Infof("socket connected to %s", Link().IP);
      }
      Established(std::move(c), false);
      t->flowComplete();
    });
  });
  return t;
}

void client::Open(bool serial, std::function<void(ConnPtr, Err)> done) {
  // A serial port opens and is configured at once. A TCP dial resolves and connects while a
  // ConnectTimeout timer runs.
  auto c = std::make_shared<Conn>(strand_);
  c->is_serial = serial;
  if (serial) {
    boost::system::error_code ec;
    c->serial.open(Link().Com, ec);
    if (ec) return done(nullptr, ec.message());
    if (Err e = ConfigureSerial(c->serial.native_handle(), Link())) {
      c->serial.close(ec);
      return done(nullptr, e);
    }
    return done(std::move(c), std::nullopt);
  }
  std::string address = Link().IP + ":" + std::to_string(Link().Port);
  auto resolver = std::make_shared<tcp::resolver>(strand_);
  auto timer = std::make_shared<asio::steady_timer>(strand_);
  // finish acts only once: whichever of the timer and the connect chain ends first decides the
  // outcome, and the later call is ignored.
  auto finished = std::make_shared<bool>(false);
  auto finish = [c, timer, resolver, finished, done, address](Err err) {
    if (*finished) return;
    *finished = true;
    timer->cancel();
    if (err) {
      boost::system::error_code ec;
      c->sock.close(ec);
      return done(nullptr, err);
    }
    Log().Debugf("%s OnConnect ...", address);
    done(c, std::nullopt);
  };
  timer->expires_after(options_.ConnectTimeout);
  // On timeout, cancelling the resolver and closing the socket make the pending resolve or connect
  // fail; that handler's finish call is then ignored.
  timer->async_wait([c, resolver, finish, address](boost::system::error_code ec) {
    if (ec) return;
    resolver->cancel();
    boost::system::error_code ignore;
    c->sock.close(ignore);
    finish("dial tcp " + address + ": i/o timeout");
  });
  resolver->async_resolve(Link().IP, std::to_string(Link().Port),
                          [c, finish, address](boost::system::error_code ec, tcp::resolver::results_type rs) {
                            if (ec) return finish("dial tcp " + address + ": " + ec.message());
                            asio::async_connect(c->sock, rs,
                                                [finish, address](boost::system::error_code ec, const tcp::endpoint&) {
                                                  if (ec) return finish("dial tcp " + address + ": " + ec.message());
                                                  finish(std::nullopt);
                                                });
                          });
}

void client::Established(ConnPtr c, bool reconnect) {
  conn_ = std::move(c);
  status_.store(kConnected);
  if (reconnect) Log().Info("client is reconnected");
  auto self = shared_from_this();
  if (options_.OnConnect) {
    // OnConnect is posted, not called, so StartIO starts the reader and sender before the handler
    // runs.
    asio::post(strand_, [this, self] {
      if (options_.OnConnect) options_.OnConnect(*this);
    });
  }
  StartIO();
}

void client::StartIO() {
  Log().Info("handleRecv started");
  Log().Info("handleRecv waiting for msg on ibound");
  Log().Info("sendPduing started");
  Log().Info("receive reply started");
  // Clears sending_ and voids timers left from an earlier connection, so TrySend can start at
  // once.
  StopSending();
  Read(conn_);
  TrySend();
}

void client::Read(ConnPtr c) {
  auto self = shared_from_this();
  // The handler holds its own Conn, so a read that completes after a reconnect acts only on the
  // connection it belongs to.
  auto on_read = [this, self, c](boost::system::error_code ec, size_t n) {
    if (c->closed) {
      if (ec) {
        Log().Errorf("in receivePduing%s", ErrText(ec));
        Log().Info("receivePdu stopped");
      }
      return;
    }
    if (ec) {
      std::string err = ErrText(ec);
      packets::Log().Errorf("read from connection occur error:%s", err);
      Log().Errorf("in receivePduing%s", err);
      Log().Errorf("receivePdu stopped with error:%s", err);
      IOFailed(c, err);
      return;
    }
    // Frames are handled in order. A scanner error ends the connection, and the rest of the buffer
    // is dropped.
    c->scanner.Feed(std::string_view(c->rbuf.data(), n));
    while (auto r = c->scanner.Next()) {
      if (r->index() == 1) {
        const std::string& err = std::get<1>(*r);
        Log().Errorf("in receivePduing%s", err);
        Log().Errorf("receivePdu stopped with error:%s", err);
        IOFailed(c, err);
        return;
      }
      HandleFrame(std::get<0>(*r));
      // If the connection was closed while a frame was handled, the loop ends without another
      // read.
      if (c->closed) return;
    }
    // The next read is issued only after a clean pass, so each connection has at most one read
    // outstanding.
    Read(c);
  };
  if (c->is_serial) {
    c->serial.async_read_some(asio::buffer(c->rbuf), on_read);
  } else {
    c->sock.async_read_some(asio::buffer(c->rbuf), on_read);
  }
}

void client::HandleFrame(const packets::HjPdu& pdu) {
  bool served = false;
  for (const auto& d : deviceSlice_) {
    // A reply from an MN that no device serves is only logged.
    if (d->MN() == pdu.GetMN()) {
      served = true;
      break;
    }
  }
  if (!served) {
    Log().Warningf("MN:%s is not in device slice", pdu.GetMN());
  } else {
    std::string id = pdu.GetMN() + pdu.GetID();
    // 9013 and 9014 complete the pending token of the acknowledged frame, and an unknown id is
    // ignored; any other CN is only logged.
    if (pdu.GetCN() == 9013 || pdu.GetCN() == 9014) {
      if (pdu.GetCN() == 9013) {
        Log().Debugf("received HnoticeACK pdu id:%s", id);
      } else {
        Log().Debugf("received HdataACK pdu id:%s", id);
      }
      auto it = pduIDs_.find(id);
      if (it != pduIDs_.end()) {
        TokenPtr t = it->second;
        pduIDs_.erase(it);
        t->flowComplete();
      }
    } else {
      Log().Debug("received HSetConfig pdu id for default handle:" + id);
    }
  }
  Log().Info("handleRecv waiting for msg on ibound");
}

void client::IOFailed(const ConnPtr& c, const std::string& err) {
  // Only the first failure of the current connection counts.
  if (c != conn_ || c->closed || c->failed) return;
  c->failed = true;
  Log().Errorf("error triggered, stopping: %s", err);
  LossHandling(err);
}

void client::LossHandling(const std::string& err) {
  if (!IsConnected()) return;
  if (conn_ && !conn_->closed) {
    conn_->Close();
    Log().Info("sendPduing stopped");
    Log().Warning("logic stopped");
  } else {
    Log().Debug("In disconnect and stop channel is already closed");
  }
  StopSending();
  ReportDrops(true);
  // Pending acknowledgement tokens fail with a connection-lost error. Queued offers stay and are
  // sent on the reconnected link; Connect clears them.
  CleanupPending();
  if (options_.AutoReconnect) {
    status_.store(kReconnecting);
  } else {
    status_.store(kDisconnected);
  }
  // The lost handler (which stops the uploads) ends before the reconnect
  // can start new ones.
  if (options_.OnConnectionLost) options_.OnConnectionLost(*this, err);
  // Reconnects only if the status is still kReconnecting after the handler returns; the first try
  // waits 1 s.
  if (options_.AutoReconnect && status_.load() == kReconnecting) {
    reconnect_delay_ = Millis(1000);
    Reconnect(Millis(1000));
  }
}

void client::CleanupPending() {
  auto tokens = std::move(pduIDs_);
  pduIDs_.clear();
  // The map is moved out first, because completing a token can reach PendingRemove, which changes
  // pduIDs_.
  for (auto& [id, t] : tokens) t->setError("Connection lost before send Upload pdu completed");
}

void client::Reconnect(Millis wait) {
  auto self = shared_from_this();
  reconnect_timer_.expires_after(wait);
  reconnect_timer_.async_wait([this, self](boost::system::error_code ec) {
    // A cancelled wait just returns, and status kDisconnected ends the retry chain.
    if (ec) return;
    if (status_.load() == kDisconnected) {
      Log().Info("Client moved to disconnected state while reconnecting, abandoning reconnect");
      return;
    }
    if (options_.OnReconnecting) options_.OnReconnecting(*this, options_);
    bool serial = SerialLink();
    Open(serial, [this, self, serial](ConnPtr c, Err err) {
      // Disconnect may have run during the dial; a new connection is then closed unused.
      if (status_.load() == kDisconnected) {
        if (c) c->Close();
        Log().Info("Client moved to disconnected state while reconnecting, abandoning reconnect");
        return;
      }
      if (err) {
        if (serial) {
          Log().Errorf("reconnect failed open %s serial port error:%s", Link().Com, *err);
        } else {
          Log().Errorf("reconnect to server: %s occur error: %s", Link().IP, *err);
        }
        // Waits the current delay and doubles it for the next failure. With MaxReconnectInterval 8
        // s, failed attempts wait 1, 2, 4, 8, 8 s; the log shows whole seconds.
        Millis d = reconnect_delay_;
        Log().Infof("Reconnect failed, sleeping for %d seconds", static_cast<int64_t>(d.count() / 1000));
        if (d < options_.MaxReconnectInterval) reconnect_delay_ = std::min(d * 2, options_.MaxReconnectInterval);
        Reconnect(d);
        return;
      }
      if (serial) {
        Log().Infof("serial port %s open", Link().Com);
      } else {
        Log().Infof("socket reconnected to Server:%s", Link().IP);
      }
      Established(std::move(c), true);
    });
  });
}

void client::Disconnect() {
  uint32_t want = kConnected;
  // Only a client in kConnected disconnects; any other status makes the call do nothing. The
  // status changes before the strand work runs, so other threads see it at once.
  if (!status_.compare_exchange_strong(want, kDisconnected)) return;
  Log().Debug("disconnecting");
  auto self = shared_from_this();
  asio::dispatch(strand_, [this, self] {
    if (conn_ && !conn_->closed) {
      conn_->Close();
      Log().Warning("errorWatch stopped");
      Log().Info("sendPduing stopped");
      Log().Warning("logic stopped");
    } else {
      Log().Debug("In disconnect and stop channel is already closed");
    }
    StopSending();
    ReportDrops(true);
    CleanupPending();
    Log().Debug("disconnected");
  });
}

void client::StartDevicesUpload() {
  auto self = shared_from_this();
  asio::dispatch(strand_, [this, self] {
    // The previous upload context is stopped before a new one is made, so a repeated connect does
    // not leave two sets of uploads running.
    if (cancel_) cancel_->Stop();
    cancel_ = std::make_shared<UploadContext>();
    for (const auto& d : deviceSlice_) d->StartUpload(self, cancel_);
  });
}

void client::StopDevicesUpload() {
  auto self = shared_from_this();
  asio::dispatch(strand_, [this, self] {
    if (cancel_) cancel_->Stop();
  });
}

void client::UploadPdu(const std::string& id, std::string frame, bool ack) {
  auto t = std::make_shared<UploadMsgToken>();
  if (!IsConnected()) {
    t->setError(ErrNotConnected);
    return;
  }
  // While reconnecting, the frame is not queued and its token completes without error.
  if (status_.load() == kReconnecting) {
    t->flowComplete();
    return;
  }
  auto o = std::make_shared<Outgoing>();
  o->id = id;
  o->frame = std::move(frame);
  o->t = t;
  auto self = shared_from_this();
  asio::dispatch(strand_, [this, self, o, ack] {
    // The pending entry exists before the write starts, so an acknowledgement that arrives quickly
    // finds it.
    if (ack) pduIDs_[o->id] = o->t;
    // Completion always goes back through the strand, whichever thread completes the token.
    o->t->OnComplete([this, self, o] { asio::dispatch(strand_, [this, self, o] { Finish(o); }); });
    // Without ack the token completes at once, and AwaitAck sets no deadline after the write.
    if (!ack) o->t->flowComplete();
    Offer(o);
  });
}

// The first step of a packet's turn: give up after ReCount unanswered
// writes, else queue it for the sender.
void client::Offer(const OutgoingPtr& o) {
  // getReCounts counts the resends from OnDeadlines. With ReCount 3, counts 0, 1 and 2 each lead
  // to a write and count 3 gives up, so a frame is written at most 3 times.
  if (options_.ReCount <= o->t->getReCounts()) {
    o->t->setError("recv ack pdu timeout");
    Log().Errorf("packet id :%s --  recv ack packet timeout", o->id);
    PendingRemove(o->id, &o->t);
    o->state = Outgoing::kDone;
    return;
  }
  o->state = Outgoing::kOffered;
  PushOffer(o);
  TrySend();
}

void client::PushOffer(const OutgoingPtr& o) {
  offers_.push_back(o);
  offered_bytes_ += o->frame.size();
  // At least one frame always stays, so a frame larger than MaxQueuedBytes is still sent. With
  // MaxQueuedFrames 2, a third push drops the oldest.
  while (offers_.size() > 1 &&
         (offers_.size() > options_.MaxQueuedFrames || offered_bytes_ > options_.MaxQueuedBytes)) {
    DropOldest();
  }
  PublishQueueSize();
}

OutgoingPtr client::PopOffer() {
  OutgoingPtr o = offers_.front();
  offers_.pop_front();
  offered_bytes_ -= o->frame.size();
  PublishQueueSize();
  return o;
}

void client::ClearOffers() {
  offers_.clear();
  offered_bytes_ = 0;
  PublishQueueSize();
}

void client::PublishQueueSize() {
  queued_frames_.store(offers_.size());
  queued_bytes_.store(offered_bytes_);
}

// The oldest waiting frame is given up: a platform that takes nothing must
// not make the link hold every frame the devices build.
void client::DropOldest() {
  OutgoingPtr o = PopOffer();
  o->state = Outgoing::kDone;
  o->t->setError("send queue full, frame dropped");
  PendingRemove(o->id, &o->t);
  if (dropped_frames_ == 0) first_dropped_ = o->id;
  last_dropped_ = o->id;
  dropped_frames_++;
  dropped_bytes_ += o->frame.size();
  ReportDrops(false);
}

// The first drop is told at once, later ones at most every 10 s, and what is
// still untold when the queue drains or the connection ends.
void client::ReportDrops(bool episode_end) {
  auto now = Clock::now();
  // With drops at 0 s, 3 s and 12 s, the first is reported at once and the second waits; the third
  // comes 12 s after the last report, so one report covers both.
  if (dropped_frames_ > 0 && (episode_end || !drops_told_at_ || now - *drops_told_at_ >= std::chrono::seconds(10))) {
    Log().Errorf(
        "link %s: send queue full (%d frames, %d bytes waiting), dropped %d frames, the oldest first (%d bytes), "
        "packet ids %s to %s",
        Link().Name, offers_.size(), offered_bytes_, dropped_frames_, dropped_bytes_, first_dropped_, last_dropped_);
    dropped_frames_ = 0;
    dropped_bytes_ = 0;
    drops_told_at_ = now;
  }
  // Clearing the time makes the first drop of the next episode reported at once.
  if (episode_end) drops_told_at_.reset();
}

void client::StopSending() {
  sending_ = false;
  pause_timer_.cancel();
  // The bump makes a stall timer that already fired, but whose handler has not yet run, ignore
  // itself.
  write_seq_++;
  stall_timer_.cancel();
}

void client::TrySend() {
  // One write at a time: sending_ stays set from the pop until the pause after the write ends.
  if (sending_ || !conn_ || conn_->closed) return;
  if (offers_.empty()) {
    // An empty queue ends a drop episode and reports any drops not yet told.
    ReportDrops(true);
    return;
  }
  OutgoingPtr o = PopOffer();
  sending_ = true;
  Log().Infof("Tx:%s", packets::MaskPassword(o->frame));
  // The shared copy stays alive across the chained partial writes.
  WriteSome(conn_, o, std::make_shared<const std::string>(o->frame), 0);
  // The acknowledgement deadline starts when the write begins, not when it ends.
  AwaitAck(o);
}

// Writes what the connection takes of the frame from `off` on; a write that
// takes nothing for StalledWriteTimeout ends the connection, so a platform
// that stops reading is dropped and dialled again.
void client::WriteSome(ConnPtr c, OutgoingPtr o, std::shared_ptr<const std::string> buf, size_t off) {
  auto self = shared_from_this();
  // Each partial write gets its own sequence number, so only the timer of the latest write can
  // fail the connection.
  uint64_t seq = ++write_seq_;
  stall_timer_.expires_after(options_.StalledWriteTimeout);
  stall_timer_.async_wait([this, self, c, o, seq](boost::system::error_code ec) {
    if (ec || seq != write_seq_ || c != conn_ || c->closed) return;
    int64_t ms = options_.StalledWriteTimeout.count();
    std::string err = "write to the platform made no progress for " +
                      (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
    Log().Errorf("sendPduing stopped with error:%s", err);
    o->t->setError(err);
    IOFailed(c, err);
  });
  auto on_write = [this, self, c, o, buf, off](boost::system::error_code ec, size_t n) {
    if (c->closed) return;
    // The write made progress, so the stall watch ends; a partial write starts a new one.
    write_seq_++;
    stall_timer_.cancel();
    if (ec) {
      std::string err = ErrText(ec);
      Log().Errorf("sendPduing stopped with error:%s", err);
      o->t->setError(err);
      IOFailed(c, err);
      return;
    }
    if (off + n < buf->size()) {
      WriteSome(c, o, buf, off + n);
      return;
    }
    // A 50 ms pause separates one frame from the next TrySend.
    pause_timer_.expires_after(Millis(50));
    pause_timer_.async_wait([this, self, c](boost::system::error_code ec) {
      if (ec || c != conn_ || c->closed) return;
      sending_ = false;
      TrySend();
    });
  };
  auto rest = asio::buffer(buf->data() + off, buf->size() - off);
  if (c->is_serial) {
    c->serial.async_write_some(rest, on_write);
  } else {
    c->sock.async_write_some(rest, on_write);
  }
}

// Taken by the sender: wait for the token at most OverTime.
void client::AwaitAck(const OutgoingPtr& o) {
  if (o->t->Done()) {
    Finish(o);
    return;
  }
  // OverTime 0 falls back to 5000 ms.
  Millis w = options_.OverTime.count() == 0 ? Millis(5000) : options_.OverTime;
  o->state = Outgoing::kAwaiting;
  // The timer is re-armed only when this deadline is earlier than all others, because it already
  // waits for the earliest.
  bool earliest = deadlines_.empty() || Clock::now() + w < deadlines_.begin()->first;
  o->deadline = deadlines_.emplace(Clock::now() + w, o);
  if (earliest) ArmDeadlines();
}

// The token completed: a waiting packet ends here; one still offered ends
// once the sender has taken it.
void client::Finish(const OutgoingPtr& o) {
  if (o->state == Outgoing::kOffered) return;
  if (o->state == Outgoing::kAwaiting) deadlines_.erase(o->deadline);
  // A packet given up earlier is already kDone, so its pending entry is not removed twice.
  if (o->state != Outgoing::kDone) PendingRemove(o->id, &o->t);
  o->state = Outgoing::kDone;
}

void client::PendingRemove(const std::string& id, const TokenPtr* only) {
  auto it = pduIDs_.find(id);
  if (it == pduIDs_.end()) return;
  // only keeps a newer token that took over the same id from being completed here.
  if (only && it->second != *only) return;
  TokenPtr t = it->second;
  pduIDs_.erase(it);
  t->flowComplete();
}

void client::ArmDeadlines() {
  if (deadlines_.empty()) {
    deadline_timer_.cancel();
    return;
  }
  auto self = shared_from_this();
  // expires_at cancels a pending wait, whose handler then sees an error and returns.
  deadline_timer_.expires_at(deadlines_.begin()->first);
  deadline_timer_.async_wait([this, self](boost::system::error_code ec) {
    if (ec) return;
    OnDeadlines();
  });
}

void client::OnDeadlines() {
  auto now = Clock::now();
  std::vector<OutgoingPtr> due;
  // All due entries are collected before any is handled, because Offer can lead to AwaitAck adding
  // new entries to deadlines_.
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    due.push_back(deadlines_.begin()->second);
    deadlines_.erase(deadlines_.begin());
  }
  for (auto& o : due) {
    o->state = Outgoing::kOffered;
    // A token completed in the meantime ends here and is not resent.
    if (o->t->Done()) {
      o->state = Outgoing::kDone;
      PendingRemove(o->id, &o->t);
      continue;
    }
    o->t->addReCount();
    Log().Warningf("packet id :%s -- resend again", o->id);
    Offer(o);
  }
  if (!deadlines_.empty()) ArmDeadlines();
}

}  // namespace

ClientPtr NewClient(asio::io_context& io, const rightdb::StructChannel& channel, TagReader reader) {
  infos::Hj212LinkInfo link;
  // A decode error is only logged, and the client is still built from whatever link holds.
  if (Err err = infos::DecodeLinkInfo(channel.Advance, link)) Log().Error(*err);
  ClientOptions opts = NewClientOptions(link);
  // Protocol comes from the channel; SerialLink reads it to choose serial or TCP when
  // reconnecting.
  opts.Hj212LinkInfo.Protocol = channel.Protocol.String;
  return std::make_shared<client>(io, std::move(opts), std::move(reader));
}

}  // namespace right::outputs::hj212pusher::clientapp
