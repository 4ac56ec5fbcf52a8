// The MQTT client of the gateway: one broker connection over TCP or TLS, on
// the Paho C++ asynchronous client.
//
// Every request (connect, subscribe, unsubscribe, publish, disconnect) is
// waited for with a time-out, and its outcome is told apart: acknowledged,
// refused (the broker or the library answered with an error, or the request
// could not be sent), or timed out (no answer within the wait; the request
// may still complete later). A time-out is never reported as success.
//
// Paho's callbacks only queue events (connected, connection lost, message);
// one worker task per client runs the handlers, in arrival order. A handler
// may therefore wait on requests of its own client (resubscribe on connect),
// which inside a Paho callback would hold up the very answer it waits for.
//
// The queue is bounded, and past its bound a message is dropped rather than
// waited for: Paho runs the message callbacks of every client in the process
// on one receive thread and sends a QoS 1 PUBACK (QoS 2 PUBCOMP) once the
// callback has returned, so a callback that waited for room would stop the
// reads of every client, the acknowledgements that handlers wait for among
// them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace utils::mqtt {

using Millis = std::chrono::milliseconds;

// The wait used when a configured time-out is 0 or less.
inline constexpr Millis kDefaultWait{5000};

// `seconds` as a wait; kDefaultWait when it is 0 or less.
Millis WaitOrDefault(long long seconds);

enum class Outcome { Acknowledged, Refused, TimedOut };

// "acknowledged", "refused", "timed out".
const char* OutcomeName(Outcome o);

struct Result {
  Outcome outcome = Outcome::Acknowledged;
  std::string error;  // empty when acknowledged

  bool ok() const { return outcome == Outcome::Acknowledged; }
  static Result Ack() { return {}; }
  static Result Refuse(std::string why) { return {Outcome::Refused, std::move(why)}; }
  static Result Timeout(std::string why) { return {Outcome::TimedOut, std::move(why)}; }
};

struct Will {
  std::string topic;  // no will when empty
  std::string payload;
  int qos = 0;
  bool retained = false;
};

struct TlsOptions {
  // PEM file of the authorities trusted for the broker's certificate; empty:
  // the system store.
  std::string ca_file;
  // Client certificate (PEM, may hold the chain) and its private key: both
  // given for mutual TLS, both empty for one-way TLS. A pair that cannot be
  // loaded, or only one of the two, fails Client::Create.
  std::string cert_file;
  std::string key_file;
  // Verify the broker's certificate chain and host name. Turned off only for
  // a self-signed broker ("tlsVerify": false in a link's or channel's
  // settings); then an unreadable CA file is ignored as well.
  bool verify = true;
};

// Payload bytes that may wait for the handlers by default: eight requests
// at the default payload limit, or about 10,000 messages of 800 bytes (the
// count bound), so neither bound is far above the other for small messages.
inline constexpr size_t kDefaultMaxQueuedBytes = size_t{8} << 20;
// The default largest payload of a message that no subscription handler
// takes; the same as an MQTT link's default "maxPayload".
inline constexpr size_t kDefaultMaxPayload = size_t{1} << 20;

struct Options {
  // "tcp://host:port" or "ssl://host:port" (also "mqtts://", "tls://").
  std::string server_uri;
  std::string client_id;
  std::string username;
  std::string password;
  bool clean_session = true;
  std::chrono::seconds keep_alive{60};
  // How long one connection attempt may take (TCP, TLS and CONNACK).
  std::chrono::seconds connect_timeout{30};
  Will will;
  // Used for "ssl://" brokers; ignored for "tcp://".
  TlsOptions tls;
  // Let the library reconnect by itself after a loss, with a back-off from
  // `min_retry` to `max_retry`. Off: the owner calls Connect again.
  bool auto_reconnect = false;
  std::chrono::seconds min_retry{1};
  std::chrono::seconds max_retry{5};
  // Messages waiting for the worker task at most, by count and by bytes
  // (payload and topic; 0: no byte bound). While the handlers lag behind, a
  // message that would pass either bound is dropped with an error line (at
  // most one a second, which counts the drops since the one before; the last
  // drops of a burst get theirs a second later). The library acknowledges a
  // dropped QoS 1 or 2 message all the same, so the broker does not send it
  // again. A message larger than the byte bound waits only when no other
  // message does. Connection events are never dropped.
  size_t max_queued_messages = 10000;
  size_t max_queued_bytes = kDefaultMaxQueuedBytes;
  // The largest payload of a message that no subscription handler takes
  // (Handlers::on_message), in bytes; 0: no limit. A larger one is dropped
  // without a copy, with an error line naming its topic and size (at most
  // one a second, as above).
  size_t max_payload = kDefaultMaxPayload;
  // Names the worker task and the log lines; the client id when empty.
  std::string name;
};

// `opt` for a log line: broker, client id, user, TLS files, with the password
// masked ("******"). Never log the options in any other way.
std::string Describe(const Options& opt);

// `text` with `secret` and the password of a URL hidden (utils::MaskSecrets).
std::string MaskSecret(std::string text, const std::string& secret);

struct Message {
  std::string topic;
  std::string payload;  // bytes; left out when over the limit (dropped_size)
  int qos = 0;
  bool retained = false;
  bool duplicate = false;
  // The size of a payload that was never copied because it is larger than
  // the limit of every subscription it matched (Client::Subscribe); 0 when
  // `payload` holds the message's bytes.
  size_t dropped_size = 0;

  // The size of the payload as received.
  size_t PayloadSize() const { return dropped_size != 0 ? dropped_size : payload.size(); }
};

// Handlers run on the client's worker task, one event at a time.
struct Handlers {
  std::function<void()> on_connected;  // each connect, first and later
  std::function<void(const std::string& cause)> on_connection_lost;
  std::function<void(const Message&)> on_message;  // messages that no subscription handler takes
};

using MessageHandler = std::function<void(const Message&)>;

// True when `topic` matches the subscription filter `filter` ("+" one level,
// "#" the rest, "$" topics only by filters that name them).
bool TopicMatches(const std::string& filter, const std::string& topic);

// Why `topic` cannot be published to: empty, a wildcard ("+" or "#"), a NUL
// character, not valid UTF-8, or longer than 65535 bytes. Empty when it is a
// valid topic name. A broker closes the connection of a client that
// publishes to an invalid one.
std::string TopicNameError(const std::string& topic);

// The messages one client may have on their way at once (sent and not yet
// acknowledged, or queued in the library): well above the windows of
// pipelined publishers (64 messages each).
inline constexpr int kMaxInFlight = 1024;

// A publish on its way (Client::PublishAsync).
class Delivery {
 public:
  struct Impl;
  explicit Delivery(std::unique_ptr<Impl> impl);
  ~Delivery();
  // True once the outcome is known (Wait then returns at once).
  bool Done() const;
  // Waits at most `wait` for the outcome, as Client::Publish does; a
  // time-out leaves the message on its way (a later Wait may still see it
  // acknowledged).
  Result Wait(Millis wait);

 private:
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  // Checks the options (scheme, TLS files and key pair) and builds the client
  // and its worker task; no connection yet. Null with `err` set on failure.
  static std::unique_ptr<Client> Create(const Options& opt, Handlers handlers, std::string* err);

  // Disconnects (briefly), ends the worker task after the handler that is
  // running, and frees the library client. Never destroy a client from its own
  // handlers.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One connection attempt, waited for connect_timeout plus a margin.
  Result Connect();
  // Waits at most `wait` for the DISCONNECT to be sent (quiesce 0).
  Result Disconnect(Millis wait = kDefaultWait);
  bool IsConnected() const;

  // Subscribes `filter` and waits for the SUBACK. The broker refusing the
  // subscription (granted 0x80) is Refused. With a handler, messages that
  // match `filter` go to it instead of Handlers::on_message; the handler is
  // in place before the request goes out (retained messages arrive at once)
  // and is removed again when the subscription is refused. With a
  // `max_payload` (bytes, 0: none), a larger payload is checked on the
  // library's message and never copied: unless another matching handler
  // takes more, the handler gets the message without its payload
  // (Message::dropped_size), and must refuse it by PayloadSize(). Messages
  // of a subscription without a handler have Options::max_payload.
  Result Subscribe(const std::string& filter, int qos, Millis wait, MessageHandler handler = nullptr,
                   size_t max_payload = 0);
  // Unsubscribes `filter` and drops its handler.
  Result Unsubscribe(const std::string& filter, Millis wait);
  // Publishes and waits: QoS 0 until the message is written to the socket,
  // QoS 1 for PUBACK, QoS 2 for PUBCOMP. An invalid topic name
  // (TopicNameError) is Refused and nothing is sent.
  Result Publish(const std::string& topic, const std::string& payload, int qos, bool retained, Millis wait);
  // Hands the message to the library and returns without waiting: the caller
  // keeps several on their way and waits for them in order. A refusal known
  // at once (bad topic or QoS, not connected, too many on their way) is the
  // delivery's outcome. Messages of one client leave in the order given.
  std::unique_ptr<Delivery> PublishAsync(const std::string& topic, const std::string& payload, int qos, bool retained);
  // The same with a payload the library shares rather than copies (large
  // payloads the caller keeps too); null is an empty payload.
  std::unique_ptr<Delivery> PublishAsync(const std::string& topic, std::shared_ptr<const std::string> payload, int qos,
                                         bool retained);

  const Options& options() const;
  // Messages dropped since creation because the handlers lagged behind.
  size_t DroppedMessages() const;
  // The most bytes (payload and topic) that waited for the handlers at once
  // since creation.
  size_t PeakQueuedBytes() const;
  // The worker task's thread id (handlers run there).
  std::thread::id WorkerId() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace utils::mqtt
