// Test helpers of the uploader tests: a recording HTTP(S) server on a free
// loopback port, and a log destination the tests can wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "tests/support/configdb.h"
#include "tests/support/process.h"

namespace right::outputs::HTTP::testing {

class RecordingServer {
 public:
  // Starts the server (HTTPS with a fresh self-signed certificate for
  // 127.0.0.1 when `tls`); throws when it does not come up.
  explicit RecordingServer(bool tls = false);
  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https for a TLS server).
  std::string URL(const std::string& path = "/") const;
  // "127.0.0.1:<port><path>".
  std::string HostPort(const std::string& path = "/") const;
  // The certificate of a TLS server (also its own authority).
  std::string CertFile() const { return dir_ / "cert.pem"; }
  // The requests received so far: {"method","path","headers":[[n,v]...],"body"}.
  std::vector<nlohmann::json> Requests() const;
  // Waits until at least `n` requests arrived.
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  testsupport::TempDir dir_;
  testsupport::Process proc_;
  bool tls_ = false;
  int port_ = 0;
};

// The value of header `name` (letter case ignored) in a recorded request,
// and how often it was sent.
std::string HeaderOf(const nlohmann::json& request, const std::string& name, int* count = nullptr);

// An ostream collecting log lines from any thread.
class LogCapture : public std::ostream {
 public:
  LogCapture() : std::ostream(&buf_) {}
  std::string Text() const;
  bool Contains(const std::string& part) const { return Text().find(part) != std::string::npos; }
  bool WaitFor(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Buf : std::streambuf {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::string text;
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
  };
  Buf buf_;
};

}  // namespace right::outputs::HTTP::testing
