/*
 * Tests the HTTP uploader end to end. Config decoding and URL normalisation are checked as plain
 * functions. The Uploader fixture then builds httpManager instances and drives them one period at
 * a time through uploadTicker, against a RecordingServer that records each request it receives.
 * Each test gets a temporary root with the Format/http and Format/httpRequest template folders, a
 * default body template, two cached tags, and a logger whose output is captured, so assertions can
 * check both what reached the server and which log lines were written. Start, Stop and Running are
 * exercised where timing and cancellation matter, and the free Start function is checked for how
 * it filters channels.
 */
#include "right/outputs/HTTP/manager/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "leftcache/leftcache.h"
#include "right/outputs/HTTP/manager/testserver.h"

namespace right::outputs::HTTP::manager {
namespace {

using ::testing::HasSubstr;
using testing::HeaderOf;
using testing::LogCapture;
using ::testing::Not;
using testing::RecordingServer;

// Each case holds a settings text, whether decoding must succeed, and a piece the error must
// contain. The second case shows that keys match regardless of case (BASE, URL, TimeOut), that
// null is accepted for header and httpRequest, and that an unknown key such as other is ignored.
TEST(DecodeHttpConfig, KeysTypesAndErrors) {
  struct Case {
    const char* text;
    bool ok;
    const char* err_part;
  } cases[] = {
      {R"({"base":{"url":" 127.0.0.1/x ","method":"POST","timeout":5,"interval":10},"header":{"a":"b"},)"
       R"("http":"b.js","httpRequest":"r.js"})",
       true, ""},
      {R"({"BASE":{"URL":"u","Method":"PUT","TimeOut":1,"INTERVAL":2,"tlsverify":false,"cafile":"/ca.pem"},)"
       R"("Header":null,"HTTP":"h.js","HttpRequest":null,"other":[1]})",
       true, ""},
      {R"({"base":{"timeout":-1}})", false, "timeout"},
      {R"({"base":{"interval":1.5}})", false, "interval"},
      {R"({"base":{"interval":"10"}})", false, "interval"},
      {R"({"base":{"tlsVerify":"no"}})", false, "tlsVerify"},
      {R"({"header":{"a":1}})", false, "header"},
      {R"({"base":[]})", false, "base"},
      {R"([])", false, "array"},
      {"", false, "unexpected end of JSON input"},
      {"{", false, ""},
      {"null", true, ""},
  };
  for (const auto& c : cases) {
    HttpConfig cfg;
    std::string err;
    // The error text is streamed on a mismatch, so a failing case shows why decoding went the way
    // it did.
    EXPECT_EQ(DecodeHttpConfig(c.text, cfg, &err), c.ok) << c.text << " -> " << err;
    if (!c.ok) {
      EXPECT_THAT(err, HasSubstr(c.err_part)) << c.text;
    }
  }
  // Decoding cases[1] again with a null error pointer checks the values themselves: tlsverify
  // false and cafile land in Base, and a null HttpRequest leaves the string empty.
  HttpConfig cfg;
  ASSERT_TRUE(DecodeHttpConfig(cases[1].text, cfg, nullptr));
  EXPECT_EQ(cfg.Base.URL, "u");
  EXPECT_EQ(cfg.Base.Method, "PUT");
  EXPECT_EQ(cfg.Base.TimeOut, 1u);
  EXPECT_EQ(cfg.Base.Interval, 2u);
  EXPECT_FALSE(cfg.Base.TLSVerify);
  EXPECT_EQ(cfg.Base.CAFile, "/ca.pem");
  EXPECT_EQ(cfg.Http, "h.js");
  EXPECT_TRUE(cfg.HttpRequest.empty());
  // cfg still holds cases[1], so this proves that decoding resets it. TLSVerify is true again
  // because the key is absent, and the URL keeps its spaces, because trimming happens only at
  // upload (see URLNormalisation).
  ASSERT_TRUE(DecodeHttpConfig(cases[0].text, cfg, nullptr));
  EXPECT_TRUE(cfg.Base.TLSVerify);  // absent means verify
  EXPECT_EQ(cfg.Base.URL, " 127.0.0.1/x ");
  EXPECT_EQ(cfg.Header.at("a"), "b");
}

// One channel against a recording server: templates in a private folder,
// log lines captured, the channel's tags in the cache.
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

// Fixture giving every uploader test a fresh temporary root, the two template folders, a default
// body template that serialises data, and two cached tags, so a channel built by Make has records
// to send.
class Uploader : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/";
    std::filesystem::create_directories(root_ + "Format/http");
    std::filesystem::create_directories(root_ + "Format/httpRequest");
    WriteTemplate("http/default.js", "JSON.stringify(data)");
    // ht.a and ht.b are cached with good quality and timestamps one second apart. The body tests
    // expect exactly these two records, in this order.
    leftcache::cache::InsertCache(
        {{"ht.a", model::QUALITY_GOOD, "on", 1700000000}, {"ht.b", model::QUALITY_GOOD, "off", 1700000001}});
  }

  // name includes the http/ or httpRequest/ subfolder. The temporary ofstream is flushed and
  // closed at the end of the statement, before any uploader loads the file.
  void WriteTemplate(const std::string& name, const std::string& text) {
    std::ofstream(root_ + "Format/" + name) << text;
  }

  // Extensions are keyed by tag id. The unit field is what array.js and the request template read
  // through tagExt.
  static TagExts Tags() {
    return {{"ht.a", {{"tagid", "ht.a"}, {"unit", "kW"}}}, {"ht.b", {{"tagid", "ht.b"}, {"unit", "V"}}}};
  }

  // A loaded uploader (not started) for the settings `advance`.
  std::unique_ptr<httpManager> Make(const std::string& advance, TagExts tags = Tags()) {
    HttpConfig cfg;
    std::string err;
    // EXPECT rather than ASSERT: a bad case is reported, but the uploader is still returned, so
    // the test can go on.
    EXPECT_TRUE(DecodeHttpConfig(advance, cfg, &err)) << err;
    // The logger is a fixture member, so it outlives every uploader the test keeps.
    auto m = std::make_unique<httpManager>(cfg, std::move(tags), Env{root_, &log_});
    // Template load errors go only to the log, so the captured text is printed when loading fails.
    EXPECT_TRUE(m->LoadTemplates()) << logsink_.Text();
    return m;
  }

  // base_extra is spliced inside base and extra after it, so both must start with a comma. For
  // example, Advance("h", "", R"(,"tlsVerify":false)") gives
  // {"base":{"url":"h","method":"POST","timeout":5,"interval":10,"tlsVerify":false}}.
  static std::string Advance(const std::string& url, const std::string& extra = "",
                             const std::string& base_extra = "") {
    return R"({"base":{"url":")" + url + R"(","method":"POST","timeout":5,"interval":10)" + base_extra + "}" + extra +
           "}";
  }

  // True when a log line of `level` holds `part`.
  bool Logged(const std::string& level, const std::string& part) const {
    std::istringstream in(logsink_.Text());
    std::string line;
    while (std::getline(in, line)) {
      // The level must stand between spaces and be followed by the HTTP logger name, so INFO
      // cannot match inside another word. The level and part must be on the same line.
      if (line.find(" " + level + " HTTP ") != std::string::npos && line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  testsupport::TempDir dir_;
  std::string root_;
  LogCapture logsink_;
  // Members are built in declaration order, so logsink_ exists before log_ writes into it, and
  // log_ is destroyed first.
  logger::Logger log_{"HTTP", &logsink_, logger::DEBUG};
};

// Each case sends one request, and the URL is read back from Config after the period. The stored
// settings are rewritten with the trimmed and prefixed URL, while the scheme keeps the case it was
// configured with.
TEST_F(Uploader, URLNormalisation) {
  RecordingServer server;
  struct Case {
    std::string url;   // configured
    std::string kept;  // in the settings after a period
    std::string path;  // what the server saw
  } cases[] = {
      {server.HostPort("/plain"), "http://" + server.HostPort("/plain"), "/plain"},
      {"  " + server.URL("/spaces") + " \\t", server.URL("/spaces"), "/spaces"},
      {"HTTP://" + server.HostPort("/upper"), "HTTP://" + server.HostPort("/upper"), "/upper"},
      {"hTtP://" + server.HostPort("/mixed?q=1"), "hTtP://" + server.HostPort("/mixed?q=1"), "/mixed?q=1"},
  };
  // The server is shared by all cases, so n is the running total that WaitRequests waits for. In
  // the second case, the C++ "\\t" reaches the JSON as an escape, so the configured URL ends with
  // a real tab that must be trimmed away.
  size_t n = 0;
  for (const auto& c : cases) {
    auto m = Make(Advance(c.url));
    m->uploadTicker();
    ASSERT_TRUE(server.WaitRequests(++n)) << c.url << "\n" << logsink_.Text();
    EXPECT_EQ(server.Requests().back()["path"], c.path) << c.url;
    EXPECT_EQ(m->Config().Base.URL, c.kept);
  }
  // At least one period logged the INFO line carrying status 200 and the server's answer "ok".
  EXPECT_TRUE(Logged("INFO", "HTTP上传的状态码:200,返回的结果:ok")) << logsink_.Text();
}

// The body template decides the content type. JSON text (object or array) is sent as
// application/json and other text as text/plain; charset=utf-8. A configured content-type header
// replaces either, and exactly one Content-Type line must arrive.
TEST_F(Uploader, BodyContentTypeAndHeaders) {
  RecordingServer server;
  struct Case {
    std::string name;
    std::string script;
    std::string header;  // the "header" object of the settings
    std::string want_type;
  } cases[] = {
      {"json.js", "JSON.stringify(data)", "{}", "application/json"},
      {"array.js", "JSON.stringify(data.map(function(r){return [r.Id, r.Val, tagExt[r.id].unit];}))", "{}",
       "application/json"},
      {"form.js", "'a=' + data.length", "{}", "text/plain; charset=utf-8"},
      {"own.js", "JSON.stringify({n: data.length})", R"({"content-type":"application/vnd.x+json"})",
       "application/vnd.x+json"},
  };
  for (const auto& c : cases) {
    WriteTemplate("http/" + c.name, c.script);
    auto m = Make(Advance(server.URL("/" + c.name), R"(,"http":")" + c.name + R"(","header":)" + c.header));
    // The server is shared, so the new request is found by count rather than by index.
    size_t before = server.Requests().size();
    m->uploadTicker();
    ASSERT_TRUE(server.WaitRequests(before + 1)) << c.name << "\n" << logsink_.Text();
    auto req = server.Requests().back();
    EXPECT_EQ(req["method"], "POST");
    int count = 0;
    EXPECT_EQ(HeaderOf(req, "Content-Type", &count), c.want_type) << c.name;
    EXPECT_EQ(count, 1) << c.name;
  }
  // Requests come back in case order. The default template's body is an array of records with id,
  // status, val and timestamp. The test expects good quality as status 192 and the cache timestamp
  // unchanged. array.js shows that records also expose Id and Val, and that tagExt is keyed by the
  // lower-case id.
  auto reqs = server.Requests();
  auto body = nlohmann::json::parse(reqs[0]["body"].get<std::string>());
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0], (nlohmann::json{{"id", "ht.a"}, {"status", 192}, {"val", "on"}, {"timestamp", 1700000000}}));
  EXPECT_EQ(reqs[1]["body"], R"([["ht.a","on","kW"],["ht.b","off","V"]])");
  EXPECT_EQ(reqs[2]["body"], "a=2");
  EXPECT_EQ(reqs[3]["body"], R"({"n":2})");
}

TEST_F(Uploader, ConfiguredHeadersInCanonicalForm) {
  RecordingServer server;
  // "odd name" contains a space, so it is not a header token and the whole request is refused
  // before anything is sent.
  auto m = Make(Advance(server.URL("/h"), R"(,"header":{"x-api-token":"abc","X-LOWER":"1","odd name":"v"})"));
  m->uploadTicker();
  // a name that is not a header name makes the request fail: nothing is sent
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(Logged("ERROR", "HTTP上传出错,[invalid header field name")) << logsink_.Text();

  // The server still has no requests, so the first recorded one belongs to this uploader. Names
  // are sent in canonical form: x-api-token arrives as X-Api-Token and X-LOWER as X-Lower.
  m = Make(Advance(server.URL("/h"), R"(,"header":{"x-api-token":"abc","X-LOWER":"1"})"));
  m->uploadTicker();
  ASSERT_TRUE(server.WaitRequests(1));
  auto req = server.Requests()[0];
  std::vector<std::string> names;
  for (const auto& h : req["headers"]) names.push_back(h[0]);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"X-Api-Token", "X-Lower"}));
  EXPECT_EQ(HeaderOf(req, "X-Api-Token"), "abc");

  // a value that would split the request is refused too
  m = Make(Advance(server.URL("/h"), R"(,"header":{"x-a":"1\r\nX-Injected: yes"})"));
  m->uploadTicker();
  // The count stays at one: the CR LF value is refused in Send and logged, never sent.
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(Logged("ERROR", "invalid header field value")) << logsink_.Text();
}

// The httpRequest template returns JSON with url and header. Its url replaces the configured one
// and its header object replaces the configured headers, so X-Configured must be absent. The
// expected path traces as follows: a.val "on", a.Status 192, queryTag of an unknown tag gives
// undefined (true), Base.Method "PUT", and tagExt["ht.b"].unit "V", which gives
// /tpl/on/192/true/PUT/V. Both the base and Base spellings reach the script.
TEST_F(Uploader, RequestTemplateChoosesURLAndOnlyItsHeaders) {
  RecordingServer server;
  WriteTemplate("httpRequest/req.js", R"(
    var a = queryTag("ht.a");
    var none = queryTag("ht.none");
    JSON.stringify({url: httpConfig.base.url + "/tpl/" + a.val + "/" + a.Status + "/" + (none === undefined) +
                         "/" + httpConfig.Base.Method + "/" + tagExt["ht.b"].unit,
                    header: {"x-from-template": "yes"}});
  )");
  auto m =
      Make(R"({"base":{"url":" )" + server.HostPort("") +
           R"( ","method":"PUT","timeout":5,"interval":10},"header":{"X-Configured":"1"},"httpRequest":"req.js"})");
  m->uploadTicker();
  ASSERT_TRUE(server.WaitRequests(1)) << logsink_.Text();
  auto req = server.Requests()[0];
  EXPECT_EQ(req["method"], "PUT");
  EXPECT_EQ(req["path"], "/tpl/on/192/true/PUT/V");
  EXPECT_EQ(HeaderOf(req, "X-From-Template"), "yes");
  // count starts at -1, so the check proves that HeaderOf wrote 0 rather than left the value
  // untouched.
  int count = -1;
  HeaderOf(req, "X-Configured", &count);
  EXPECT_EQ(count, 0);
}

// Only a thrown script error is logged. A result that is not JSON, a url that is not a string, or
// a header value that is not a string passes silently. No case sends anything.
TEST_F(Uploader, RequestTemplateFailures) {
  RecordingServer server;
  struct Case {
    std::string script;
    bool logged;  // an ERROR line with the script error
  } cases[] = {
      {"throw new Error('no url today')", true},
      {"'not json'", false},
      {"JSON.stringify({url: 5})", false},
      {"JSON.stringify({url: 'x', header: {a: 1}})", false},
  };
  for (const auto& c : cases) {
    WriteTemplate("httpRequest/bad.js", c.script);
    auto m = Make(Advance(server.URL(), R"(,"httpRequest":"bad.js")"));
    // Only log text written during this one period is compared.
    std::string before = logsink_.Text();
    m->uploadTicker();
    EXPECT_EQ(logsink_.Text() != before, c.logged) << c.script << "\n" << logsink_.Text();
  }
  EXPECT_TRUE(Logged("ERROR", "no url today"));
  EXPECT_TRUE(server.Requests().empty());
}

// The test expects /status/N to answer with status N and the body "status N". Only 201 counts as
// success and logs at INFO; 302, 404 and 500 log at ERROR, all with the same status-and-answer
// text.
TEST_F(Uploader, NonSuccessAnswersAreErrors) {
  RecordingServer server;
  struct Case {
    int status;
    const char* level;
  } cases[] = {{500, "ERROR"}, {404, "ERROR"}, {201, "INFO"}, {302, "ERROR"}};
  for (const auto& c : cases) {
    auto m = Make(Advance(server.URL("/status/" + std::to_string(c.status))));
    m->uploadTicker();
    std::string line =
        "HTTP上传的状态码:" + std::to_string(c.status) + ",返回的结果:status " + std::to_string(c.status);
    EXPECT_TRUE(Logged(c.level, line)) << c.status << "\n" << logsink_.Text();
  }
}

// Each failure must be logged at ERROR and return within four seconds: a 1 s timeout against a 5 s
// slow path, a connection to a port taken from FreeLoopbackPort, settings with no method key
// (refused by Send before connecting), and an unknown scheme.
TEST_F(Uploader, SendFailures) {
  RecordingServer server;
  int closed = testsupport::FreeLoopbackPort();
  struct Case {
    std::string advance;
    std::string part;
  } cases[] = {
      {R"({"base":{"url":")" + server.URL("/slow/5") + R"(","method":"POST","timeout":1,"interval":10}})", "timed out"},
      {Advance("127.0.0.1:" + std::to_string(closed) + "/"), "HTTP上传出错,["},
      {R"({"base":{"url":")" + server.URL() + R"(","timeout":1,"interval":10}})", "no request method"},
      {Advance("httpx://" + server.HostPort()), "HTTP上传出错,["},
  };
  for (const auto& c : cases) {
    auto m = Make(c.advance);
    auto t0 = std::chrono::steady_clock::now();
    m->uploadTicker();
    EXPECT_TRUE(Logged("ERROR", c.part)) << c.advance << "\n" << logsink_.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << c.advance;
  }
  // The timeout case's message carries curl's own "Operation timed out" text after the error
  // prefix.
  EXPECT_TRUE(Logged("ERROR", "HTTP上传出错,[Operation timed out"));
}

TEST_F(Uploader, StopCutsARunningRequestShort) {
  RecordingServer server;
  // With a 60 s timeout and a 20 s slow answer, only cancellation can end the request early.
  auto m = Make(R"({"base":{"url":")" + server.URL("/slow/20") + R"(","method":"POST","timeout":60,"interval":1}})");
  m->Start();
  // Waiting until the server has the request makes sure Stop arrives while the request is still in
  // flight.
  ASSERT_TRUE(server.WaitRequests(1)) << logsink_.Text();
  auto t0 = std::chrono::steady_clock::now();
  m->Stop();
  // Stop must return well before the 20 s answer, and the aborted request is logged as cancelled.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  EXPECT_TRUE(Logged("ERROR", "HTTP上传出错,[request cancelled]")) << logsink_.Text();
}

TEST_F(Uploader, NothingToSend) {
  RecordingServer server;
  // tags not in the cache: no request, no log line
  auto m = Make(Advance(server.URL()), TagExts{{"ht.never", {{"tagid", "ht.never"}}}});
  // No cached record exists for ht.never, and an empty tag set has nothing to query. In both cases
  // the period ends with no request and no log line at all.
  m->uploadTicker();
  m = Make(Advance(server.URL()), TagExts{});
  m->uploadTicker();
  EXPECT_EQ(logsink_.Text(), "");

  // an empty body, also after a script error, gives the warning
  WriteTemplate("http/empty.js", "''");
  WriteTemplate("http/broken.js", "data.nosuch.field");
  // broken.js throws a TypeError; the test expects that ERROR as well as the same not-found
  // warning the empty body gives.
  for (const char* name : {"empty.js", "broken.js"}) {
    m = Make(Advance(server.URL(), std::string(R"(,"http":")") + name + "\""));
    m->uploadTicker();
  }
  EXPECT_TRUE(Logged("ERROR", "TypeError")) << logsink_.Text();
  EXPECT_TRUE(Logged("WARNING", "not found records in http"));
  EXPECT_TRUE(server.Requests().empty());
}

// The server presents a freshly made self-signed certificate. Default verification fails. Naming
// its cert file as caFile succeeds. tlsVerify false succeeds without any CA. A caFile that is not
// a certificate fails before anything is sent.
TEST_F(Uploader, HTTPSVerifiesTheServer) {
  RecordingServer server(true);
  struct Case {
    std::string url;
    std::string base_extra;
    bool sent;
    std::string error;
  } cases[] = {
      {server.URL("/default"), "", false, "HTTP上传出错,[SSL certificate problem"},
      {server.URL("/ca"), R"(,"caFile":")" + server.CertFile() + "\"", true, ""},
      {"HTTPS://" + server.HostPort("/noverify"), R"(,"tlsVerify":false)", true, ""},
      {server.URL("/notaca"), R"(,"caFile":")" + dir_.path() + "/Format/http/default.js\"", false,
       "HTTP上传出错,[error setting certificate file"},
  };
  // n counts only the cases that reach the server.
  size_t n = 0;
  for (const auto& c : cases) {
    auto m = Make(Advance(c.url, "", c.base_extra));
    std::string before = logsink_.Text();
    m->uploadTicker();
    if (c.sent) {
      ASSERT_TRUE(server.WaitRequests(++n)) << c.url << "\n" << logsink_.Text();
      // The expected path is everything from the last slash, for example /ca for
      // server.URL("/ca").
      EXPECT_EQ(server.Requests().back()["path"], c.url.substr(c.url.rfind('/')));
    } else {
      EXPECT_EQ(server.Requests().size(), n);
      // Only the log text added by this period is searched, so an earlier case's error cannot
      // satisfy the check.
      EXPECT_THAT(logsink_.Text().substr(before.size()), HasSubstr(c.error)) << c.url;
    }
  }
}

// Template names must be plain file names inside their own folder. A ../ part, an absolute path,
// ".." alone or a missing file makes Start fail, so Running stays false and an ERROR names the
// problem.
TEST_F(Uploader, TemplateNamesStayInTheirFolders) {
  WriteTemplate("outside.js", "'x'");
  struct Case {
    std::string extra;
    std::string part;
  } cases[] = {
      {R"(,"http":"../outside.js")", "template ../outside.js is not a file name of Format/http/"},
      {R"(,"http":"/etc/passwd")", "is not a file name"},
      {R"(,"httpRequest":"../http/default.js")", "is not a file name of Format/httpRequest/"},
      {R"(,"http":"..")", "is not a file name"},
      {R"(,"http":"missing.js")", "missing.js: No such file or directory"},
      {R"(,"httpRequest":"missing.js")", "missing.js: No such file or directory"},
  };
  for (const auto& c : cases) {
    HttpConfig cfg;
    ASSERT_TRUE(DecodeHttpConfig(Advance("127.0.0.1:1/", c.extra), cfg, nullptr));
    // The uploader is built directly instead of through Make, whose LoadTemplates check would fail
    // for these cases.
    httpManager m(cfg, Tags(), Env{root_, &log_});
    m.Start();
    EXPECT_FALSE(m.Running()) << c.extra;
    EXPECT_TRUE(Logged("ERROR", c.part)) << c.extra << "\n" << logsink_.Text();
  }
}

// The free Start decodes each channel's Advance and collects tag extensions from its devices. A
// channel whose settings fail to decode is left out and logged. A zero timeout or a zero interval
// gives a stopped uploader and the "timeout more than the freq" message, which is therefore
// expected twice.
TEST_F(Uploader, StartSkipsBadChannelsAndDisablesZeroPeriods) {
  auto channel = [](std::string advance) {
    rightdb::StructChannel ch;
    ch.Advance = std::move(advance);
    rightdb::StructDevice dev;
    dev.Tags = {
        {{"tagid", "ht.a"}, {"unit", "kW"}}, {{"tagid", 7}}, {{"name", "no id"}}, {{"tagid", "ht.a"}, {"unit", "W"}}};
    ch.Devices.push_back(dev);
    return ch;
  };
  auto started = Start({channel(R"({"base":{"timeout":-1}})"),
                        channel(R"({"base":{"url":"127.0.0.1:1/","method":"POST","timeout":0,"interval":10}})"),
                        channel(R"({"base":{"url":"127.0.0.1:1/","method":"POST","timeout":5,"interval":0}})"),
                        channel(Advance("127.0.0.1:1/"))},
                       Env{root_, &log_});
  ASSERT_EQ(started.size(), 3u);
  EXPECT_TRUE(Logged("ERROR", "http link advance is error:json: cannot unmarshal number -1")) << logsink_.Text();
  EXPECT_FALSE(started[0]->Running());
  EXPECT_FALSE(started[1]->Running());
  EXPECT_TRUE(started[2]->Running());
  std::string text = logsink_.Text();
  size_t first = text.find("HTTP timeout more than the freq");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("HTTP timeout more than the freq", first + 1), std::string::npos);
  // The instance registry holds the three uploaders returned here.
  EXPECT_EQ(Instances().size(), 3u);
  ASSERT_EQ(started[2]->Tags().size(), 1u);
  EXPECT_EQ(started[2]->Tags().at("ht.a").at("unit"), "W");
  // The running uploader is stopped before the test ends.
  started[2]->Stop();
  EXPECT_FALSE(started[2]->Running());
}

}  // namespace
}  // namespace right::outputs::HTTP::manager
