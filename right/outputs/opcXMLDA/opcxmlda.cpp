#include "right/outputs/opcXMLDA/opcxmlda.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <unordered_map>

#include "logger/logger.h"
#include "logger/ratelimit.h"
#include "utils/acceptpause.h"
#include "utils/endpoint.h"
#include "utils/lane.h"
#include "utils/localtime.h"
#include "utils/runtime.h"

namespace right::outputs::opcXMLDA {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
const logger::Logger& Log() {
  static const logger::Logger& log = *new logger::Logger("OPCXMLDA");  // never destroyed: tasks may log at exit
  return log;
}
constexpr auto kWriteTimeout = std::chrono::seconds(4);
// What a request may carry besides its body's own bytes: the request line
// and headers, and for a chunked body its chunk lines (with their
// extensions), the line ends after each chunk and the trailer, all together.
// The read buffer holds no more than this of what is not parsed yet; the
// body's bytes leave it for the body as they come.
constexpr std::size_t kHeaderLimit = 64 * 1024;
}  // namespace

class Session;

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  HttpServer(configs::OPCDAXMLConf conf, std::shared_ptr<parse::XmlDAServerManager> parser,
             std::shared_ptr<websocket::Server> ws)
      : conf_(std::move(conf)),
        parser_(std::move(parser)),
        ws_(std::move(ws)),
        strand_(asio::make_strand(utils::Loop())),
        acceptor_(strand_),
        timer_(strand_) {}

  void Start(std::chrono::milliseconds delay) {
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->Listen();
    });
  }

  void Close();
  int Port() const { return port_.load(); }
  // A request refused for its framing or its body: one ERROR line naming
  // the peer, each kind at most once a second.
  void FramingRefused(const std::string& peer) {
    framing_log_.Errorf(Log(), "request from %s refused: framing larger than %d bytes (headers, chunk lines, trailer)",
                        peer, kHeaderLimit);
  }
  void BodyRefused(const std::string& peer) {
    body_log_.Errorf(Log(), "request from %s refused: body larger than maxRequestBytes (%d bytes)", peer,
                     std::max<int64_t>(conf_.MaxRequestBytes, 0));
  }
  const configs::OPCDAXMLConf& Conf() const { return conf_; }
  parse::XmlDAServerManager& Parser() { return *parser_; }
  websocket::Server& Ws() { return *ws_; }
  void Track(const std::shared_ptr<Session>& s);
  // A session is gone (from its destructor).
  void Forget(Session* s);

 private:
  void Listen() {
    beast::error_code ec;
    tcp::endpoint ep(tcp::v6(), static_cast<unsigned short>(conf_.Port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) {  // no IPv6 here: IPv4 alone
      ec = {};
      if (acceptor_.is_open()) acceptor_.close(ec);
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(conf_.Port));
      acceptor_.open(ep.protocol(), ec);
    }
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    Log().Infof("OPCDAXMLServer port is %d", conf_.Port);
    if (ec) {
      Log().Errorf("ListenAndServe: %s", "listen tcp :" + std::to_string(conf_.Port) + ": " + ec.message());
      beast::error_code ignored;
      acceptor_.close(ignored);
      return;
    }
    port_ = acceptor_.local_endpoint(ec).port();
    DoAccept();
  }

  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket sock);
  // The connections held: the HTTP sessions (one handed over to the live
  // view leaves them) and the live view's clients.
  size_t Held();

  configs::OPCDAXMLConf conf_;
  std::shared_ptr<parse::XmlDAServerManager> parser_;
  std::shared_ptr<websocket::Server> ws_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer timer_;
  std::atomic<int> port_{0};
  bool closed_ = false;              // on the strand
  utils::AcceptPause accept_pause_;  // on the strand
  logger::RateLimited accept_log_{std::chrono::seconds(10)};
  logger::RateLimited refused_log_;  // connections over the limit
  logger::RateLimited framing_log_;  // requests past the header limit
  logger::RateLimited body_log_;     // requests past maxRequestBytes
  std::mutex mu_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;  // each one until it is destroyed
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket sock, std::shared_ptr<HttpServer> srv) : stream_(std::move(sock)), srv_(std::move(srv)) {
    beast::error_code ec;
    const auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = utils::EndpointText(ep);
  }
  ~Session() { srv_->Forget(this); }

  void Run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

  void Close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->handed_over_) return;
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.close();
    });
  }

 private:
  void DoRead() {
    const auto& c = srv_->Conf();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(static_cast<uint64_t>(std::max<int64_t>(c.MaxRequestBytes, 0)));
    stream_.expires_after(std::chrono::milliseconds(first_ ? c.ReadTimeoutMs : c.IdleTimeoutMs));
    first_ = false;
    http::async_read_header(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->parsed_ = n;
      self->OnHeader(ec);
    });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Fail(ec);
    auto& req = parser_->get();
    if (req[http::field::expect] == "100-continue") {
      auto res = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
      stream_.expires_after(kWriteTimeout);
      http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
        if (ec) return self->Fail(ec);
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    stream_.expires_after(std::chrono::milliseconds(srv_->Conf().ReadTimeoutMs));
    ReadSome();
  }

  // The body a step at a time: after each step, what the parser took besides
  // the body's bytes (the header, chunk lines, trailer) is within the header
  // limit, or the request is refused as too large.
  void ReadSome() {
    if (parser_->is_done()) return OnRequest(parser_->release());
    http::async_read_some(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->Fail(ec);
      self->parsed_ += n;
      if (self->parsed_ - self->parser_->get().body().size() > kHeaderLimit) return self->FramingTooLarge();
      self->ReadSome();
    });
  }

  // Refusals with 413; the connection is closed after the answer.
  void FramingTooLarge() {
    srv_->FramingRefused(peer_);
    Reply(http::status::payload_too_large, "text/plain; charset=utf-8", "request framing too large\n", false, 11);
  }
  void BodyTooLarge() {
    srv_->BodyRefused(peer_);
    Reply(http::status::payload_too_large, "text/plain; charset=utf-8", "request body too large\n", false, 11);
  }

  void Fail(beast::error_code ec) {
    // A body (or a Content-Length) past maxRequestBytes.
    if (ec == http::error::body_limit) return BodyTooLarge();
    // The buffer is full of what is not parsed yet: past the body's start,
    // a chunk line or trailer longer than the header limit.
    if (ec == http::error::buffer_overflow && parser_->is_header_done()) return FramingTooLarge();
    if (ec.category() == beast::error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message)
      return Reply(http::status::bad_request, "text/plain; charset=utf-8", "400 Bad Request", false, 11);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  void OnRequest(http::request<http::string_body> req) {
    std::string_view target(req.target().data(), req.target().size());
    auto path = target.substr(0, target.find('?'));
    bool keep = req.keep_alive();
    unsigned version = req.version();
    if (path == "/soap") {
      auto it = req.find("SOAPAction");
      if (it == req.end()) return Reply(http::status::ok, "", "", keep, version);
      std::string action(it->value());
      auto self = shared_from_this();
      // A lane of the connection's own: it sends its next request only after
      // this reply, and the manager guards its subscriptions itself, so
      // requests of different clients are independent; one client's Write
      // waiting for a full write bus holds up no other's Read.
      soap_.Post([self, action = std::move(action), body = std::move(req.body()), keep, version]() mutable {
        // A SOAP fault goes out with status 500, as SOAP 1.1 asks.
        bool fault = false;
        std::string reply = self->srv_->Parser().XmlTypeTask(action, body, &fault);
        auto status = fault ? http::status::internal_server_error : http::status::ok;
        asio::post(self->stream_.get_executor(), [self, reply = std::move(reply), status, keep, version]() mutable {
          self->Reply(status, "text/xml; charset=utf-8", std::move(reply), keep, version);
        });
      });
      return;
    }
    if (path.substr(0, 4) == "/ws/") {
      handed_over_ = true;
      srv_->Ws().Websocket(std::move(stream_), std::move(req));
      return;
    }
    Reply(http::status::not_found, "text/plain; charset=utf-8", "404 page not found\n", keep, version);
  }

  void Reply(http::status st, const char* type, std::string body, bool keep, unsigned version) {
    auto res = std::make_shared<http::response<http::string_body>>(st, version);
    if (*type) res->set(http::field::content_type, type);
    res->body() = std::move(body);
    res->keep_alive(keep);
    res->prepare_payload();
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        self->stream_.close();
        return;
      }
      self->DoRead();
    });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<HttpServer> srv_;
  std::string peer_;  // the remote end, for the log
  beast::flat_buffer buf_{kHeaderLimit};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::size_t parsed_ = 0;  // bytes of this request the parser took
  bool first_ = true;
  bool handed_over_ = false;
  utils::Lane soap_{"opcxmlda-soap", utils::Kind::Server};
};

void HttpServer::Track(const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu_);
  sessions_.emplace(s.get(), s);
}

void HttpServer::Forget(Session* s) {
  std::lock_guard lk(mu_);
  sessions_.erase(s);
}

size_t HttpServer::Held() {
  size_t n;
  {
    std::lock_guard lk(mu_);
    n = sessions_.size();
  }
  return n + ws_->ClientCount();
}

void HttpServer::DoAccept() {
  acceptor_.async_accept(
      asio::make_strand(utils::Loop()),
      [self = shared_from_this()](beast::error_code ec, tcp::socket sock) { self->OnAccept(ec, std::move(sock)); });
}

// On the strand.
void HttpServer::OnAccept(beast::error_code ec, tcp::socket sock) {
  if (closed_ || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors or buffers: the connections held go on, and the
    // next accept waits, longer while the failures last, instead of failing
    // again at once on the loop.
    const auto pause = accept_pause_.Failed();
    accept_log_.Errorf(Log(), "accept failed: %v; next try in %d ms", ec.message(), pause.count());
    timer_.expires_after(pause);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->DoAccept();
    });
    return;
  }
  if (accept_pause_.Succeeded()) Log().Info("accepting connections again");
  const auto max = static_cast<size_t>(std::max<int64_t>(conf_.MaxConnections, 1));
  if (Held() >= max) {
    // Full: the new connection is closed at once; those held go on.
    refused_log_.Errorf(Log(), "connection refused: %d connections are open already", max);
    beast::error_code ignored;
    sock.close(ignored);
  } else {
    auto s = std::make_shared<Session>(std::move(sock), shared_from_this());
    Track(s);
    s->Run();
  }
  DoAccept();
}

void HttpServer::Close() {
  asio::post(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    self->timer_.cancel();
    beast::error_code ignored;
    self->acceptor_.close(ignored);
    std::unordered_map<Session*, std::weak_ptr<Session>> all;
    {
      std::lock_guard lk(self->mu_);
      all.swap(self->sessions_);
    }
    for (auto& [p, w] : all)
      if (auto s = w.lock()) s->Close();
  });
  ws_->Stop();
}

XMLDA::~XMLDA() {
  on_stop_.reset();
  Close();
}

Error XMLDA::Start(std::stop_token ctx) {
  if (!db) return std::string("no configuration database");
  auto [conf, err] = configs::GetServiceConfig(*db);
  if (err) return err;
  conf_ = conf;
  std::string start;
  model::GoRecord rec;
  auto& cache = opt_.cache ? *opt_.cache : leftcache::cache::Instance();
  if (cache.GetCacheTag("system.START_TIME", rec))
    start = rec.Val;
  else
    start = utils::LocalTimeNow("%Y-%m-%dT%H:%M:%S");
  parse::Env env;
  env.structure = opt_.structure;
  env.cache = opt_.cache;
  env.publish_write = opt_.publish_write;
  env.now = opt_.now;
  env.subscription_expiry = conf.SubscriptionExpiry;
  env.max_subscription_items = std::max<int64_t>(conf.MaxSubscriptionItems, 1);
  parser = std::make_shared<parse::XmlDAServerManager>(start, env);
  websocket::Settings ws;
  ws.allowed_origins = conf.AllowedOrigins;
  ws.max_message = static_cast<size_t>(std::max<int64_t>(conf.MaxMessageBytes, 1));
  ws.queue = static_cast<size_t>(std::max<int64_t>(conf.WsQueue, 1));
  ws.queue_bytes = static_cast<size_t>(std::max<int64_t>(conf.WsQueueBytes, 1));
  ws.max_clients = static_cast<size_t>(std::max<int64_t>(conf.WsMaxClients, 1));
  ws.idle_timeout = opt_.ws_idle_timeout;
  ws.cache = opt_.cache;
  ws.structure = opt_.structure;
  ws.publish_write = opt_.publish_write;
  if (opt_.results) ws.results = opt_.results;
  ws_ = std::make_shared<websocket::Server>(ws);
  ws_->Start();
  serv = std::make_shared<HttpServer>(conf, parser, ws_);
  serv->Start(opt_.start_delay);
  on_stop_.emplace(ctx, std::function<void()>([this] { Close(); }));
  return std::nullopt;
}

void XMLDA::Close() {
  if (serv) serv->Close();
}

int XMLDA::Port() const { return serv ? serv->Port() : 0; }

void Register() {
  Add("OPCDAXML", [] { return std::make_shared<XMLDA>(); });
}

}  // namespace right::outputs::opcXMLDA
