// One HTTP request on libcurl, for the inputs and uploaders that poll or post
// to web services.
//
//   utils::httpclient::Request req;
//   req.method = "POST";
//   req.url = "https://host/api";
//   req.headers = {{"Content-Type", "application/json"}};
//   req.body = body;
//   req.protocol = utils::httpclient::Protocol::Http2TLS;
//   utils::httpclient::Response resp;
//   if (auto err = utils::httpclient::Do(req, resp, stop)) ... else use(resp.status, resp.body);
//
// Every request has a time limit and can be cut short through a stop token.
// TLS peers are verified (system store, or `caFile`) unless `tlsVerify` is off.
// No connection is kept between requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace utils::httpclient {

enum class Protocol {
  // HTTP/1.1, over TLS for an https URL.
  Http11,
  // HTTP/2 over TLS only: a URL that is not https, or a server that does not
  // negotiate HTTP/2, fails the request.
  Http2TLS,
  // HTTP/1.1, or HTTP/2 when a TLS server offers it.
  Any,
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; a name may appear more than once.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent whenever it is not empty; a POST sends it even when empty.
  std::string body;
  Protocol protocol = Protocol::Http11;
  // The whole exchange, connection and body included. Zero is taken as the
  // default of one second: no request waits for ever.
  std::chrono::milliseconds timeout{1000};
  // The connection alone (zero: only `timeout` bounds it).
  std::chrono::milliseconds connectTimeout{0};
  // HTTP Basic authentication, sent when `username` is not empty.
  std::string username;
  std::string password;
  bool tlsVerify = true;
  // PEM file of trusted authorities; empty: the system store.
  std::string caFile;
  // Larger answers fail the request, unless `truncateBody` is set: then the
  // answer is read to its end and only its first `maxBody` bytes are kept.
  std::size_t maxBody = 64u << 20;
  bool truncateBody = false;
  // Redirects (at most 10) are followed; when off, a 3xx answer is returned.
  bool followRedirects = true;
};

struct Response {
  long status = 0;
  std::string body;
  // 11 for HTTP/1.1, 20 for HTTP/2 (0 when unknown).
  int httpVersion = 0;
};

// An error text, or nullopt when an answer (of any status) came back. A
// transfer that fails gives libcurl's detailed message.
using utils::Error;

Error Do(const Request& req, Response& resp, std::stop_token stop = {});

// One mail over SMTP: port 465 speaks TLS from the first byte; any other
// port upgrades with STARTTLS when the server offers it, and requires it when
// a password is given (a password never goes over a plain connection).
struct Mail {
  std::string host;
  int port = 25;
  std::string user;
  std::string password;  // empty: no authentication
  std::string from;
  std::vector<std::string> to;
  std::string message;  // RFC 5322 text, CRLF line ends
  bool tlsVerify = true;
  std::string caFile;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds timeout{60000};
};

Error SendMail(const Mail& mail, std::stop_token stop = {});

// Answers read as JSON are parsed only up to this length: the parse takes
// some 20 to 30 times the text in memory.
inline constexpr std::size_t kMaxJSONAnswer = 4u << 20;

// Checked before an answer is parsed as JSON: the error for one longer than
// kMaxJSONAnswer ("answer of N bytes is larger than 4194304 bytes, not parsed
// as JSON"), nullopt for any other.
Error CheckJSONAnswer(std::string_view body);

// Answer bytes shown in one log line.
inline constexpr std::size_t kMaxLoggedBody = 2u << 10;

// An answer as a log line shows it: whole up to kMaxLoggedBody bytes, else
// its first kMaxLoggedBody bytes (cut on a UTF-8 character boundary), "..."
// and its whole length: "<first bytes>... (5242880 bytes)".
std::string BodyForLog(std::string_view body);

// The URL as it may be logged: user information and the query masked.
std::string MaskURL(std::string_view url);

// A header name in canonical form ("content-type" -> "Content-Type"); a name
// with characters outside the HTTP token set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True for a valid HTTP token (method or header name).
bool IsToken(std::string_view s);

}  // namespace utils::httpclient
