// The JSON live view on the OPC XML-DA server's port ("/ws/" and below): a
// client asks for tag ids, gets their cached values and then every collected
// record of them; it can write a tag and is told when the write's result
// arrives. Each client has its own strand, a send queue bounded in messages
// and in bytes, and one writer, so a slow client holds up nobody but itself;
// the number of clients is bounded too (more are refused with 503), so the
// memory the view holds stays bounded whatever its clients do. A client that
// sends nothing, not even the answer to the view's pings, for the idle time,
// or that has not taken one message within it, is closed, so dead clients do
// not keep the places of live ones.
#pragma once

#include <atomic>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "logger/ratelimit.h"
#include "model/model.h"
#include "utils/lane.h"

namespace right::outputs::opcXMLDA::websocket {

// How long a client may stay silent (the view pings it after half of it) or
// leave one message unread before it is closed.
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::minutes(1);
// How long the upgrade's answer and the closing handshake may take.
inline constexpr std::chrono::milliseconds kHandshakeTimeout = std::chrono::seconds(30);

struct Settings {
  std::vector<std::string> allowed_origins;
  size_t max_message = 1 << 20;
  size_t queue = 256;            // messages waiting for one client before it is closed
  size_t queue_bytes = 4 << 20;  // bytes waiting for one client before it is closed (one message always may)
  size_t max_clients = 16;       // WebSocket clients at once; an upgrade beyond them gets 503
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
  leftcache::ICache* cache = nullptr;                       // null: the process cache
  leftcache::IStructure* structure = nullptr;               // null: the process registry
  std::function<void(model::WriteItemList)> publish_write;  // empty: the write bus
  std::ostream* results = &std::cout;                       // where write results are printed
};

// True when a WebSocket upgrade with this Origin (empty: none) may go on:
// no Origin, an origin whose host is the Host header's host (any port), or
// one listed in `allowed`.
bool OriginAllowed(const std::string& origin, const std::string& host, const std::vector<std::string>& allowed);

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(Settings s = {});
  ~Server();

  // Subscribes Collect and WriteResponse to their buses; they are called on
  // the loop and only hand messages over to the clients' strands.
  void Start();
  // Ends the subscriptions and closes every client.
  void Stop();

  // The upgrade handler of "/ws/": the stream's executor is the
  // connection's strand; the call is made on it.
  void Websocket(boost::beast::tcp_stream stream, boost::beast::http::request<boost::beast::http::string_body> req);

  // What the subscriptions do with one batch / one result.
  void Collect(const model::Records& batch);
  void WriteResponse(const model::GoWriteResult& r);

  size_t ClientCount();
  // The ids all clients have asked for and are kept for their pushes, in all.
  size_t HeldIds();
  // Bytes of messages waiting for the clients (sent to none yet), in all.
  size_t QueuedBytes();

 private:
  class Client;
  friend class Client;
  // Answers a read with the cached records of `ids` and keeps for the
  // client's pushes those of them that can ever have a record: the ids the
  // registry knows, and any other the cache holds already. The registry does
  // not change while the process runs, so a client holds at most the
  // configured tags and the few the gateway makes itself.
  void subscribe(const std::shared_ptr<Client>& c, const std::vector<std::string>& ids);
  void write(const std::shared_ptr<Client>& c, const std::string& id, const std::string& val);
  void Forget(Client* c);
  void QueueWrite(model::WriteItemList items);

  Settings s_;
  std::mutex mx;
  struct Entry {
    std::weak_ptr<Client> client;
    std::set<std::string> ids;
  };
  std::map<Client*, Entry> Clients;
  // Clients from the upgrade until they are gone (also those not yet in
  // Clients).
  std::atomic<size_t> live_{0};
  std::mutex wmx;
  std::unordered_map<std::string, std::weak_ptr<Client>> writeTags;
  // Writes leave in the order clients asked for them, one at a time on the
  // view's lane (publishing may wait for the write pipeline: a full one
  // holds this lane's thread only).
  utils::Lane writes_{"opcxmlda-ws-write", utils::Kind::Server};

  logger::RateLimited refused_log_;  // upgrades over the client limit

  eventbus::Subscription collect_sub_, result_sub_;
};

}  // namespace right::outputs::opcXMLDA::websocket
