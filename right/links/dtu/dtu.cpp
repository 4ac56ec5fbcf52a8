#include "right/links/dtu/dtu.h"

#include <boost/asio/post.hpp>
#include <vector>

#include "logger/logger.h"
#include "right/links/tcp/tcp.h"

namespace right::links::dtu {

namespace asio = boost::asio;
using tcp::Conn;
using tcp::ErrorCode;
using tcp::TcpClient;

namespace {

const logger::Logger& Log() {
  static const logger::Logger& log = *new logger::Logger("dtu");  // never destroyed: tasks may log at exit
  return log;
}

constexpr size_t kBufferSize = 64 * 1024;

// The error text of a copy that ended; empty when the input simply ended.
std::string EndText(const ErrorCode& ec, const char* op, const std::string& address) {
  if (!ec || ec == asio::error::eof) return {};
  return std::string(op) + " tcp " + address + ": " + ec.message();
}

}  // namespace

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(const configs::DtuConf& conf, asio::any_io_executor ex)
      : conf_(conf),
        strand_(asio::make_strand(ex)),
        wait_(strand_),
        remote_(std::make_shared<TcpClient>(strand_, conf.RemoteIp, conf.RemotePort)),
        local_(std::make_shared<TcpClient>(strand_, conf.LocalIp, conf.LocalPort)),
        register_(std::make_shared<const std::string>(conf.RegisterMsg)) {
    if (conf_.Heartbeat && conf_.HeartbeatInterval < 0) {
      Log().Warningf("heartbeatInterval %d is negative: the register message goes once per run",
                     conf_.HeartbeatInterval);
      conf_.HeartbeatInterval = 0;
    }
  }

  void Start() {
    remote_->TcpConnect();
    local_->TcpConnect();
    asio::dispatch(strand_, [self = shared_from_this()] { self->Wait(); });
  }

  void Stop() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->stopped_ = true;
      self->wait_.cancel();
      self->remote_->Stop();
      self->local_->Stop();
    });
  }

 private:
  // Waits until both sides are connected, looking every second.
  void Wait() {
    if (stopped_) return;
    auto c1 = remote_->Current();
    auto c2 = local_->Current();
    if (c1 && c2) {
      Run(std::move(c1), std::move(c2));
      return;
    }
    Pause(tcp::BridgeTimings().wait);
  }

  void Pause(std::chrono::milliseconds d) {
    wait_.expires_after(d);
    wait_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
      if (!ec) self->Wait();
    });
  }

  void Run(std::shared_ptr<Conn> c1, std::shared_ptr<Conn> c2) {
    if (conf_.Heartbeat) remote_->TcpWrite(register_, conf_.HeartbeatInterval);
    Log().Info("client1,client2 is ok!");
    auto self = shared_from_this();
    // One buffer per direction, owned by the run: a copy of an earlier run that
    // has not yet seen its end never shares memory with this one.
    auto to_remote = std::make_shared<std::vector<char>>(kBufferSize);
    auto to_local = std::make_shared<std::vector<char>>(kBufferSize);
    // Local to remote: its end closes both sides of this run.
    Copy(c2, c1, to_remote, local_->Address(), remote_->Address(), [self, c1, c2](const std::string& text) {
      if (!text.empty()) Log().Error(text);
      self->remote_->CloseIf(c1);
      self->local_->CloseIf(c2);
      Log().Info("close goroutine!");
    });
    // Remote to local: its end closes both sides and, after a second, looks
    // for the next run.
    Copy(c1, c2, to_local, remote_->Address(), local_->Address(), [self, c1, c2](const std::string& text) {
      if (!text.empty()) Log().Error(text);
      self->remote_->CloseIf(c1);
      self->local_->CloseIf(c2);
      Log().Error("client1 or client2 is error!");
      if (!self->stopped_) self->Pause(tcp::BridgeTimings().pause);
    });
  }

  // Reads what `from` has and writes it whole to `to`, again and again, until
  // a read or a write fails; then `end` gets the error text.
  void Copy(std::shared_ptr<Conn> from, std::shared_ptr<Conn> to, std::shared_ptr<std::vector<char>> buf, const std::string& from_addr,
            const std::string& to_addr, std::function<void(const std::string&)> end) {
    auto self = shared_from_this();
    from->Socket().async_read_some(
        asio::buffer(*buf), [self, from, to, buf, from_addr, to_addr,
                                                          end = std::move(end)](const ErrorCode& ec, size_t n) mutable {
          if (ec) {
            end(EndText(ec, "read", from_addr));
            return;
          }
          to->Send(asio::buffer(buf->data(), n), [self, from, to, buf, from_addr, to_addr,
                                                 end = std::move(end)](const ErrorCode& ec) mutable {
            if (ec) {
              end(EndText(ec == asio::error::eof ? asio::error::broken_pipe : ec, "write", to_addr));
              return;
            }
            self->Copy(std::move(from), std::move(to), std::move(buf), from_addr, to_addr, std::move(end));
          });
        });
  }

  configs::DtuConf conf_;
  tcp::Strand strand_;
  asio::steady_timer wait_;
  std::shared_ptr<TcpClient> remote_;  // client1
  std::shared_ptr<TcpClient> local_;   // client2
  std::shared_ptr<const std::string> register_;
  bool stopped_ = false;
};

std::shared_ptr<Bridge> Start(const configs::DtuConf& conf, asio::any_io_executor ex) {
  auto b = std::make_shared<Bridge>(conf, std::move(ex));
  b->Start();
  return b;
}

void Stop(const std::shared_ptr<Bridge>& bridge) {
  if (bridge) bridge->Stop();
}

}  // namespace right::links::dtu
