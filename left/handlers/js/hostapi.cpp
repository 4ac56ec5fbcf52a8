/*
 * Provides the host functions a JavaScript handler's script can call: reading tag values from the
 * cache, publishing tag writes onto the event bus, a key/value store, and request/reply exchanges
 * over a serial port, TCP or UDP. InstallHostFunctions binds each one by name into an interpreter
 * and wraps it so that any call made after the stop token fires aborts the run. A wrong-typed
 * argument usually makes a function return an empty Value, while a malformed payload throws
 * AbortRun. Network and serial replies come back as lowercase hex text of the received bytes.
 */
#include "left/handlers/js/hostapi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "eventbus/eventbus.h"
#include "left/handlers/js/log.h"
#include "leftcache/leftcache.h"
#include "utils/compare.h"
#include "utils/every.h"
#include "utils/platform.h"
#include "utils/serial/serial.h"

namespace left::handlers::js {

using utils::jsengine::AbortRun;
using utils::jsengine::Args;
using utils::jsengine::Value;

namespace {

// One recv reads at most this many bytes, so a longer TCP or UDP reply is cut to its first 512
// bytes.
constexpr size_t kNetBuffer = 512;
// Size of each serial read; with expected 0 only one such chunk is read.
constexpr size_t kSerialBuffer = 1024;
// Bounds the wait for a TCP connect and each wait for the socket to take more bytes.
constexpr int kConnectTimeoutMs = 3000;

// Each check returns false past the end of the list, so callers can test optional positions
// without a size check.
bool Str(const Args& a, size_t i) { return i < a.size() && a[i].IsPrimitiveString(); }
bool Num(const Args& a, size_t i) { return i < a.size() && a[i].IsPrimitiveNumber(); }
bool Bool(const Args& a, size_t i) { return i < a.size() && a[i].IsPrimitiveBool(); }
// S and D do no checking of their own; call them only after Str or Num confirmed position i.
const std::string& S(const Args& a, size_t i) { return a[i].json().get_ref<const std::string&>(); }
double D(const Args& a, size_t i) { return a[i].json().get<double>(); }
// A number argument's integer part (toward zero); 0 when not finite.
int64_t I(const Args& a, size_t i) {
  double d = std::trunc(D(a, i));
  // 9.2e18 stays under the int64 maximum (about 9.22e18), so the cast cannot overflow: 3.7 gives
  // 3, -3.7 gives -3, 1e19 gives 0.
  if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
  return static_cast<int64_t>(d);
}

Value Number(double d) {
  // Whole numbers within int64 become integer Values, so 5.0 is handed back as 5; anything else
  // stays a double.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return Value(static_cast<int64_t>(d));
  return Value(d);
}

// Each byte becomes two lowercase hex digits, high nibble first: bytes 0x0A, 0xFF give "0aff".
std::string Hex(const char* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>(p[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The payload's bytes: a non-empty array of integers, each giving its low
// 8 bits. Anything else ends the run.
std::string Payload(const Args& a, size_t i, const char* fn) {
  const nlohmann::json* j = i < a.size() ? &a[i].json() : nullptr;
  bool ok = j && j->is_array() && !j->empty();
  std::string out;
  if (ok) {
    for (const auto& el : *j) {
      if (!el.is_number_integer()) {
        ok = false;
        break;
      }
      // Only the low 8 bits are kept: 256 becomes 0 and -1 becomes 255.
      out += static_cast<char>(static_cast<uint8_t>(el.get<int64_t>()));
    }
  }
  if (!ok) throw AbortRun(std::string(fn) + ": the payload is not a non-empty array of integers");
  return out;
}

// A read from the cache: the record, when the tag has one.
bool Cached(const std::string& id, model::GoRecord& r) { return leftcache::cache::GetCacheTag(id, r); }

// The number a Good record holds.
bool GoodNumber(const Args& a, double& v) {
  if (!Str(a, 0)) return false;
  model::GoRecord r;
  // A tag missing from the cache, a non-Good quality or a value that does not parse as a number
  // all yield false.
  if (!Cached(S(a, 0), r) || r.Status != model::QUALITY_GOOD) return false;
  return utils::ParseFloat(r.Val, v);
}

void Publish(const std::string& id, std::string val) {
  // Nothing is written here; the value goes out as a one-item write list on the event bus.
  eventbus::PublishWrite(model::WriteItemList{{id, std::move(val)}});
}

std::string SysErr(int e) { return std::strerror(e); }

// One socket that closes itself.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string AddrText(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n)) != 0)
    return "?";
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Waits for `events` on `fd` until `timeoutMs` (0: no wait); 1 ready, 0
// timed out, -1 failed (errno set).
int Wait(int fd, short events, int64_t timeoutMs) {
  // The deadline is fixed once, so a retry after EINTR polls only for the time left instead of
  // restarting the full time-out; a negative time-out counts as 0.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Resolves host:port as an IPv4 address.
bool Resolve(const std::string& host, int64_t port, int type, sockaddr_in& out, std::string& err) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = type;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  // The port range is checked before the lookup, so an out-of-range number never reaches
  // getaddrinfo.
  if (port < 0 || port > 65535) {
    err = "invalid port " + service;
    return false;
  }
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0 || !res) {
    err = "lookup " + host + ": " + (rc == EAI_SYSTEM ? SysErr(errno) : std::string(gai_strerror(rc)));
    return false;
  }
  // Only the first result is used; with AF_INET in the hints it is a sockaddr_in, so copying
  // sizeof out bytes fits.
  std::memcpy(&out, res->ai_addr, sizeof out);
  ::freeaddrinfo(res);
  return true;
}

// The one read of a request: at most 512 bytes within the time-out.
std::pair<std::string, utils::Error> ReadOnce(int fd, int64_t timeoutMs, const char* proto) {
  auto failed = [&](const std::string& why) -> std::pair<std::string, utils::Error> {
    return {"", "Read failed:read " + std::string(proto) + " " + AddrText(fd, false) + "->" + AddrText(fd, true) +
                    ": " + why};
  };
  // A non-positive time-out fails at once with the time-out text, without touching the socket.
  if (timeoutMs <= 0) return failed("i/o timeout");  // the deadline has passed already
  int r = Wait(fd, POLLIN, timeoutMs);
  if (r < 0) return failed(SysErr(errno));
  if (r == 0) return failed("i/o timeout");
  char buf[kNetBuffer];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failed(SysErr(errno));
  // For TCP a zero-byte read means the peer closed; for UDP it is an empty datagram and gives an
  // empty reply with no error.
  if (n == 0 && std::string(proto) == "tcp") return {"", "Read failed:EOF"};
  return {Hex(buf, static_cast<size_t>(n)), std::nullopt};
}

}  // namespace

const logger::Logger& Log() {
  // The logger is created once and never freed, so it stays usable during static destruction.
  static const logger::Logger* log = new logger::Logger("JavaScript");
  return *log;
}

// Renders the integer part without an exponent: 12.9 gives "12", 1e20 gives
// "100000000000000000000", and -0.5 gives "0" because the zero check avoids "-0". Non-finite
// values give no text, so the write is skipped.
std::optional<std::string> IntText(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double t = std::trunc(v);
  if (t == 0) return "0";
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.0f", t);
  return std::string(buf, static_cast<size_t>(n));
}

// to_chars in fixed format gives the shortest text that reads back to the same double, never in
// exponent form: 0.1 gives "0.1", 2.0 gives "2".
std::optional<std::string> FloatText(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::pair<std::string, utils::Error> sendTCPMsg(const std::string& host, int64_t port, int64_t timeoutMs,
                                                const std::string& bytes) {
  const std::string addr = host + ":" + std::to_string(port);
  auto connectErr = [&](const std::string& why) -> std::pair<std::string, utils::Error> {
    return {"", "Client connect error ! dial tcp " + addr + ": " + why};
  };
  sockaddr_in sa{};
  std::string err;
  if (!Resolve(host, port, SOCK_STREAM, sa, err)) return connectErr(err);
  Fd s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return connectErr("socket: " + SysErr(errno));
  // The socket is non-blocking, so connect normally returns EINPROGRESS; completion is awaited
  // with POLLOUT for up to 3 seconds, then SO_ERROR tells whether it succeeded.
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return connectErr("connect: " + SysErr(errno));
    int r = Wait(s.fd, POLLOUT, kConnectTimeoutMs);
    if (r == 0) return connectErr("i/o timeout");
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (r < 0) soerr = errno;
    else ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return connectErr("connect: " + SysErr(soerr));
  }
  if (!bytes.empty()) {
    size_t done = 0;  // a failed write is not reported: the read then fails
    while (done < bytes.size()) {
      if (Wait(s.fd, POLLOUT, kConnectTimeoutMs) <= 0) break;
      // send may take only part of the buffer, so the loop sends the rest; MSG_NOSIGNAL keeps a
      // closed peer from raising SIGPIPE.
      ssize_t n = ::send(s.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  // The caller's time-out covers only the reply read, not the connect or the send.
  return ReadOnce(s.fd, timeoutMs, "tcp");
}

std::pair<std::string, utils::Error> sendUDPMsg(const std::string& host, int64_t port, int64_t timeoutMs,
                                                const std::string& bytes) {
  const std::string addr = host + ":" + std::to_string(port);
  sockaddr_in sa{};
  std::string err;
  if (!Resolve(host, port, SOCK_DGRAM, sa, err)) return {"", "Client connect error ! dial udp " + addr + ": " + err};
  Fd s;
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // On a datagram socket connect sends nothing; it fixes the peer, so send needs no address and
  // recv accepts only that peer.
  if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return {"", "Client connect error ! dial udp " + addr + ": " + SysErr(errno)};
  if (!bytes.empty()) {
    ssize_t n;
    do {
      n = ::send(s.fd, bytes.data(), bytes.size(), 0);
    } while (n < 0 && errno == EINTR);
  }
  return ReadOnce(s.fd, timeoutMs, "udp");
}

std::pair<std::string, utils::Error> sendMsg(const std::string& name, int64_t baud, int64_t dataBits,
                                             int64_t stopBits, int64_t parity, int64_t timeoutMs, int64_t expected,
                                             const std::string& bytes, std::stop_token stop) {
  // An empty device path from GetCom is reported as "<name> is error".
  const std::string device = utils::GetCom(name);
  if (device.empty()) return {"", name + " is error"};
  utils::serial::Config cfg;
  cfg.baud = static_cast<int>(std::clamp<int64_t>(baud, INT32_MIN, INT32_MAX));
  cfg.dataBits = static_cast<uint8_t>(dataBits);
  // Stop bits are coded 2 for two and 15 for one and a half; any other number means one. Parity
  // below: 1 odd, 2 even, 3 mark, 4 space, anything else none.
  cfg.stopBits = stopBits == 2    ? utils::serial::StopBits::Two
                 : stopBits == 15 ? utils::serial::StopBits::OneAndHalf
                                  : utils::serial::StopBits::One;
  cfg.parity = parity == 1   ? utils::serial::Parity::Odd
               : parity == 2 ? utils::serial::Parity::Even
               : parity == 3 ? utils::serial::Parity::Mark
               : parity == 4 ? utils::serial::Parity::Space
                             : utils::serial::Parity::None;
  cfg.timeout = std::chrono::milliseconds(std::clamp<int64_t>(timeoutMs, INT32_MIN, INT32_MAX));
  std::string err;
  auto port = utils::serial::Port::Open(device, cfg, &err);
  if (!port) return {"", err};
  if (!port->Write(bytes, &err)) return {"", err};
  char buf[kSerialBuffer];
  // With expected 0 the reply length is unknown. The code waits one full port time-out, cut short
  // by stop, then takes what a single read returns, up to 1024 bytes. A failed read gives an empty
  // reply, not an error.
  if (expected == 0) {
    utils::SleepFor(stop, port->Timeout());
    long n = port->Read(buf, sizeof buf, &err);
    return {n > 0 ? Hex(buf, static_cast<size_t>(n)) : "", std::nullopt};
  }
  std::string reply;
  int64_t count = 0;
  // Reads repeat until at least expected bytes have arrived; an empty or failed read ends with an
  // error and drops the partial reply. For example, expected 5 with chunks of 3 and 4 returns all
  // 7 bytes as 14 hex digits.
  for (;;) {
    long n = port->Read(buf, sizeof buf, &err);
    if (n <= 0) return {"", "can not receive from " + name};
    reply += Hex(buf, static_cast<size_t>(n));
    count += n;
    if (count >= expected) return {reply, std::nullopt};
  }
}

// Lists the same names as the table InstallHostFunctions binds.
const std::vector<std::string>& HostFunctionNames() {
  static const std::vector<std::string> names = {
      "Sleep",      "ReadStatus", "ReadBit",    "ReadInt",     "ReadFloat",     "ReadString",
      "WriteBit",   "WriteInt",   "WriteFloat", "WriteString", "WriteStore",    "ReadStore",
      "DeleteStore", "SendMsgToPort", "SendMsgToTCP", "SendMsgToUDP"};
  return names;
}

bool InstallHostFunctions(utils::jsengine::Interpreter& js, const HostEnv& env, std::string* err) {
  // The lambdas capture their own copies of env.store and env.stop rather than a reference to env.
  auto store = env.store;
  auto stop = env.stop;
  using Fn = utils::jsengine::HostFunction;
  const std::pair<const char*, Fn> fns[] = {
      {"Sleep",
       [stop](const Args& a) -> Value {
         // A non-number or non-positive argument returns at once; the pause is capped near 9.2e15
         // ms.
         if (Num(a, 0)) {
           double d = std::trunc(D(a, 0));
           if (std::isfinite(d) && d > 0)
             utils::SleepFor(stop, std::chrono::milliseconds(static_cast<int64_t>(std::min(d, 9.2e15))));
         }
         return Value();
       }},
      {"ReadStatus",
       [](const Args& a) -> Value {
         model::GoRecord r;
         if (!Str(a, 0) || !Cached(S(a, 0), r)) return Value();
         // A tag missing from the cache gives an empty Value, not false; true means Good quality
         // only.
         return Value(r.Status == model::QUALITY_GOOD);
       }},
      {"ReadBit",
       [](const Args& a) -> Value {
         double v;
         if (!GoodNumber(a, v)) return Value();
         // Any nonzero integer part counts as true: 0.5 gives false, -2 gives true.
         return Value(std::trunc(v) != 0);
       }},
      {"ReadInt",
       [](const Args& a) -> Value {
         double v;
         if (!GoodNumber(a, v)) return Value();
         return Number(std::trunc(v));
       }},
      {"ReadFloat",
       [](const Args& a) -> Value {
         double v;
         if (!GoodNumber(a, v)) return Value();
         char buf[400];
         // The value is rounded to six decimals: 1.23456789 becomes 1.234568, and 3.0000001
         // becomes the integer 3 through Number.
         std::snprintf(buf, sizeof buf, "%.6f", v);
         return Number(std::strtod(buf, nullptr));
       }},
      {"ReadString",
       [](const Args& a) -> Value {
         model::GoRecord r;
         if (!Str(a, 0) || !Cached(S(a, 0), r) || r.Status != model::QUALITY_GOOD) return Value();
         return Value(r.Val);
       }},
      {"WriteBit",
       [](const Args& a) -> Value {
         // A number in place of the bool writes nothing.
         if (Str(a, 0) && Bool(a, 1)) Publish(S(a, 0), a[1].json().get<bool>() ? "1" : "0");
         return Value();
       }},
      {"WriteInt",
       [](const Args& a) -> Value {
         if (Str(a, 0) && Num(a, 1))
           if (auto t = IntText(D(a, 1))) Publish(S(a, 0), *t);
         return Value();
       }},
      {"WriteFloat",
       [](const Args& a) -> Value {
         if (Str(a, 0) && Num(a, 1))
           if (auto t = FloatText(D(a, 1))) Publish(S(a, 0), *t);
         return Value();
       }},
      {"WriteString",
       [](const Args& a) -> Value {
         if (Str(a, 0) && Str(a, 1)) Publish(S(a, 0), S(a, 1));
         return Value();
       }},
      {"WriteStore",
       [store](const Args& a) -> Value {
         if (!Str(a, 0) || !Str(a, 1)) return Value(false);
         // A failed set is logged and the script gets false.
         auto e = store->cacheSet(S(a, 0), S(a, 1));
         if (e) Log().Error(*e);
         return Value(!e);
       }},
      {"ReadStore",
       [store](const Args& a) -> Value {
         if (!Str(a, 0)) return Value();
         auto v = store->cacheGet(S(a, 0));
         return v ? Value(*v) : Value();
       }},
      {"DeleteStore",
       [store](const Args& a) -> Value {
         if (Str(a, 0)) store->cacheDelete(S(a, 0));
         return Value();
       }},
      {"SendMsgToPort",
       [stop](const Args& a) -> Value {
         // Argument order is name, baud, data bits, stop bits, parity, time-out, payload, expected
         // count. Any non-number among these number positions, or a non-string name, sends
         // nothing; a bad payload at 6 aborts the script.
         for (size_t i : {1, 2, 3, 4, 5, 7})
           if (!Num(a, i)) return Value();
         if (!Str(a, 0)) return Value();
         std::string bytes = Payload(a, 6, "SendMsgToPort");
         auto [reply, e] = sendMsg(S(a, 0), I(a, 1), I(a, 2), I(a, 3), I(a, 4), I(a, 5), I(a, 7), bytes, stop);
         // Exchange errors go to the log only; the script just sees an empty Value.
         if (e) {
           Log().Error(*e);
           return Value();
         }
         return Value(reply);
       }},
      {"SendMsgToTCP",
       [](const Args& a) -> Value {
         if (!Str(a, 0) || !Num(a, 1) || !Num(a, 2)) return Value();
         std::string bytes = Payload(a, 3, "SendMsgToTCP");
         // The arguments are host, port and time-out in milliseconds, then the payload.
         auto [reply, e] = sendTCPMsg(S(a, 0), I(a, 1), I(a, 2), bytes);
         if (e) {
           Log().Error(*e);
           return Value();
         }
         return Value(reply);
       }},
      {"SendMsgToUDP",
       [](const Args& a) -> Value {
         if (!Str(a, 0) || !Num(a, 1) || !Num(a, 2)) return Value();
         std::string bytes = Payload(a, 3, "SendMsgToUDP");
         auto [reply, e] = sendUDPMsg(S(a, 0), I(a, 1), I(a, 2), bytes);
         if (e) {
           Log().Error(*e);
           return Value();
         }
         return Value(reply);
       }},
  };
  for (const auto& [name, fn] : fns) {
    // Once the handler stops, every host call ends the run: a script that
    // loops on Sleep would otherwise spin on pauses that no longer wait.
    auto guarded = [stop, fn = fn](const Args& a) -> Value {
      if (stop.stop_requested()) throw AbortRun(kStoppedText);
      return fn(a);
    };
    // Installation stops at the first name the interpreter refuses; the names bound before it stay
    // bound.
    if (!js.SetFunction(name, guarded, err)) return false;
  }
  return true;
}

}  // namespace left::handlers::js
