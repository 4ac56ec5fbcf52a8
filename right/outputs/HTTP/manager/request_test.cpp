/*
 * Tests the request layer on its own: canonical header names, URL normalisation, cancelling a slow
 * request from another thread, and refusing schemes other than HTTP.
 */
#include "right/outputs/HTTP/manager/request.h"

#include <gtest/gtest.h>

#include <thread>

#include "right/outputs/HTTP/manager/manager.h"
#include "right/outputs/HTTP/manager/testserver.h"

namespace right::outputs::HTTP::manager {
namespace {

// "x_y" gives "X_y" because only '-' starts a new word; "has space" is not a token and comes back
// unchanged.
TEST(CanonicalHeaderKey, GoRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-API-KEY", "X-Api-Key"},
      {"accept", "Accept"},
      {"a--b", "A--B"},
      {"x_y", "X_y"},
      {"has space", "has space"},
      {"", ""},
      {"1abc-def", "1abc-Def"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(NormalizeURL, PrefixUnlessHttp) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"example:80/a", "http://example:80/a"},
      {"http://h/", "http://h/"},
      {"HTTPS://h/", "HTTPS://h/"},
      {"httpfoo", "httpfoo"},
      {"", "http://"},
      {"ftp://h/", "http://ftp://h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeURL(c.in), c.want) << c.in;
}

TEST(Send, CancelCutsARequestShort) {
  testing::RecordingServer server;
  std::atomic<bool> cancel{false};
  Request req;
  req.url = server.URL("/slow/20");
  req.method = "GET";
  req.timeout = std::chrono::seconds(60);
  // The flag is set only once the server holds the request, so Send must end through Progress,
  // long before the 20 s answer or the 60 s timeout. The jthread joins when it goes out of scope.
  std::jthread canceller([&] {
    server.WaitRequests(1);
    cancel = true;
  });
  Response resp;
  std::string err;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Send(req, resp, &err, &cancel));
  EXPECT_EQ(err, "request cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

TEST(Send, OnlyHttpSchemes) {
  Request req;
  // file is outside the allowed http and https protocols, so curl refuses it with a "not
  // supported" error.
  req.url = "file:///etc/hostname";
  req.method = "GET";
  Response resp;
  std::string err;
  EXPECT_FALSE(Send(req, resp, &err));
  EXPECT_NE(err.find("not supported"), std::string::npos) << err;
}

}  // namespace
}  // namespace right::outputs::HTTP::manager
