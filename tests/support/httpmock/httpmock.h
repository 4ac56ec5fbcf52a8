// A scripted HTTP peer for tests (mock_server.js under node): plain HTTP/1.1,
// HTTP/2 over TLS and HTTP/1.1-only over TLS on free loopback ports, with a
// self-signed certificate for 127.0.0.1 and localhost made at start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/configdb.h"

namespace testsupport {

class MockHttpServer {
 public:
  // Starts the servers; throws std::runtime_error when they cannot start.
  MockHttpServer();
  ~MockHttpServer();
  MockHttpServer(const MockHttpServer&) = delete;
  MockHttpServer& operator=(const MockHttpServer&) = delete;

  // Base URLs ending in "/".
  std::string H1Url() const;     // http://127.0.0.1:p/
  std::string H2Url() const;     // https://127.0.0.1:p/ (HTTP/2 only)
  std::string H1TlsUrl() const;  // https://127.0.0.1:p/ (HTTP/1.1 only)
  // The self-signed certificate (PEM), usable as a CA file.
  std::string CertFile() const { return dir_ / "cert.pem"; }

  // Replaces the scripted answers ({"/path": [response, ...], ...}) and
  // restarts every list from its first answer.
  void Script(const nlohmann::json& routes);
  // Every request seen so far.
  nlohmann::json Requests();
  void Reset();
  // Waits until `pred` holds for the requests seen; returns them either way.
  nlohmann::json WaitRequests(const std::function<bool(const nlohmann::json&)>& pred,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Requests seen whose path is `path`.
  static nlohmann::json OnPath(const nlohmann::json& requests, const std::string& path);

 private:
  void Shutdown();
  nlohmann::json Control(const std::string& method, const std::string& path, const std::string& body);

  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int h1_ = 0, h2_ = 0, h1tls_ = 0;
};

}  // namespace testsupport
