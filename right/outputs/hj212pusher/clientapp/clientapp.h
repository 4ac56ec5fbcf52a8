// The link client of one HJ 212 link (one output channel): a TCP connection
// or a serial line to the monitoring platform, the frames the link's devices
// build, acknowledgements matched by MN and QN, resends and reconnects.
//
// Everything of one link runs on one strand of the event loop: the reads and
// writes of the connection, the acknowledgement deadlines of the packets
// (one timer for all of them), the reconnect pauses and the devices' upload
// timers. No operation blocks the loop; only Token::Wait blocks its caller.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "model/model.h"
#include "right/outputs/hj212pusher/infos/infos.h"
#include "right/outputs/hj212pusher/packets/packets.h"
#include "right/rightdb/rightdb.h"

namespace right::outputs::hj212pusher::clientapp {

namespace asio = boost::asio;
using Err = std::optional<std::string>;
using Millis = std::chrono::milliseconds;

// The module logger "HJ212Service-Client".
const logger::Logger& Log();

extern const char* const ErrNotConnected;  // "Not Connected"

// Connection status.
enum Status : uint32_t { kDisconnected = 0, kConnecting = 1, kReconnecting = 2, kConnected = 3 };

// The completion of a connect attempt or an upload, as callers see it.
class Token {
 public:
  virtual ~Token() = default;
  virtual Err Error() const = 0;
  // Blocks until the token completes; true.
  virtual bool Wait() = 0;
  // True when the token completes within `d`; otherwise counts one
  // retransmission and gives false.
  virtual bool WaitTimeout(Millis d) = 0;
};

class UploadMsgToken : public Token {
 public:
  Err Error() const override;
  bool Wait() override;
  bool WaitTimeout(Millis d) override;
  uint16_t MessageID() const { return messageID; }

  // Completes the token; a second completion does nothing.
  void flowComplete();
  // Stores the error (when the token is not complete yet) and completes it.
  void setError(std::string err);
  int64_t getReCounts() const;
  void addReCount();
  bool Done() const;
  // Runs `f` once the token completes (at once when it has), on the thread
  // that completes it.
  void OnComplete(std::function<void()> f);

 private:
  void Finish(std::unique_lock<std::mutex>& lk);
  mutable std::mutex m;
  std::condition_variable cv;
  bool complete = false;
  Err err;
  int64_t retransmissionTimes = 0;
  std::vector<std::function<void()>> callbacks;
  uint16_t messageID = 0;
};
using TokenPtr = std::shared_ptr<UploadMsgToken>;

class IClient;
struct ClientOptions;
using OnConnectHandler = std::function<void(IClient&)>;
using ConnectionLostHandler = std::function<void(IClient&, const std::string&)>;
using ReconnectHandler = std::function<void(IClient&, ClientOptions&)>;

void DefaultOnConnectionHandler(IClient& c);
void DefaultConnectionLostHandler(IClient& c, const std::string& err);

struct ClientOptions {
  infos::Hj212LinkInfo Hj212LinkInfo;
  bool CleanSession = true;
  std::string ProtocolVersion = "HJ212-2017";
  Millis ConnectTimeout{10000};
  Millis MaxReconnectInterval{10000};
  bool AutoReconnect = true;
  Millis ConnectRetryInterval{3000};
  bool ConnectRetry = false;
  // The handlers run on the link's strand and must not block.
  OnConnectHandler OnConnect = DefaultOnConnectionHandler;
  ConnectionLostHandler OnConnectionLost = DefaultConnectionLostHandler;
  ReconnectHandler OnReconnecting;
  Millis OverTime{5000};
  int64_t ReCount = 3;
  // A write that makes no progress for this long ends the connection (the
  // reconnect follows); from the link's "writeTimeout".
  Millis StalledWriteTimeout{30000};
  // The frames waiting for the sender are at most this many and this many
  // bytes (the newest frame is always kept); the oldest are dropped first.
  size_t MaxQueuedFrames = 1000;
  size_t MaxQueuedBytes = size_t{4} << 20;

  ClientOptions& SetCleanSession(bool v) {
    CleanSession = v;
    return *this;
  }
  ClientOptions& SetOnConnectHandler(OnConnectHandler h) {
    OnConnect = std::move(h);
    return *this;
  }
  ClientOptions& SetConnectionLostHandler(ConnectionLostHandler h) {
    OnConnectionLost = std::move(h);
    return *this;
  }
  ClientOptions& SetReconnectingHandler(ReconnectHandler h) {
    OnReconnecting = std::move(h);
    return *this;
  }
  ClientOptions& SetWriteTimeout(Millis d) {
    OverTime = d;
    return *this;
  }
  ClientOptions& SetConnectTimeout(Millis d) {
    ConnectTimeout = d;
    return *this;
  }
  ClientOptions& SetMaxReconnectInterval(Millis d) {
    MaxReconnectInterval = d;
    return *this;
  }
  ClientOptions& SetAutoReconnect(bool v) {
    AutoReconnect = v;
    return *this;
  }
  ClientOptions& SetConnectRetryInterval(Millis d) {
    ConnectRetryInterval = d;
    return *this;
  }
  ClientOptions& SetConnectRetry(bool v) {
    ConnectRetry = v;
    return *this;
  }
  ClientOptions& SetReCount(int64_t n) {
    ReCount = n;
    return *this;
  }
  ClientOptions& SetStalledWriteTimeout(Millis d) {
    StalledWriteTimeout = d;
    return *this;
  }
  ClientOptions& SetQueueBound(size_t frames, size_t bytes) {
    MaxQueuedFrames = frames;
    MaxQueuedBytes = bytes;
    return *this;
  }
};

// The options of a link: its settings with the serial port name mapped to a
// device path, and the defaults.
ClientOptions NewClientOptions(const infos::Hj212LinkInfo& link);

// Stops the upload timers started with it, all at once.
class UploadContext {
 public:
  bool Stopped() const { return stopped_.load(); }
  void OnStop(std::function<void()> f);
  void Stop();

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::vector<std::function<void()>> on_stop_;
};
using UploadContextPtr = std::shared_ptr<UploadContext>;

class IDevice {
 public:
  virtual ~IDevice() = default;
  virtual Err BuildTask(const sets::RowList& rows, const infos::Hj212PacketInfo& packet) = 0;
  virtual std::string MN() const = 0;
  virtual Err StartUpload(std::shared_ptr<IClient> client, UploadContextPtr ctx) = 0;
};

class IClient {
 public:
  virtual ~IClient() = default;
  virtual Err BuilderDevices(const std::vector<rightdb::StructDevice>& devices) = 0;
  virtual void Disconnect() = 0;
  virtual bool IsConnected() const = 0;
  virtual bool IsConnectionOpen() const = 0;
  virtual TokenPtr NetConnect() = 0;
  virtual TokenPtr SerialConnect() = 0;
  virtual void StartDevicesUpload() = 0;
  virtual void StopDevicesUpload() = 0;
  virtual void UploadPdu(const std::string& id, std::string frame, bool ack) = 0;
  // The frames waiting for the sender and their bytes.
  struct QueueSize {
    size_t frames = 0;
    size_t bytes = 0;
  };
  virtual QueueSize Queued() const = 0;
  // The link's strand: devices arm their timers on it.
  virtual asio::any_io_executor Executor() const = 0;
  virtual const ClientOptions& Options() const = 0;
  virtual ClientOptions& MutableOptions() = 0;
};
using ClientPtr = std::shared_ptr<IClient>;

// Reads the latest records of tag ids (the latest-value cache by default).
using TagReader = std::function<model::Records(const std::vector<std::string>&)>;

// A client for one channel; its handlers and timers run on a strand of `io`.
ClientPtr NewClient(asio::io_context& io, const rightdb::StructChannel& channel, TagReader reader = nullptr);

// One monitored device of a link.
class Device : public IDevice, public std::enable_shared_from_this<Device> {
 public:
  Device(infos::Hj212DeviceInfo conf, TagReader reader);
  Err BuildTask(const sets::RowList& rows, const infos::Hj212PacketInfo& packet) override;
  std::string MN() const override { return conf.MN; }
  Err StartUpload(std::shared_ptr<IClient> client, UploadContextPtr ctx) override;
  // One period: read the tags, build the frame, hand it to the client.
  void autoUpload(IClient& client);
  // The upload period TimerParam gives.
  Millis Period() const;
  const std::vector<std::string>& Tags() const { return tags; }
  const infos::Hj212CPMap& CPMap() const { return cpKVMap; }

 private:
  void Arm(std::weak_ptr<IClient> client, UploadContextPtr ctx);

  infos::Hj212DeviceInfo conf;
  infos::Hj212CPMap cpKVMap;
  std::vector<std::string> tags;
  std::unique_ptr<packets::IHjPacker> packeter;
  TagReader reader_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace right::outputs::hj212pusher::clientapp
