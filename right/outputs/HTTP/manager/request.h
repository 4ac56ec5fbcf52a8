// One HTTP request over libcurl, built fresh for every upload: no connection
// is kept between requests. TLS peers are verified unless told otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace right::outputs::HTTP::manager {

struct Request {
  std::string url;
  std::string method;
  // Header lines in the order they are sent, names as given.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{0};  // the whole exchange; 0: none
  bool tls_verify = true;                // peer certificate and host name
  std::string ca_file;                   // PEM authorities; empty: the system store
};

struct Response {
  long status = 0;
  std::string body;  // at most kMaxAnswer bytes of the answer
};

// Answer bytes kept for the log; the rest is read and dropped.
inline constexpr size_t kMaxAnswer = 64 * 1024;

// Go's canonical header name: the first letter and every letter after a '-'
// upper-cased, the rest lower-cased. Names with other than token characters
// are returned unchanged.
std::string CanonicalHeaderKey(const std::string& name);

// Sends `req`; false with `err` when the request is refused (empty or
// malformed method, a header that would split the request), cannot be sent,
// or runs out of time. `cancel`, when given and set, aborts the exchange
// within about a second.
bool Send(const Request& req, Response& resp, std::string* err, const std::atomic<bool>* cancel = nullptr);

}  // namespace right::outputs::HTTP::manager
