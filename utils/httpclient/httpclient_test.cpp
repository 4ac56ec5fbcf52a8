/*
 * Exercises utils::httpclient against testsupport::MockHttpServer, which serves scripted answers
 * on plain HTTP/1.1, TLS HTTP/1.1 and HTTP/2 endpoints and records each request it receives as
 * JSON (method, url, headers, body, server). Each test scripts answers by path ("*" for any path),
 * sends requests through Do, then checks both the Response and what the mock saw. The pure helpers
 * and the checks Do makes before sending run without a server.
 */
#include "utils/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/httpmock/httpmock.h"

namespace hc = utils::httpclient;
using namespace std::chrono_literals;

namespace {

// A 20-second limit keeps a slow test machine from turning a passing exchange into a timeout;
// tests of the limit set their own.
hc::Request Req(std::string url, hc::Protocol p = hc::Protocol::Http11) {
  hc::Request r;
  r.url = std::move(url);
  r.protocol = p;
  r.timeout = 20s;
  return r;
}

}  // namespace

TEST(HttpClient, NamesAndMasks) {
  struct {
    const char* in;
    const char* canonical;
  } keys[] = {{"content-type", "Content-Type"},
              {"X-ACCESS-KEY", "X-Access-Key"},
              {"sys_code", "Sys_code"},
              {"bad key", "bad key"},
              {"a", "A"},
              {"X-API-KEY", "X-Api-Key"},
              {"a--b", "A--B"},
              {"x_y", "X_y"},
              {"", ""},
              {"1abc-def", "1abc-Def"}};
  // Only the first letter after the start or a '-' is raised and the rest lowered ("X-ACCESS-KEY"
  // -> "X-Access-Key"); '_' does not split, a digit stays, and a space returns the name unchanged.
  for (const auto& k : keys) EXPECT_EQ(hc::CanonicalHeaderKey(k.in), k.canonical) << k.in;

  struct {
    const char* in;
    const char* masked;
  } urls[] = {
      {"https://host/a/b?token=secret&x=1", "https://host/a/b?***"},
      {"http://user:pw@host:80/p", "http://***@host:80/p"},
      {"http://host", "http://host"},
      {"http://u@host?q", "http://***@host?***"},
      {"no-scheme?q=1", "no-scheme?***"},
  };
  // User information up to '@' and everything after '?' become "***"; a URL with neither passes
  // unchanged, and a string without a scheme still has its query masked.
  for (const auto& u : urls) EXPECT_EQ(hc::MaskURL(u.in), u.masked) << u.in;
}

TEST(HttpClient, PlainRequestsCarryMethodHeadersAndBody) {
  testsupport::MockHttpServer mock;
  mock.Script({{"/get", {{{"status", 200}, {"body", "hello"}}}},
               {"/post", {{{"status", 201}, {"json", {{"a", 1}}}}}},
               {"/missing", {{{"status", 404}, {"body", "no"}}}}});

  hc::Response resp;
  auto r = Req(mock.H1Url() + "get?x=1");
  // Repeated names and an empty value must all reach the server; the mock joins repeats with ", ",
  // as checked below.
  r.headers = {{"X-One", "1"}, {"X-One", "2"}, {"X-Empty", ""}};
  ASSERT_FALSE(hc::Do(r, resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "hello");
  EXPECT_EQ(resp.httpVersion, 11);

  r = Req(mock.H1Url() + "post");
  r.method = "POST";
  r.body = "{\"k\":\"v\"}";
  r.headers = {{"Content-Type", "application/json"}};
  ASSERT_FALSE(hc::Do(r, resp));
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, "{\"a\":1}");

  // A status other than 2xx is an answer, not a transport error.
  r = Req(mock.H1Url() + "missing");
  r.method = "PUT";
  r.body = "b";
  ASSERT_FALSE(hc::Do(r, resp));
  EXPECT_EQ(resp.status, 404);

  // The mock lists requests in arrival order, so the indexes match the three Do calls above;
  // header names come back lower-cased.
  auto seen = mock.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["url"], "/get?x=1");
  EXPECT_EQ(seen[0]["headers"]["x-one"], "1, 2");
  EXPECT_EQ(seen[0]["headers"]["x-empty"], "");
  EXPECT_EQ(seen[1]["method"], "POST");
  EXPECT_EQ(seen[1]["body"], "{\"k\":\"v\"}");
  EXPECT_EQ(seen[1]["headers"]["content-type"], "application/json");
  // Posting a body must not add an Expect header.
  EXPECT_FALSE(seen[1]["headers"].contains("expect"));
  EXPECT_EQ(seen[2]["method"], "PUT");
  EXPECT_EQ(seen[2]["body"], "b");
  // curl's default form type is not sent when none was given.
  EXPECT_FALSE(seen[2]["headers"].contains("content-type"));
}

TEST(HttpClient, Http2OverTlsIsVerifiedAndRequired) {
  testsupport::MockHttpServer mock;
  mock.Script({{"*", {{{"status", 200}, {"body", "ok"}}}}});
  hc::Response resp;

  // Unknown certificate: refused.
  auto r = Req(mock.H2Url() + "x", hc::Protocol::Http2TLS);
  // The mock's certificate is not in the system store, so verification fails and the error names
  // the certificate.
  auto err = hc::Do(r, resp);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("certificate"), std::string::npos) << *err;

  // Trusted through the CA file.
  r.caFile = mock.CertFile();
  ASSERT_FALSE(hc::Do(r, resp));
  EXPECT_EQ(resp.httpVersion, 20);
  EXPECT_EQ(resp.body, "ok");

  // Verification off.
  r.caFile.clear();
  r.tlsVerify = false;
  ASSERT_FALSE(hc::Do(r, resp));
  EXPECT_EQ(resp.httpVersion, 20);

  // A TLS server that only speaks HTTP/1.1 fails an HTTP/2 request before
  // the request is sent...
  r = Req(mock.H1TlsUrl() + "x", hc::Protocol::Http2TLS);
  r.tlsVerify = false;
  err = hc::Do(r, resp);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("HTTP/2"), std::string::npos) << *err;
  for (const auto& seen : mock.Requests()) EXPECT_NE(seen["server"], "h1tls");
  // ...and so does a plain URL.
  err = hc::Do(Req(mock.H1Url() + "x", hc::Protocol::Http2TLS), resp);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("https"), std::string::npos) << *err;
}

TEST(HttpClient, RequestsEndByTheirTimeLimitOrTheStopToken) {
  testsupport::MockHttpServer mock;
  mock.Script({{"*", {{{"hang", true}}}}});
  hc::Response resp;

  auto r = Req(mock.H1Url() + "slow");
  r.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto err = hc::Do(r, resp);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("timed out"), std::string::npos) << *err;
  // The loose 15-second bound only proves the 300 ms limit ended the hang.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);

  std::stop_source stop;
  r.timeout = 60s;
  // Stops only after the mock has seen two requests (the timed-out one and the next), so
  // cancellation hits a request in flight.
  std::jthread stopper([&] {
    mock.WaitRequests([](const nlohmann::json& j) { return j.size() >= 2; });
    stop.request_stop();
  });
  err = hc::Do(r, resp, stop.get_token());
  ASSERT_TRUE(err);
  // Cancellation gives this exact text, not a libcurl message.
  EXPECT_EQ(*err, "request cancelled");
}

TEST(HttpClient, UnsafeMethodsAndHeadersAreRefusedBeforeSending) {
  hc::Response resp;
  struct {
    const char* method;
    std::pair<std::string, std::string> header;
    const char* err;
  } cases[] = {
      {"GET", {"X-A", "v\r\nInjected: 1"}, "invalid header field value"},
      {"GET", {"Bad Name", "v"}, "invalid header field name"},
      {"GE T", {"X-A", "v"}, "invalid method"},
  };
  for (const auto& c : cases) {
    // Each case must fail in validation before any connection, so the unreachable address never
    // matters.
    auto r = Req("http://127.0.0.1:9/");
    r.method = c.method;
    r.headers = {c.header};
    auto err = hc::Do(r, resp);
    ASSERT_TRUE(err);
    EXPECT_NE(err->find(c.err), std::string::npos) << *err;
  }
}

TEST(HttpClient, OnlyHttpSchemes) {
  hc::Response resp;
  // A file URL is refused by scheme, so nothing is read from the local file system.
  auto err = hc::Do(Req("file:///etc/hostname"), resp);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("not supported"), std::string::npos) << *err;
}

TEST(HttpClient, RedirectsAndLargeAnswersAsAsked) {
  testsupport::MockHttpServer mock;
  const std::string big(100, 'x');
  mock.Script({{"/moved", {{{"status", 302}, {"headers", {{"Location", "/big"}}}, {"body", "moved"}}}},
               {"/big", {{{"status", 200}, {"body", big}}}}});
  hc::Response resp;

  // /moved redirects to /big and following is the default, so the target's 200 answer comes back.
  auto r = Req(mock.H1Url() + "moved");
  ASSERT_FALSE(hc::Do(r, resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, big);

  r.followRedirects = false;
  ASSERT_FALSE(hc::Do(r, resp));
  EXPECT_EQ(resp.status, 302);
  EXPECT_EQ(resp.body, "moved");

  r = Req(mock.H1Url() + "big");
  // The 100-byte answer exceeds a 10-byte limit: an error without truncation, the first 10 bytes
  // with truncateBody.
  r.maxBody = 10;
  auto err = hc::Do(r, resp);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("larger than 10 bytes"), std::string::npos) << *err;

  r.truncateBody = true;
  ASSERT_FALSE(hc::Do(r, resp));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, big.substr(0, 10));
}
