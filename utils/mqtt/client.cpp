#include "utils/mqtt/client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "MQTTAsync.h"
#include "logger/logger.h"
#include "mqtt/async_client.h"
#include "utils/mask.h"
#include "utils/strings.h"
#include "utils/task.h"

namespace utils::mqtt {

namespace {

const logger::Logger& log = *new logger::Logger("MQTT");  // never destroyed: tasks may log at exit

constexpr char kMask[] = "******";

// The first OpenSSL error on this thread's queue as text; clears the queue.
std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// True when `path` holds at least one PEM certificate.
bool ReadCertificates(const std::string& path, std::string* err) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    *err = "cannot read " + path + ": " + OpenSslError();
    return false;
  }
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) {
    *err = "no certificate in " + path + ": " + OpenSslError();
    return false;
  }
  X509_free(cert);
  return true;
}

// Loads the client certificate and key and checks that they belong together.
bool CheckKeyPair(const std::string& cert_path, const std::string& key_path, std::string* err) {
  BIO* bio = BIO_new_file(cert_path.c_str(), "r");
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  if (bio) BIO_free(bio);
  if (!cert) {
    *err = "cannot load client certificate " + cert_path + ": " + OpenSslError();
    return false;
  }
  bio = BIO_new_file(key_path.c_str(), "r");
  // an empty pass phrase: an encrypted key fails here instead of prompting
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>("")) : nullptr;
  if (bio) BIO_free(bio);
  if (!key) {
    X509_free(cert);
    *err = "cannot load client key " + key_path + ": " + OpenSslError();
    return false;
  }
  bool match = X509_check_private_key(cert, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!match) {
    ERR_clear_error();
    *err = "client certificate " + cert_path + " and key " + key_path + " do not belong together";
    return false;
  }
  return true;
}

// The scheme of `uri` in lower case and the rest after "://".
bool SplitUri(const std::string& uri, std::string* scheme, std::string* rest) {
  auto p = uri.find("://");
  if (p == std::string::npos || p == 0) return false;
  scheme->assign(uri, 0, p);
  std::transform(scheme->begin(), scheme->end(), scheme->begin(), [](unsigned char c) { return std::tolower(c); });
  rest->assign(uri, p + 3, std::string::npos);
  return !rest->empty();
}

// CONNACK return codes of MQTT 3.1.1.
const char* ConnackText(int rc) {
  switch (rc) {
    case 1:
      return "connection refused: unacceptable protocol version";
    case 2:
      return "connection refused: identifier rejected";
    case 3:
      return "connection refused: server unavailable";
    case 4:
      return "connection refused: bad user name or password";
    case 5:
      return "connection refused: not authorized";
    default:
      return nullptr;
  }
}

std::string ErrorText(const ::mqtt::exception& e) {
  if (const char* t = ConnackText(e.get_return_code())) return t;
  std::string s = e.get_message();
  if (s.empty()) s = e.get_error_str();
  if (s.empty()) s = e.what();
  if (e.get_return_code() == MQTTASYNC_DISCONNECTED) s = "not connected";
  return s + " (" + std::to_string(e.get_return_code()) + ")";
}

std::string WaitText(const char* what, Millis wait) {
  return std::string("no ") + what + " within " + std::to_string(wait.count()) + " ms";
}

}  // namespace

Millis WaitOrDefault(long long seconds) {
  if (seconds <= 0) return kDefaultWait;
  return std::chrono::duration_cast<Millis>(std::chrono::seconds(seconds));
}

const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::Acknowledged:
      return "acknowledged";
    case Outcome::Refused:
      return "refused";
    case Outcome::TimedOut:
      return "timed out";
  }
  return "?";
}

std::string MaskSecret(std::string text, const std::string& secret) { return utils::MaskSecrets(text, {secret}); }

std::string Describe(const Options& opt) {
  std::string s = "broker " + opt.server_uri + " client id \"" + opt.client_id + "\" user \"" + opt.username +
                  "\" password " + (opt.password.empty() ? "(none)" : kMask) + " clean session " +
                  (opt.clean_session ? "true" : "false") + " keep-alive " + std::to_string(opt.keep_alive.count()) +
                  "s";
  std::string scheme, rest;
  if (SplitUri(opt.server_uri, &scheme, &rest) && scheme != "tcp" && scheme != "mqtt") {
    s += " tls{ca=" + (opt.tls.ca_file.empty() ? std::string("(system)") : opt.tls.ca_file);
    if (!opt.tls.cert_file.empty() || !opt.tls.key_file.empty())
      s += " cert=" + opt.tls.cert_file + " key=" + opt.tls.key_file;
    s += std::string(" verify=") + (opt.tls.verify ? "true" : "false") + "}";
  }
  if (!opt.will.topic.empty()) s += " will " + opt.will.topic;
  // a password may also hide in the address or a file name
  return MaskSecret(std::move(s), opt.password);
}

bool TopicMatches(const std::string& filter, const std::string& topic) {
  if (filter.empty() || topic.empty()) return false;
  // "$SYS/..." is matched only by filters that start with "$"
  if (topic[0] == '$' && (filter[0] == '+' || filter[0] == '#')) return false;
  size_t f = 0, t = 0;
  for (;;) {
    size_t fe = filter.find('/', f);
    std::string_view flevel(filter.data() + f, (fe == std::string::npos ? filter.size() : fe) - f);
    if (flevel == "#") return true;
    if (t > topic.size()) return false;
    size_t te = topic.find('/', t);
    std::string_view tlevel(topic.data() + t, (te == std::string::npos ? topic.size() : te) - t);
    if (flevel != "+" && flevel != tlevel) return false;
    if (fe == std::string::npos && te == std::string::npos) return true;
    if (fe == std::string::npos) return false;
    if (te == std::string::npos) {
      // "a/#" also matches "a"
      return filter.compare(fe + 1, std::string::npos, "#") == 0;
    }
    f = fe + 1;
    t = te + 1;
  }
}

// ---------------------------------------------------------------------------

struct Event {
  enum Kind { Connected, Lost, Msg } kind;
  std::string cause;
  Message msg;
};

// The bytes a message holds while it waits for the handlers.
size_t QueuedSize(const Event& ev) { return ev.kind == Event::Msg ? ev.msg.payload.size() + ev.msg.topic.size() : 0; }

// Dropped messages are told at most once a period.
constexpr auto kDropLinePeriod = std::chrono::seconds(1);

// The error lines of one kind of drop: the first drop is told at once, later
// ones within the period are counted and told together once it has passed,
// by the next drop or by the worker when no drop comes, so that every drop is
// in some line. Used under Client::Impl::qmu; the lines are written after it
// is released.
struct DropLines {
  using Clock = std::chrono::steady_clock;
  size_t untold = 0;      // drops since the last line
  std::string topic;      // the latest of them
  size_t size = 0;        // its payload's size
  bool by_bytes = false;  // a lag drop: the byte bound, not the count, was hit
  Clock::time_point last{};
  bool written = false;

  void Note(const std::string& t, size_t bytes, bool over_bytes = false) {
    ++untold;
    topic = t;
    size = bytes;
    by_bytes = over_bytes;
  }
  // When the untold drops are due; nothing when there are none.
  std::optional<Clock::time_point> Due() const {
    if (untold == 0) return std::nullopt;
    return written ? last + kDropLinePeriod : Clock::time_point{};
  }
  // True, and the count in `n`, when a line is due at `now`.
  bool Take(Clock::time_point now, size_t* n) {
    auto due = Due();
    if (!due || now < *due) return false;
    *n = untold;
    untold = 0;
    last = now;
    written = true;
    return true;
  }
};

struct Client::Impl {
  Options opt;
  Handlers handlers;
  std::string name;
  ::mqtt::connect_options conn_opts;

  // events from Paho's threads to the worker
  std::mutex qmu;
  std::condition_variable_any qcv;
  std::deque<Event> queue;
  size_t queued_messages = 0;
  size_t queued_bytes = 0;
  size_t peak_bytes = 0;
  bool closed = false;
  std::atomic<size_t> dropped{0};
  DropLines lag_lines;        // dropped while the handlers lag behind
  DropLines oversized_lines;  // dropped for Options::max_payload
  size_t oversized = 0;

  // subscription handlers in subscription order
  struct Sub {
    std::string filter;
    MessageHandler handler;
    size_t max_payload = 0;  // 0: no limit
  };
  std::mutex smu;
  std::vector<Sub> subs;

  bool tls = false;

  std::unique_ptr<::mqtt::async_client> cli;
  std::jthread worker;
  std::thread::id worker_id;

  // The drop lines due at `now`, for writing once qmu is released.
  std::vector<std::string> DueLines(DropLines::Clock::time_point now) {
    std::vector<std::string> out;
    size_t n = 0;
    if (lag_lines.Take(now, &n)) {
      const size_t total = dropped.load();
      const std::string bound =
          lag_lines.by_bytes
              ? logger::Sprintf("the queue would pass its limit of %d bytes", opt.max_queued_bytes)
              : logger::Sprintf("the queue is full at its limit of %d messages", opt.max_queued_messages);
      out.push_back(n == 1
                        ? logger::Sprintf("%s: handlers lag behind, message on %s of %d bytes dropped, %s (%d "
                                          "dropped so far)",
                                          name, lag_lines.topic, lag_lines.size, bound, total)
                        : logger::Sprintf("%s: handlers lag behind, %d messages dropped, the last on %s of %d bytes, "
                                          "%s (%d dropped so far)",
                                          name, n, lag_lines.topic, lag_lines.size, bound, total));
    }
    if (oversized_lines.Take(now, &n)) {
      const std::string what = logger::Sprintf("message on %s of %d bytes dropped, larger than %d bytes",
                                               oversized_lines.topic, oversized_lines.size, opt.max_payload);
      out.push_back(n == 1 ? name + ": " + what
                           : logger::Sprintf("%s: %d messages dropped for their size, the last: %s (%d so far)", name,
                                             n, what, oversized));
    }
    return out;
  }

  static void WriteLines(const std::vector<std::string>& lines) {
    for (const auto& l : lines) log.Error(l);
  }

  // Called on Paho's threads: queue and return, never wait.
  void Push(Event ev) {
    std::vector<std::string> lines;
    {
      std::lock_guard lk(qmu);
      if (closed) return;
      if (ev.kind == Event::Msg) {
        const size_t bytes = QueuedSize(ev);
        const bool full_count = queued_messages >= opt.max_queued_messages;
        // one message larger than the byte bound waits alone
        const bool full_bytes =
            opt.max_queued_bytes > 0 && queued_messages > 0 && queued_bytes + bytes > opt.max_queued_bytes;
        if (full_count || full_bytes) {
          ++dropped;
          lag_lines.Note(ev.msg.topic, ev.msg.PayloadSize(), !full_count);
          lines = DueLines(DropLines::Clock::now());
          qcv.notify_one();  // the worker tells the rest once the period has passed
        } else {
          ++queued_messages;
          queued_bytes += bytes;
          peak_bytes = std::max(peak_bytes, queued_bytes);
          queue.push_back(std::move(ev));
          qcv.notify_one();
        }
      } else {
        queue.push_back(std::move(ev));
        qcv.notify_one();
      }
    }
    WriteLines(lines);
  }

  // Called on Paho's threads for a message that no handler takes and whose
  // payload is over Options::max_payload.
  void DropOversized(const std::string& topic, size_t size) {
    std::vector<std::string> lines;
    {
      std::lock_guard lk(qmu);
      if (closed) return;
      ++oversized;
      oversized_lines.Note(topic, size);
      lines = DueLines(DropLines::Clock::now());
      // the worker tells the rest once the period has passed
      qcv.notify_one();
    }
    WriteLines(lines);
  }

  // When the first drop line is due; nothing when no drop is untold.
  std::optional<DropLines::Clock::time_point> NextDue() const {
    auto a = lag_lines.Due(), b = oversized_lines.Due();
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
  }

  void Run(std::stop_token st) {
    auto ready = [&] { return !queue.empty() || closed; };
    for (;;) {
      std::optional<Event> ev;
      std::vector<std::string> lines;
      bool done = false;
      {
        std::unique_lock lk(qmu);
        // Sleeps until there is an event, or a drop line falls due. A drop
        // that changes when the next line is due wakes the wait so that it
        // sleeps again until then: the held-back drops of a burst are told
        // when their second has passed, with no message after them.
        for (;;) {
          if (st.stop_requested()) return;
          lines = DueLines(DropLines::Clock::now());
          if (!lines.empty() || ready()) break;
          const auto due = NextDue();
          auto woken = [&] { return ready() || NextDue() != due; };
          if (due) {
            qcv.wait_until(lk, st, *due, woken);
          } else {
            qcv.wait(lk, st, woken);
          }
        }
        if (!queue.empty()) {
          ev = std::move(queue.front());
          queue.pop_front();
          if (ev->kind == Event::Msg) {
            --queued_messages;
            queued_bytes -= QueuedSize(*ev);
          }
        } else {
          done = closed;
        }
      }
      WriteLines(lines);
      if (done) return;
      if (ev) RunGuarded(name, [&] { Dispatch(*ev); });
    }
  }

  void Dispatch(const Event& ev) {
    switch (ev.kind) {
      case Event::Connected:
        if (handlers.on_connected) handlers.on_connected();
        return;
      case Event::Lost:
        if (handlers.on_connection_lost) handlers.on_connection_lost(ev.cause);
        return;
      case Event::Msg: {
        std::vector<MessageHandler> matched;
        {
          std::lock_guard lk(smu);
          for (const auto& sub : subs)
            if (sub.handler && TopicMatches(sub.filter, ev.msg.topic)) matched.push_back(sub.handler);
        }
        if (matched.empty()) {
          if (handlers.on_message) handlers.on_message(ev.msg);
          return;
        }
        for (const auto& h : matched) h(ev.msg);
        return;
      }
    }
  }

  void SetHandler(const std::string& filter, MessageHandler h, size_t max_payload) {
    std::lock_guard lk(smu);
    for (auto& s : subs) {
      if (s.filter == filter) {
        s.handler = std::move(h);
        s.max_payload = max_payload;
        return;
      }
    }
    subs.push_back(Sub{filter, std::move(h), max_payload});
  }

  void DropHandler(const std::string& filter) {
    std::lock_guard lk(smu);
    subs.erase(std::remove_if(subs.begin(), subs.end(), [&](const auto& s) { return s.filter == filter; }), subs.end());
  }

  // The largest payload that a message on `topic` is copied with: the
  // largest limit of the handlers it matches, no limit when one of them has
  // none. When none matches (Handlers::on_message takes it), `handled` is
  // false and the limit is Options::max_payload.
  size_t PayloadLimit(const std::string& topic, bool* handled) {
    constexpr size_t kNone = static_cast<size_t>(-1);
    std::lock_guard lk(smu);
    size_t limit = 0;
    *handled = false;
    for (const auto& s : subs) {
      if (!s.handler || !TopicMatches(s.filter, topic)) continue;
      *handled = true;
      if (s.max_payload == 0) return kNone;
      limit = std::max(limit, s.max_payload);
    }
    if (*handled) return limit;
    return opt.max_payload > 0 ? opt.max_payload : kNone;
  }
};

std::unique_ptr<Client> Client::Create(const Options& opt, Handlers handlers, std::string* err) {
  std::string scratch;
  if (!err) err = &scratch;
  auto impl = std::make_unique<Impl>();
  impl->opt = opt;
  impl->handlers = std::move(handlers);
  impl->name = "mqtt " + (opt.name.empty() ? opt.client_id : opt.name);

  std::string scheme, rest;
  if (!SplitUri(opt.server_uri, &scheme, &rest)) {
    *err = "bad broker address \"" + MaskSecret(opt.server_uri, opt.password) + "\"";
    return nullptr;
  }
  bool tls;
  if (scheme == "tcp" || scheme == "mqtt") {
    tls = false;
  } else if (scheme == "ssl" || scheme == "tls" || scheme == "mqtts") {
    tls = true;
  } else {
    *err = "unsupported scheme \"" + scheme + "\" in broker address";
    return nullptr;
  }
  const std::string uri = (tls ? "ssl://" : "tcp://") + rest;

  auto& co = impl->conn_opts;
  co.set_mqtt_version(MQTTVERSION_3_1_1);
  co.set_clean_session(opt.clean_session);
  co.set_max_inflight(kMaxInFlight);
  co.set_keep_alive_interval(static_cast<int>(opt.keep_alive.count()));
  co.set_connect_timeout(static_cast<int>(std::max<long long>(1, opt.connect_timeout.count())));
  if (!opt.username.empty()) co.set_user_name(opt.username);
  if (!opt.password.empty()) co.set_password(opt.password);
  if (opt.auto_reconnect) {
    co.set_automatic_reconnect(static_cast<int>(std::max<long long>(1, opt.min_retry.count())),
                               static_cast<int>(std::max(opt.min_retry, opt.max_retry).count()));
  } else {
    co.set_automatic_reconnect(false);
  }
  if (!opt.will.topic.empty()) {
    if (opt.will.qos < 0 || opt.will.qos > 2) {
      *err = "bad will QoS " + std::to_string(opt.will.qos);
      return nullptr;
    }
    co.set_will(::mqtt::will_options(opt.will.topic, opt.will.payload.data(), opt.will.payload.size(), opt.will.qos,
                                     opt.will.retained));
  }

  if (tls) {
    const auto& t = opt.tls;
    ::mqtt::ssl_options ssl;
    if (!t.ca_file.empty()) {
      std::string why;
      if (ReadCertificates(t.ca_file, &why)) {
        ssl.set_trust_store(t.ca_file);
      } else if (t.verify) {
        *err = "CA file: " + why;
        return nullptr;
      }
      // without verification an unusable CA file changes nothing
    }
    if (t.cert_file.empty() != t.key_file.empty()) {
      *err = "client certificate and key must be given together";
      return nullptr;
    }
    if (!t.cert_file.empty()) {
      if (!CheckKeyPair(t.cert_file, t.key_file, err)) return nullptr;
      ssl.set_key_store(t.cert_file);
      ssl.set_private_key(t.key_file);
    }
    ssl.set_enable_server_cert_auth(t.verify);
    ssl.set_verify(t.verify);  // host name against the certificate
    // No TLS error handler: Paho C++ 1.2 registers the address of the
    // connect_options copy that connect() takes by value, so the library
    // would call it on a dead object after the connect returned.
    co.set_ssl(std::move(ssl));
    impl->tls = true;
  }

  // OpenSSL (1.1 and later) initialises itself on first use, so Paho is told
  // not to do it when the first client is made: its explicit start-up loads
  // the configuration, every error string and algorithm table even when no
  // link uses TLS. A TLS link gets the same initialisation from its first
  // SSL context.
  static std::once_flag paho_init;
  std::call_once(paho_init, [] {
    MQTTAsync_init_options init = MQTTAsync_init_options_initializer;
    init.do_openssl_init = 0;
    MQTTAsync_global_init(&init);
  });

  try {
    ::mqtt::create_options cropts(MQTTVERSION_3_1_1);
    // the library's queue of outgoing messages (100 by default) holds every
    // message of the publishers' windows
    cropts.set_max_buffered_messages(kMaxInFlight);
    impl->cli = std::make_unique<::mqtt::async_client>(uri, opt.client_id, cropts, nullptr);
  } catch (const ::mqtt::exception& e) {
    *err = "cannot create the client: " + ErrorText(e);
    return nullptr;
  } catch (const std::exception& e) {
    *err = std::string("cannot create the client: ") + e.what();
    return nullptr;
  }

  Impl* raw = impl.get();
  raw->cli->set_connected_handler([raw](const std::string&) { raw->Push(Event{Event::Connected, {}, {}}); });
  raw->cli->set_connection_lost_handler([raw](const std::string& cause) {
    raw->Push(Event{Event::Lost, cause.empty() ? std::string("connection lost") : cause, {}});
  });
  raw->cli->set_message_callback([raw](::mqtt::const_message_ptr m) {
    if (!m) return;
    Event ev{Event::Msg, {}, {}};
    ev.msg.topic = m->get_topic();
    // The size is checked on the library's message: a payload over the limit
    // is never copied, and goes away with the library's message.
    const ::mqtt::binary_ref& ref = m->get_payload_ref();
    const size_t size = ref ? ref.size() : 0;
    bool handled = false;
    if (size > raw->PayloadLimit(ev.msg.topic, &handled)) {
      // a subscription handler refuses it by its size; the default handler
      // never sees it
      if (!handled) return raw->DropOversized(ev.msg.topic, size);
      ev.msg.dropped_size = size;
    } else if (size > 0) {
      // The library's message ends with this callback and nothing else
      // reads it (no consumer queue, no user callback object): a payload
      // buffer that only it holds is taken over rather than copied.
      if (ref.ptr().use_count() == 1) {
        ev.msg.payload = std::move(const_cast<std::string&>(*ref.ptr()));
      } else {
        ev.msg.payload = *ref.ptr();
      }
    }
    ev.msg.qos = m->get_qos();
    ev.msg.retained = m->is_retained();
    ev.msg.duplicate = m->is_duplicate();
    raw->Push(std::move(ev));
  });
  raw->worker = utils::Go(raw->name, [raw](std::stop_token st) { raw->Run(st); });
  raw->worker_id = raw->worker.get_id();
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  // handlers first: none may run against a half-destroyed client
  {
    std::lock_guard lk(impl_->qmu);
    impl_->closed = true;
    impl_->queue.clear();
    impl_->qcv.notify_all();
  }
  impl_->worker.request_stop();
  if (impl_->worker.joinable()) impl_->worker.join();
  // drops not told yet are told as the client goes: no more come once closed
  std::vector<std::string> held;
  {
    std::lock_guard lk(impl_->qmu);
    held = impl_->DueLines(DropLines::Clock::time_point::max());
  }
  Impl::WriteLines(held);
  try {
    if (impl_->cli->is_connected()) impl_->cli->disconnect(0)->wait_for(std::chrono::seconds(2));
  } catch (const std::exception&) {
    // going away anyway
  }
  try {
    impl_->cli->disable_callbacks();
  } catch (const std::exception&) {
  }
  impl_->cli.reset();
}

const Options& Client::options() const { return impl_->opt; }
size_t Client::DroppedMessages() const { return impl_->dropped.load(); }
size_t Client::PeakQueuedBytes() const {
  std::lock_guard lk(impl_->qmu);
  return impl_->peak_bytes;
}
std::thread::id Client::WorkerId() const { return impl_->worker_id; }

bool Client::IsConnected() const { return impl_->cli->is_connected(); }

Result Client::Connect() {
  auto& im = *impl_;
  const Millis wait = std::chrono::duration_cast<Millis>(im.opt.connect_timeout) + Millis(5000);
  const auto start = std::chrono::steady_clock::now();
  try {
    auto tok = im.cli->connect(im.conn_opts);
    if (!tok->wait_for(wait)) return Result::Timeout(WaitText("CONNACK", wait));
    return Result::Ack();
  } catch (const ::mqtt::exception& e) {
    std::string why = ErrorText(e);
    // the library's own connect time-out ran out: no answer, not a refusal
    if (e.get_return_code() == MQTTASYNC_FAILURE &&
        std::chrono::steady_clock::now() - start >= im.opt.connect_timeout - Millis(100))
      return Result::Timeout(MaskSecret(why, im.opt.password));
    if (im.tls && e.get_return_code() == MQTTASYNC_FAILURE)
      why += "; the TLS handshake fails on a wrong CA, host name or client certificate";
    return Result::Refuse(MaskSecret(why, im.opt.password));
  } catch (const std::exception& e) {
    return Result::Refuse(MaskSecret(e.what(), im.opt.password));
  }
}

Result Client::Disconnect(Millis wait) {
  try {
    auto tok = impl_->cli->disconnect(0);
    if (!tok->wait_for(wait)) return Result::Timeout(WaitText("disconnect", wait));
    return Result::Ack();
  } catch (const ::mqtt::exception& e) {
    return Result::Refuse(ErrorText(e));
  } catch (const std::exception& e) {
    return Result::Refuse(e.what());
  }
}

Result Client::Subscribe(const std::string& filter, int qos, Millis wait, MessageHandler handler, size_t max_payload) {
  auto& im = *impl_;
  if (qos < 0 || qos > 2) return Result::Refuse("bad QoS " + std::to_string(qos));
  const bool has_handler = static_cast<bool>(handler);
  if (has_handler) im.SetHandler(filter, std::move(handler), max_payload);
  Result r;
  try {
    auto tok = im.cli->subscribe(filter, qos);
    if (!tok->wait_for(wait)) return Result::Timeout(WaitText("SUBACK", wait));
    const ::mqtt::subscribe_response rsp = tok->get_subscribe_response();
    for (auto code : rsp.get_reason_codes()) {
      if (static_cast<int>(code) >= 0x80) {
        r = Result::Refuse("subscription refused by the broker (" + std::to_string(static_cast<int>(code)) + ")");
        break;
      }
    }
  } catch (const ::mqtt::exception& e) {
    r = e.get_return_code() == 0x80 ? Result::Refuse("subscription refused by the broker (128)")
                                    : Result::Refuse(ErrorText(e));
  } catch (const std::exception& e) {
    r = Result::Refuse(e.what());
  }
  if (!r.ok() && has_handler) im.DropHandler(filter);
  return r;
}

Result Client::Unsubscribe(const std::string& filter, Millis wait) {
  auto& im = *impl_;
  im.DropHandler(filter);
  try {
    auto tok = im.cli->unsubscribe(filter);
    if (!tok->wait_for(wait)) return Result::Timeout(WaitText("UNSUBACK", wait));
    return Result::Ack();
  } catch (const ::mqtt::exception& e) {
    return Result::Refuse(ErrorText(e));
  } catch (const std::exception& e) {
    return Result::Refuse(e.what());
  }
}

std::string TopicNameError(const std::string& topic) {
  if (topic.empty()) return "empty topic name";
  if (topic.size() > 65535) return "topic name longer than 65535 bytes";
  const auto* p = reinterpret_cast<const unsigned char*>(topic.data());
  for (size_t i = 0, n = topic.size(); i < n;) {
    if (p[i] == '+' || p[i] == '#') return "wildcard in topic name";
    if (p[i] == 0) return "NUL character in topic name";
    uint32_t cp;
    const size_t len = utils::DecodeUtf8(topic, i, cp);
    if (len == 0) return "topic name is not valid UTF-8";
    i += len;
  }
  return "";
}

struct Delivery::Impl {
  ::mqtt::delivery_token_ptr tok;
  Result early;  // the outcome when there is no token
  int qos = 0;
};

Delivery::Delivery(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Delivery::~Delivery() = default;

bool Delivery::Done() const { return !impl_->tok || impl_->tok->is_complete(); }

Result Delivery::Wait(Millis wait) {
  if (!impl_->tok) return impl_->early;
  try {
    if (!impl_->tok->wait_for(wait))
      return Result::Timeout(WaitText(impl_->qos == 0 ? "send" : "acknowledgement", wait));
    return Result::Ack();
  } catch (const ::mqtt::exception& e) {
    return Result::Refuse(ErrorText(e));
  } catch (const std::exception& e) {
    return Result::Refuse(e.what());
  }
}

std::unique_ptr<Delivery> Client::PublishAsync(const std::string& topic, const std::string& payload, int qos,
                                               bool retained) {
  return PublishAsync(topic, std::make_shared<const std::string>(payload), qos, retained);
}

std::unique_ptr<Delivery> Client::PublishAsync(const std::string& topic, std::shared_ptr<const std::string> payload,
                                               int qos, bool retained) {
  auto d = std::make_unique<Delivery::Impl>();
  d->qos = qos;
  if (qos < 0 || qos > 2) {
    d->early = Result::Refuse("bad QoS " + std::to_string(qos));
  } else if (std::string why = TopicNameError(topic); !why.empty()) {
    d->early = Result::Refuse(why);
  } else {
    try {
      if (!payload) payload = std::make_shared<const std::string>();
      d->tok = impl_->cli->publish(::mqtt::make_message(topic, ::mqtt::binary_ref(std::move(payload)), qos, retained));
    } catch (const ::mqtt::exception& e) {
      d->early = Result::Refuse(ErrorText(e));
    } catch (const std::exception& e) {
      d->early = Result::Refuse(e.what());
    }
  }
  return std::make_unique<Delivery>(std::move(d));
}

Result Client::Publish(const std::string& topic, const std::string& payload, int qos, bool retained, Millis wait) {
  return PublishAsync(topic, payload, qos, retained)->Wait(wait);
}

}  // namespace utils::mqtt
