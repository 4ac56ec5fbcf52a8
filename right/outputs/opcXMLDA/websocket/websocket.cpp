/*
 * Serves the JSON live view over WebSocket. Server::Websocket checks the Origin and the client
 * limit, and then a Client performs the upgrade and registers itself in Clients. Each client reads
 * JSON operations and passes reads to subscribe and writes to write, while Collect and
 * WriteResponse fan batches and results out through Client::Send. Every send is posted to the
 * client's executor, where one queue feeds one write at a time, and held_ counts bytes across
 * threads so the byte limit holds. Clients is guarded by mx and writeTags by wmx, and a client
 * leaves Clients when its read fails.
 */
#include "right/outputs/opcXMLDA/websocket/websocket.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_set>

#include "logger/logger.h"

namespace right::outputs::opcXMLDA::websocket {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;

namespace {

const logger::Logger& Log() {
  static const logger::Logger& log = *new logger::Logger("WebSocket");  // never destroyed: tasks may log at exit
  return log;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The host of "host[:port]" or "[v6]:port".
std::string HostOnly(const std::string& hp) {
  // A bracketed IPv6 host keeps its brackets, so "[::1]:8080" gives "[::1]". Without a closing
  // bracket the whole string is returned.
  if (!hp.empty() && hp[0] == '[') {
    auto e = hp.find(']');
    return e == std::string::npos ? hp : hp.substr(0, e + 1);
  }
  // With no colon, find returns npos and substr takes the whole string.
  return hp.substr(0, hp.find(':'));
}

// data is inserted as it is, so it must already be valid JSON.
std::string Reply(const std::string& data) { return "{\"code\":200,\"data\":" + data + ",\"message\":\"\"}"; }

}  // namespace

bool OriginAllowed(const std::string& origin, const std::string& host, const std::vector<std::string>& allowed) {
  if (origin.empty()) return true;
  for (const auto& a : allowed)
    if (a == origin) return true;
  auto p = origin.find("://");
  if (p == std::string::npos) return false;
  std::string hp = origin.substr(p + 3);
  hp = hp.substr(0, hp.find('/'));
  std::string oh = Lower(HostOnly(hp)), hh = Lower(HostOnly(host));
  // An origin with nothing after the scheme never matches, even when Host is empty as well.
  return !oh.empty() && oh == hh;
}

class Server::Client : public std::enable_shared_from_this<Client> {
 public:
  // Counted in the server's live_ by the caller; the count goes with it.
  Client(std::shared_ptr<Server> srv, beast::tcp_stream s)
      : srv_(std::move(srv)), ws_(std::move(s)), write_timer_(ws_.get_executor()) {}
  // live_ was incremented before construction, so this releases the place whether or not the
  // upgrade succeeded.
  ~Client() { srv_->live_.fetch_sub(1); }

  void Accept(http::request<http::string_body> req) {
    // A frame larger than max_message fails the read, and the failed read closes and forgets the
    // client.
    ws_.read_message_max(srv_->s_.max_message);
    // Beast closes a client that sends nothing for the idle time; it pings
    // it after half of it, and a client that answers stays.
    ws::stream_base::timeout t{};
    t.handshake_timeout = srv_->s_.handshake_timeout;
    t.idle_timeout = srv_->s_.idle_timeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        Log().Errorf("Get转换成websocket失败：%v", ec.message());
        return;
      }
      {
        std::lock_guard lk(self->srv_->mx);
        // The client enters Clients only after the handshake, so subscribe and Collect never see a
        // half-open connection. The map holds only a weak pointer, and the pending read's handler
        // is what keeps the client alive.
        self->srv_->Clients[self.get()] = Entry{self, {}};
      }
      self->DoRead();
    });
  }

  // Queues one message; runs on the strand, so messages never interleave.
  // Its bytes count from here, so messages on their way to the strand are
  // bounded too.
  void Send(std::string msg) {
    const size_t n = msg.size();
    // A refused message was never counted in held_, so there is nothing to undo.
    if (!Reserve(n)) return;
    boost::asio::post(ws_.get_executor(), [self = shared_from_this(), msg = std::move(msg), n]() mutable {
      if (self->closed_) {  // the client has gone: dropped
        self->held_ -= n;
        return;
      }
      // The message limit is checked on the executor. The bytes of the refused message are
      // released because it will never be written.
      if (self->queue_.size() >= self->srv_->s_.queue) {
        Log().Errorf("websocket client too slow, %d messages waiting: closed", self->queue_.size());
        self->held_ -= n;
        self->Close();
        return;
      }
      self->queue_.push_back(std::move(msg));
      // Only the push that makes the queue non-empty starts a write. Later messages are written
      // from the completion handler, so at most one async_write is ever in flight.
      if (self->queue_.size() == 1) self->DoWrite();
    });
  }

  // Bytes of messages sent to the client and not yet written.
  size_t Held() const { return held_.load(); }

  void Close() {
    // Every call runs on the client's executor, so closed_ needs no atomic. Closing the socket
    // makes the outstanding read fail, and that read's handler removes the client from Clients.
    if (closed_) return;
    closed_ = true;
    // Releasing the queued bytes stops Held and QueuedBytes from counting a client that will write
    // nothing more.
    ClearQueue();
    write_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void PostClose() {
    boost::asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  // Counts `n` more bytes waiting; false when they would pass the limit,
  // and the client is closed. A message may always go while nothing waits,
  // so one answer larger than the limit still reaches a client that reads.
  bool Reserve(size_t n) {
    if (over_.load()) return false;
    size_t held = held_.load();
    do {
      // With held 0, a 5 MB message passes even though queue_bytes is 4 MB. With held at 1 byte,
      // the same message is refused.
      if (held > 0 && held + n > srv_->s_.queue_bytes) {
        // exchange lets only the first refusal log and post the close. over_ stays set, so every
        // later Send returns at once.
        if (!over_.exchange(true)) {
          Log().Errorf("websocket client too slow, %d bytes waiting: closed", held);
          PostClose();
        }
        return false;
      }
    } while (!held_.compare_exchange_weak(held, held + n));
    return true;
  }

  void ClearQueue() {
    size_t n = 0;
    for (const auto& m : queue_) n += m.size();
    queue_.clear();
    held_ -= n;
  }

  void DoRead() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        if (ec == beast::error::timeout)
          Log().Errorf("websocket client silent for %dms: closed", self->srv_->s_.idle_timeout.count());
        else if (!self->closed_)
          Log().Errorf("页面可能断开啦：%v", ec.message());
        // After Forget erases the entry, the destructor frees the client's place in live_ once the
        // last handler lets go of it.
        self->Close();
        self->srv_->Forget(self.get());
        return;
      }
      std::string msg = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      self->Handle(msg);
      // Handle finishes before the next read starts, so a client's operations are handled one at a
      // time in arrival order.
      self->DoRead();
    });
  }

  // Writes the queue's first message. A client that keeps sending but reads
  // nothing holds its write forever (Beast's idle time counts what the
  // client sends only): a write that has not ended within the idle time
  // closes the client, and the failed read then forgets it.
  void DoWrite() {
    ws_.text(true);
    // Each write takes a new sequence number and its completion bumps it again. A timer that fires
    // after its write has ended sees a mismatch and does nothing.
    const uint64_t seq = ++write_seq_;
    write_timer_.expires_after(srv_->s_.idle_timeout);
    // The timer holds only a weak pointer, so a pending deadline does not keep a finished client
    // alive.
    write_timer_.async_wait([weak = weak_from_this(), seq](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_ || seq != self->write_seq_) return;
      Log().Errorf("websocket client took no message for %dms: closed", self->srv_->s_.idle_timeout.count());
      self->Close();
    });
    ws_.async_write(boost::asio::buffer(queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      ++self->write_seq_;  // this write's deadline is void
                      self->write_timer_.cancel();
                      if (self->closed_) return;
                      // A failed write drops what is waiting but does not close the client.
                      if (ec) {  // the next failed read ends the client
                        self->ClearQueue();
                        return;
                      }
                      // Bytes are released only once the write completes, so held_ includes the
                      // message being written.
                      self->held_ -= self->queue_.front().size();
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->DoWrite();
                    });
  }

  void Handle(const std::string& text) {
    std::string type, id, val;
    std::vector<std::string> ids;
    try {
      auto j = nlohmann::json::parse(text);
      // A valid JSON value that is not an object is logged like a parse error, and the message is
      // ignored.
      if (!j.is_object())
        throw std::runtime_error("json: cannot unmarshal " + std::string(j.type_name()) + " into operate");
      auto str = [&](const char* k, std::string& out) {
        // A missing or null key leaves the field empty. A value of any other type makes get throw,
        // which drops the whole message.
        if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::string>();
      };
      str("type", type);
      str("id", id);
      str("val", val);
      if (auto it = j.find("ids"); it != j.end() && !it->is_null()) ids = it->get<std::vector<std::string>>();
    } catch (const std::exception& e) {
      Log().Error(e.what());
      return;
    }
    // Any other type, including an empty one, is ignored without an answer.
    if (type == "read")
      srv_->subscribe(shared_from_this(), ids);
    else if (type == "write")
      srv_->write(shared_from_this(), id, val);
  }

  std::shared_ptr<Server> srv_;
  ws::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  boost::asio::steady_timer write_timer_;  // the deadline of the write under way
  uint64_t write_seq_ = 0;
  std::atomic<size_t> held_{0};    // bytes from Send until written or dropped
  std::atomic<bool> over_{false};  // the byte limit was reached: closing
};

Server::Server(Settings s) : s_(std::move(s)) {}

Server::~Server() { Stop(); }

void Server::Start() {
  collect_sub_ = eventbus::SubscribeCollectRecords(
      [this](const model::RecordsPtr& b) {
        if (b) Collect(*b);
      },
      eventbus::Posted{}, "opcxmlda-ws-collect");
  result_sub_ = eventbus::SubscribeWriteResult([this](const model::GoWriteResult& r) { WriteResponse(r); },
                                               eventbus::Posted{}, "opcxmlda-ws-results");
}

void Server::Stop() {
  collect_sub_.Cancel();
  result_sub_.Cancel();
  // Live clients are copied out under mx and closed outside it. PostClose runs Close on each
  // client's own executor.
  std::vector<std::shared_ptr<Client>> all;
  {
    std::lock_guard lk(mx);
    for (auto& [k, e] : Clients)
      if (auto c = e.client.lock()) all.push_back(c);
  }
  for (auto& c : all) c->PostClose();
}

namespace {

// Answers an upgrade that may not go on and closes the connection.
void Refuse(beast::tcp_stream stream, unsigned version, http::status status, std::string body) {
  auto res = std::make_shared<http::response<http::string_body>>(status, version);
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->body() = std::move(body);
  res->keep_alive(false);
  res->prepare_payload();
  auto sp = std::make_shared<beast::tcp_stream>(std::move(stream));
  sp->expires_after(std::chrono::seconds(4));
  http::async_write(*sp, *res, [sp, res](beast::error_code, std::size_t) {
    beast::error_code ignored;
    sp->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  });
}

}  // namespace

void Server::Websocket(beast::tcp_stream stream, http::request<http::string_body> req) {
  std::string origin(req[http::field::origin]);
  std::string host(req[http::field::host]);
  // Only a present Origin header is checked. A present but empty one still passes through
  // OriginAllowed, which accepts it.
  if (req.find(http::field::origin) != req.end() && !OriginAllowed(origin, host, s_.allowed_origins)) {
    Log().Errorf("websocket upgrade refused for origin %s", origin);
    Refuse(std::move(stream), req.version(), http::status::forbidden, "Forbidden\n");
    return;
  }
  // fetch_add reserves a place before the check, so two concurrent upgrades cannot both take the
  // last one. The refused upgrade gives its place back.
  if (live_.fetch_add(1) >= s_.max_clients) {
    live_.fetch_sub(1);
    refused_log_.Errorf(Log(), "websocket upgrade refused: %d clients are connected already", s_.max_clients);
    Refuse(std::move(stream), req.version(), http::status::service_unavailable, "Service Unavailable\n");
    return;
  }
  // The HTTP deadline is cleared because the WebSocket timeouts set in Accept take over.
  stream.expires_never();
  std::make_shared<Client>(shared_from_this(), std::move(stream))->Accept(std::move(req));
}

void Server::subscribe(const std::shared_ptr<Client>& c, const std::vector<std::string>& ids) {
  std::lock_guard lk(mx);
  auto it = Clients.find(c.get());
  if (it == Clients.end()) return;
  auto& cache = s_.cache ? *s_.cache : leftcache::cache::Instance();
  auto& registry = s_.structure ? *s_.structure : leftcache::structure::Instance();
  model::Records cached = cache.GetCacheTags(ids);
  std::unordered_set<std::string_view> in_cache;
  for (const auto& r : cached) in_cache.insert(r.Id);
  auto& mine = it->second.ids;
  model::TagModel tag;
  for (const auto& id : ids)
    if (!mine.count(id) && (in_cache.count(id) || registry.GetTagInfoFromTag(id, tag))) mine.insert(id);
  // The answer holds everything the cache returned, including ids that were already held.
  c->Send(Reply(model::MarshalRecords(cached)));
}

size_t Server::HeldIds() {
  std::lock_guard lk(mx);
  size_t n = 0;
  for (const auto& [k, e] : Clients) n += e.ids.size();
  return n;
}

void Server::write(const std::shared_ptr<Client>& c, const std::string& id, const std::string& val) {
  {
    std::lock_guard lk(wmx);
    // Only the latest writer of a tag is remembered. A second write to the same id before its
    // result arrives sends that answer to the second client.
    writeTags[id] = c;
  }
  QueueWrite({model::GoWriteItem{id, val}});
}

void Server::QueueWrite(model::WriteItemList items) {
  // The task holds the server, so queued writes keep it alive until they are published.
  writes_.Post([self = shared_from_this(), items = std::move(items)]() mutable {
    if (self->s_.publish_write)
      self->s_.publish_write(std::move(items));
    else
      eventbus::PublishWrite(std::move(items));
  });
}

void Server::Forget(Client* c) {
  std::lock_guard lk(mx);
  Clients.erase(c);
}

void Server::Collect(const model::Records& batch) {
  std::lock_guard lk(mx);
  for (auto& [k, e] : Clients) {
    if (e.ids.empty()) continue;
    model::Records mine;
    // Each client gets only the records of its own ids, in batch order, as one message. A client
    // with no match gets nothing.
    for (const auto& r : batch)
      if (e.ids.count(r.Id)) mine.push_back(r);
    if (mine.empty()) continue;
    if (auto c = e.client.lock()) c->Send(Reply(model::MarshalRecords(mine)));
  }
}

void Server::WriteResponse(const model::GoWriteResult& r) {
  if (s_.results)
    *s_.results << "{" << r.TagId << " " << r.TagValue << " " << (r.Status ? "true" : "false") << "}" << std::endl;
  std::shared_ptr<Client> c;
  {
    std::lock_guard lk(wmx);
    auto it = writeTags.find(r.TagId);
    // A result for a tag no client wrote is printed but sent to nobody. Erasing the entry makes
    // one result answer exactly one write.
    if (it == writeTags.end()) return;
    c = it->second.lock();
    writeTags.erase(it);
  }
  // The reply carries only the tag id, as a JSON string.
  if (c) c->Send(Reply(nlohmann::json(r.TagId).dump()));
}

size_t Server::ClientCount() {
  std::lock_guard lk(mx);
  return Clients.size();
}

size_t Server::QueuedBytes() {
  std::lock_guard lk(mx);
  size_t n = 0;
  for (auto& [k, e] : Clients)
    if (auto c = e.client.lock()) n += c->Held();
  return n;
}

}  // namespace right::outputs::opcXMLDA::websocket
