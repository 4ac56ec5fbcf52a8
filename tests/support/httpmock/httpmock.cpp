/*
 * Starts mock_server.js under node as a child process with a new self-signed certificate, then
 * reads the single JSON line the child prints on stdout to learn its h1, h2 and h1tls ports. After
 * that the child is driven only over plain HTTP on the h1 port: Script, Requests and Reset all go
 * through Control, and WaitRequests polls Requests. The write end of the child's stdin pipe stays
 * open for the object's life. Shutdown closes it, sends SIGTERM and reaps the child; both the
 * destructor and a failed constructor call it.
 */
#include "tests/support/httpmock/httpmock.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "utils/httpclient/httpclient.h"

extern char** environ;

namespace testsupport {

namespace {

// GW_SOURCE_DIR must be defined at build time; the script is taken from the source tree.
std::string ScriptPath() { return std::string(GW_SOURCE_DIR) + "/tests/support/httpmock/mock_server.js"; }

void MakeCertificate(const std::string& dir) {
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost "
      "-keyout '" +
      dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
  // Any nonzero shell status throws before a process is spawned, including when openssl is not
  // installed.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
}

}  // namespace

MockHttpServer::MockHttpServer() {
  MakeCertificate(dir_.path());
  // `in` feeds the child's stdin and `out` carries its stdout back to this process.
  int in[2], out[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe");
  // The first pipe is closed so that a failing second pipe leaves no open descriptors behind.
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child drops the parent's ends of both pipes, so only this process holds the write end of
  // its stdin.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const std::string script = ScriptPath(), cert = dir_ / "cert.pem", key = dir_ / "key.pem";
  const char* argv[] = {"node", script.c_str(), cert.c_str(), key.c_str(), nullptr};
  int rc = posix_spawnp(&pid_, "node", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Once the parent closes the child's ends, read on out[0] returns 0 when the child exits instead
  // of waiting forever.
  close(in[0]);
  close(out[1]);
  // The write end is kept until Shutdown closes it, so the child's stdin reaches EOF only then.
  stdin_fd_ = in[1];
  if (rc != 0) {
    close(out[0]);
    // Resetting pid_ keeps Shutdown from signalling or waiting on a process that was never
    // spawned.
    pid_ = -1;
    throw std::runtime_error("cannot start node");
  }
  // The first line names the ports.
  std::string line;
  // One 30-second budget covers the whole first line, and each poll waits only for the time left.
  // A deadline that has passed, a poll timeout or a poll error ends the loop with whatever has
  // arrived, and the parse below then fails.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    // n == 0 means the child closed its stdout, for example because it exited; a negative n is a
    // read error.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  // Nothing reads the child's stdout after the first line.
  close(out[0]);
  try {
    // Text after the first newline is dropped. Without a newline, find returns npos and the whole
    // buffer is parsed, which throws on a partial line.
    auto j = nlohmann::json::parse(line.substr(0, line.find('\n')));
    h1_ = j.at("h1").get<int>();
    h2_ = j.at("h2").get<int>();
    h1tls_ = j.at("h1tls").get<int>();
  } catch (const std::exception&) {
    // A throwing constructor never runs the destructor, so the child is stopped here before
    // rethrowing.
    Shutdown();
    throw std::runtime_error("the mock HTTP server did not start: " + line);
  }
}

MockHttpServer::~MockHttpServer() { Shutdown(); }

// Can be called more than once, because each descriptor and the pid are reset after use.
void MockHttpServer::Shutdown() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // The blocking waitpid reaps the child, so no zombie is left once the object is gone.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

std::string MockHttpServer::H1Url() const { return "http://127.0.0.1:" + std::to_string(h1_) + "/"; }
std::string MockHttpServer::H2Url() const { return "https://127.0.0.1:" + std::to_string(h2_) + "/"; }
std::string MockHttpServer::H1TlsUrl() const { return "https://127.0.0.1:" + std::to_string(h1tls_) + "/"; }

// Requests go to the plain HTTP/1.1 port. `path` has no leading slash because H1Url already ends
// in "/". A transport error or any status other than 200 throws, and a reply body that is not JSON
// throws from parse.
nlohmann::json MockHttpServer::Control(const std::string& method, const std::string& path, const std::string& body) {
  utils::httpclient::Request req;
  req.method = method;
  req.url = H1Url() + path;
  req.body = body;
  req.timeout = std::chrono::seconds(30);
  utils::httpclient::Response resp;
  if (auto err = utils::httpclient::Do(req, resp)) throw std::runtime_error("mock control: " + *err);
  if (resp.status != 200) throw std::runtime_error("mock control: status " + std::to_string(resp.status));
  return nlohmann::json::parse(resp.body);
}

void MockHttpServer::Script(const nlohmann::json& routes) {
  // The routes are wrapped as {"routes": routes}; the server's reply is discarded.
  Control("POST", "_mock/script", nlohmann::json{{"routes", routes}}.dump());
}

nlohmann::json MockHttpServer::Requests() { return Control("GET", "_mock/requests", ""); }

void MockHttpServer::Reset() { Control("POST", "_mock/reset", ""); }

// A fresh snapshot is fetched every 20 ms.
nlohmann::json MockHttpServer::WaitRequests(const std::function<bool(const nlohmann::json&)>& pred,
                                            std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto r = Requests();
    // The deadline is checked after each fetch, so at least one fetch happens even with a zero
    // timeout. On timeout the last snapshot is returned, so the caller must test `pred` again.
    if (pred(r) || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

nlohmann::json MockHttpServer::OnPath(const nlohmann::json& requests, const std::string& path) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : requests) {
    // Entries without "path" are treated as "" and match only an empty `path`.
    if (r.value("path", "") == path) out.push_back(r);
  }
  return out;
}

}  // namespace testsupport
