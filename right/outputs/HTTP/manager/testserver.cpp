/*
 * Test helpers around an external Python HTTP server. RecordingServer starts the server in a
 * private folder, optionally with a freshly made self-signed certificate, learns its port from a
 * file the server writes, and reads back each recorded request from a JSON-lines log. HeaderOf
 * looks up a header in one recorded request. LogCapture is a stream buffer that collects logger
 * output under a mutex, so tests can read it or wait for it while uploads run on other threads.
 */
#include "right/outputs/HTTP/manager/testserver.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "utils/strings.h"

namespace right::outputs::HTTP::testing {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

RecordingServer::RecordingServer(bool tls) : tls_(tls) {
  std::vector<std::string> argv = {"/usr/bin/python3",     GW_HTTP_TESTSERVER, "--portfile", dir_ / "port", "--log",
                                   dir_ / "requests.jsonl"};
  if (tls) {
    std::string out;
    int rc = testsupport::RunCommand(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", dir_ / "key.pem", "-out", dir_ / "cert.pem"},
        &out);
    if (rc != 0) throw std::runtime_error("openssl: " + out);
    argv.insert(argv.end(), {"--cert", dir_ / "cert.pem", "--key", dir_ / "key.pem"});
  }
  std::string err;
  if (!proc_.Start(argv, dir_ / "server.log", &err)) throw std::runtime_error("http server: " + err);
  // The port file is polled every 20 ms for up to 30 s, with an early stop if the process exits.
  // The throw includes the server log, so a failed start explains itself.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string p = ReadFile(dir_ / "port");
    if (!p.empty()) {
      port_ = std::stoi(p);
      return;
    }
    if (!proc_.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("http server did not start: " + ReadFile(dir_ / "server.log"));
}

std::string RecordingServer::HostPort(const std::string& path) const {
  return "127.0.0.1:" + std::to_string(port_) + path;
}

std::string RecordingServer::URL(const std::string& path) const {
  return std::string(tls_ ? "https://" : "http://") + HostPort(path);
}

std::vector<nlohmann::json> RecordingServer::Requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(ReadFile(dir_ / "requests.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    // a line being written is complete only with its line feed
    if (in.eof()) break;
    out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// Re-reads the whole log every 20 ms. Counts are totals for this server, so callers pass the total
// they expect.
bool RecordingServer::WaitRequests(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Requests().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Names are compared case-insensitively. The last match gives the value, and count receives the
// number of matches: 0 when the header is absent.
std::string HeaderOf(const nlohmann::json& request, const std::string& name, int* count) {
  std::string value;
  int n = 0;
  for (const auto& h : request.at("headers")) {
    if (utils::Lower(h[0].get<std::string>()) == utils::Lower(name)) {
      value = h[1].get<std::string>();
      ++n;
    }
  }
  if (count) *count = n;
  return value;
}

LogCapture::Buf::int_type LogCapture::Buf::overflow(int_type c) {
  // eof carries no character; not_eof reports success without writing.
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::streamsize LogCapture::Buf::xsputn(const char* s, std::streamsize n) {
  {
    std::lock_guard lk(mu);
    text.append(s, static_cast<size_t>(n));
  }
  // Waiters are notified after the lock is released, so they do not wake only to block on mu.
  cv.notify_all();
  return n;
}

std::string LogCapture::Text() const {
  std::lock_guard lk(buf_.mu);
  return buf_.text;
}

bool LogCapture::WaitFor(const std::string& part, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(buf_.mu);
  // The predicate is rechecked after every write; false means part never appeared within the
  // timeout.
  return buf_.cv.wait_for(lk, timeout, [&] { return buf_.text.find(part) != std::string::npos; });
}

}  // namespace right::outputs::HTTP::testing
