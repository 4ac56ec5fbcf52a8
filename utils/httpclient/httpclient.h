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
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils::httpclient {

enum class Protocol {
  // HTTP/1.1, over TLS for an https URL.
  Http11,
  // HTTP/2 over TLS only: a URL that is not https, or a server that does not
  // negotiate HTTP/2, fails the request.
  Http2TLS,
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
  bool tlsVerify = true;
  // PEM file of trusted authorities; empty: the system store.
  std::string caFile;
  // Larger answers fail the request.
  std::size_t maxBody = 64u << 20;
};

struct Response {
  long status = 0;
  std::string body;
  // 11 for HTTP/1.1, 20 for HTTP/2 (0 when unknown).
  int httpVersion = 0;
};

// An error text, or nullopt when an answer (of any status) came back.
using Error = std::optional<std::string>;

Error Do(const Request& req, Response& resp, std::stop_token stop = {});

// The URL as it may be logged: user information and the query masked.
std::string MaskURL(std::string_view url);

// A header name in canonical form ("content-type" -> "Content-Type"); a name
// with characters outside the HTTP token set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True for a valid HTTP token (method or header name).
bool IsToken(std::string_view s);

}  // namespace utils::httpclient
