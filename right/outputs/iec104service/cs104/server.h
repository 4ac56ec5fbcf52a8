// The IEC 60870-5-104 controlled station: a TCP listener and one session per
// accepted connection, on an Asio event loop. A session's reads, writes and
// 100 ms tick run on its own strand; no thread per connection or timer. The
// application's handlers run one at a time per session, on the strand or,
// when they may block, through the handler executor (SetHandlerExecutor).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>

#include "logger/logger.h"
#include "right/outputs/iec104service/asdu/asdu.h"
#include "right/outputs/iec104service/cs104/link.h"

namespace right::outputs::iec104service::cs104 {

// The application's side. Each operation gets the session and the received
// unit; an error returned is logged "serverHandler falied,%+v" (and for
// ASDUHandler answered with cause 44).
class ServerHandlerInterface {
 public:
  virtual ~ServerHandlerInterface() = default;
  virtual std::error_code ASDUHandler(asdu::Connect& c, asdu::ASDU& a) = 0;
  virtual std::error_code ClockSyncHandler(asdu::Connect& c, asdu::ASDU& a, asdu::SysTime t) = 0;
  virtual std::error_code CounterInterrogationHandler(asdu::Connect& c, asdu::ASDU& a, asdu::QualifierCountCall q) = 0;
  virtual std::error_code DelayAcquisitionHandler(asdu::Connect& c, asdu::ASDU& a, std::uint16_t msec) = 0;
  virtual std::error_code InterrogationHandler(asdu::Connect& c, asdu::ASDU& a, asdu::QualifierOfInterrogation q) = 0;
  virtual std::error_code ReadHandler(asdu::Connect& c, asdu::ASDU& a, asdu::InfoObjAddr ioa) = 0;
  virtual std::error_code ResetProcessHandler(asdu::Connect& c, asdu::ASDU& a, asdu::QualifierOfResetProcessCmd q) = 0;
};

// The logger of the package (module "IEC104Server").
const logger::Logger& Log();

// Dispatches one decoded unit received on `c`: the system commands are
// checked (causes 45, 46, 47) and handed to their operation, C_TS_NA_1 is
// confirmed here, every other type goes to ASDUHandler (cause 44 on refusal).
// A decoding fault or exception of a handler is logged "server handler %+v".
std::error_code serverHandler(asdu::Connect& c, ServerHandlerInterface& h, asdu::ASDU& a);
// Decodes `raw` with `params` and dispatches it, logging as the handler task
// does ("asdu UnmarshalBinary failed,%+v", "serverHandler falied,%+v"). A
// unit of a type the codec does not know is answered with its mirror, cause
// 44 negative; other undecodable units get no answer.
void HandleASDU(asdu::Connect& c, ServerHandlerInterface& h, const asdu::Params& params,
                std::span<const std::uint8_t> raw);

// Runs a piece of work somewhere that may block (a lane of the worker pool,
// ...).
using Executor = std::function<void(std::function<void()>)>;
// Makes the executor of one connection (called once as it is accepted).
using ExecutorFactory = std::function<Executor()>;

// One accepted connection, handed to the application as an asdu::Connect.
// The object stays valid until the connection-lost callback has returned;
// keep Shared() to use it later (Send then fails with "use of closed
// connection").
class SrvSession : public asdu::Connect {
 public:
  virtual bool IsConnected() const = 0;
  // The connection's strand: timers the application runs for this
  // connection belong there.
  virtual boost::asio::any_io_executor Strand() const = 0;
  // Requested when the connection ends.
  virtual std::stop_token StopToken() const = 0;
  // A number unique within the process.
  virtual std::uint64_t Id() const = 0;
  virtual std::shared_ptr<SrvSession> Shared() = 0;
  // Ends the connection (from any thread).
  virtual void Close() = 0;
};

// The masters a server keeps connected at once unless told otherwise: far
// above what a station serves (a redundancy group or two), it bounds only
// what broken or hostile peers can take.
inline constexpr std::size_t kDefaultMaxConnections = 100;

class Server : public asdu::Connect {
 public:
  // Sockets and timers on `ioc` (the process's loop).
  Server(ServerHandlerInterface* handler, boost::asio::io_context& ioc);
  ~Server() override;  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // All or nothing: an out-of-range field makes the whole configuration the
  // defaults.
  void SetConfig(const Config& c);
  const Config& GetConfig() const;
  void SetParams(const asdu::Params& p);
  void SetInfoObjTimeZone(const asdu::TimeZone& zone);
  void SetOnConnectionHandler(std::function<void(asdu::Connect&)> f);
  void SetConnectionLostHandler(std::function<void(asdu::Connect&)> f);
  // Where the handlers and the two callbacks run, an executor of each
  // connection's own; unset: on the connection's strand (they must not block
  // then).
  void SetHandlerExecutor(ExecutorFactory make);
  // At most `n` connections at once (0 counts as 1). One accepted beyond
  // them is closed at once, with an ERROR line at most once a second; a
  // connection held is never dropped for it.
  void SetMaxConnections(std::size_t n);

  // Opens the listening socket: ":port" (every address) or "host:port".
  std::error_code Listen(const std::string& address);
  // Accepts on the loop; returns at once.
  void Serve();
  // Listen and Serve, then waits until Close; returns the listen error.
  std::error_code ListenAndServer(const std::string& address);
  // Closes the listener and every connection and waits until all of them
  // have ended (connection-lost callbacks included). Never from a handler of
  // the server.
  std::error_code Close();
  std::uint16_t Port() const;
  std::size_t Sessions() const;

  // asdu::Connect: Send gives a copy of the unit to every live session.
  const asdu::Params& Params() const override;
  std::error_code Send(asdu::ASDU& a) override;
  const asdu::NetConn* UnderlyingConn() const override { return nullptr; }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

inline std::unique_ptr<Server> NewServer(ServerHandlerInterface* handler, boost::asio::io_context& ioc) {
  return std::make_unique<Server>(handler, ioc);
}

}  // namespace right::outputs::iec104service::cs104
