/*
 * Tests the OPC XML-DA output at two levels. First, the parse layer's XmlDAServerManager is driven
 * directly with SOAP action strings and fixture bodies against a small World of tags and a fake
 * cache. Second, the whole XMLDA plugin is started on a loopback port and reached with curl, raw
 * sockets and Beast WebSocket clients. Served builds a configuration database, starts the plugin
 * with Options pointing into a World, and waits for Port to turn nonzero; its destructor requests
 * stop through the stop_source whose token Start received. The server tests check framing and body
 * limits, connection and client caps, origin checks, and that live-view clients which read nothing
 * are closed without holding up the others.
 */
#include "right/outputs/opcXMLDA/opcxmlda.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "leftcache/structure/structure.h"
#include "tests/support/configdb.h"
#include "tests/support/fakeleftcache.h"
#include "tests/support/timescale.h"

namespace right::outputs::opcXMLDA {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace wsns = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Each World's clock starts here, so subscription handles in SubscriptionSequences are this value
// and its successors, and the cached timestamps sit 20 and 10 seconds before it.
const int64_t kNow = 1700000000;  // 2023-11-14T22:13:20 UTC

// Sets TZ before any test runs, so the time text in the replies does not depend on the host's zone
// and matches the expected strings exactly.
struct UtcEnv : ::testing::Environment {
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// AddGlobalTestEnvironment takes ownership of the object; keeping its result in a namespace-level
// constant makes the registration run during static initialization, before the tests start.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnv);

// Reads a fixture whole and in binary mode, so its bytes reach the parser exactly as stored; a
// missing file yields an empty string, which the parse layer answers as a malformed request.
std::string Fixture(const std::string& name) {
  std::ifstream f(std::string(GW_SOURCE_DIR) + "/tests/fixtures/opcxmlda/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Scans on from just past each inserted text, so a `to` that contains `from` is not replaced
// again; e.g. Replace("HANDLE-HANDLE", "HANDLE", "42") finds offsets 0 and then 3, giving "42-42".
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// A registry with one device of three tags (AV, AI, BO) and a cache.
struct World {
  // parse::Env and Options get raw pointers to this structure and to cache, so the World must
  // outlive any manager or server that uses them.
  std::unique_ptr<leftcache::IStructure> reg = leftcache::structure::NewStructure();
  testsupport::FakeCache cache;
  std::mutex mu;
  // Every list passed to publish_write, in call order; guarded by mu because SOAP writes and
  // live-view writes publish from the server's own threads.
  std::vector<model::WriteItemList> writes;
  std::atomic<int64_t> now{kNow};
  std::atomic<bool> hold{false};  // set: publishing a write waits (a full write pipeline)

  World() {
    reg->InsertDevices("ch1", {model::DeviceModel{}});
    reg->InsertTag({"dev1.t1", "drv", "dev1", model::AV});
    reg->InsertTag({"dev1.t2", "drv", "dev1", model::AI});
    reg->InsertTag({"dev1.t3", "drv", "dev1", model::BO});
    // Only t1 and t2 have cached values, with different quality bytes; t3 has none, and the read
    // replies answer it with value "0" and uncertain quality.
    cache.InsertCache({{"dev1.t1", 0xC0, "1.5", kNow - 20}, {"dev1.t2", 0x00, "7", kNow - 10}});
  }
  // publish_write spins while hold is set and then records the list; now reads the atomic clock,
  // so tests can move time with w.now += n. Both lambdas capture this, so the Env must not outlive
  // the World.
  parse::Env Env() {
    parse::Env e;
    e.structure = reg.get();
    e.cache = &cache;
    e.publish_write = [this](model::WriteItemList l) {
      while (hold.load()) std::this_thread::sleep_for(5ms);
      std::lock_guard lk(mu);
      writes.push_back(std::move(l));
    };
    e.now = [this] { return now.load(); };
    return e;
  }
  // Returns a copy taken under the lock, so callers can inspect it while other threads keep
  // publishing.
  std::vector<model::WriteItemList> Writes() {
    std::lock_guard lk(mu);
    return writes;
  }
};

// The envelope's head and tail exactly as the server writes them, indentation included;
// ReadReplyLayout compares whole replies against them, so any change in whitespace fails it.
const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "  <soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n"
    "    <soap:Body>\n";
const char* kTail =
    "\n    </soap:Body>\n"
    "  </soap:Envelope>";

// The HTML page the parse layer returns instead of a SOAP reply for an unknown, missing or
// malformed operation; tests compare whole strings, so every character of this layout must match.
std::string ErrorPage(const std::string& p) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n  <html>\n    <head>\n      <title>Document Error: Data "
         "follows</title>\n    </head>\n    <body>\n      <h2>Access Error: Data follows</h2>\n      <p>" +
         p + "</p>\n    </body>\n  </html>";
}

TEST(OpcXmlDaParse, ReadReplyLayout) {
  World w;
  // The first constructor argument is the start time that GetStatus reports back.
  parse::XmlDAServerManager m("2023-01-01T00:00:00", w.Env());
  // The expected reply shows that an unknown item gets only its ResultID and handles, an item
  // without a client handle leaves that attribute out, and each error ID appears in the Errors
  // list.
  std::string got = m.XmlTypeTask("\"http://opcfoundation.org/webservices/XMLDA/1.0/Read\"", Fixture("read.xml"));
  std::string want =
      std::string(kHead) +
      "      <ReadResponse xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\">\n"
      "        <ReadResult RcvTime=\"2023-11-14T22:13:20\" ReplyTime=\"2023-11-14T22:13:20\" "
      "ClientRequestHandle=\"req1\" RevisedLocaleID=\"en-us\" ServerState=\"running\"></ReadResult>\n"
      "        <RItemList>\n"
      "          <Items ResultID=\"E_UNKNOWNITEMNAME\" ClientItemHandle=\"h0\" ItemName=\"nope.x\"></Items>\n"
      "          <Items ClientItemHandle=\"h1\" ValueTypeQualifier=\"VT_BSTR\" ItemName=\"dev1.t1\">\n"
      "            <Value xsi:type=\"xsd:string\">1.5</Value>\n"
      "            <Quality QualityField=\"good\"></Quality>\n"
      "          </Items>\n"
      "          <Items ValueTypeQualifier=\"VT_BSTR\" ItemName=\"dev1.t3\">\n"
      "            <Value xsi:type=\"xsd:string\">0</Value>\n"
      "            <Quality QualityField=\"uncertain\"></Quality>\n"
      "          </Items>\n"
      "        </RItemList>\n"
      "        <Errors ID=\"E_UNKNOWNITEMNAME\"></Errors>\n"
      "      </ReadResponse>" +
      kTail;
  EXPECT_EQ(got, want);
  // Time only when asked for; "1" is not "true"; Error quality reads bad.
  got = m.XmlTypeTask("Read", Fixture("read_time.xml"));
  EXPECT_NE(got.find("<Items Timestamp=\"2023-11-14T22:13:10\" ValueTypeQualifier=\"VT_BSTR\">"), std::string::npos)
      << got;
  EXPECT_NE(got.find("QualityField=\"bad\""), std::string::npos);
  // Any prefix.
  got = m.XmlTypeTask("Read", Fixture("read_prefix.xml"));
  EXPECT_NE(got.find("ItemName=\"dev1.t1\""), std::string::npos) << got;
}

// The cases show the operation name is taken after dropping surrounding quotes, slashes and any
// leading path, and is matched case-sensitively; an action left empty that way reports "Missing
// form name", any other name "Form <name> is not defined".
TEST(OpcXmlDaParse, DispatchTable) {
  World w;
  parse::XmlDAServerManager m("2023-01-01T00:00:00", w.Env());
  std::string body = Fixture("read.xml");
  struct Case {
    std::string action;
    bool read;
    std::string page;
  } cases[] = {
      {"\"http://opcfoundation.org/webservices/XMLDA/1.0/Read\"", true, ""},
      {"Read", true, ""},
      {"/Read/", true, ""},
      {"read", false, "Form read is not defined"},
      {"", false, "Missing form name"},
      {"//\"\"", false, "Missing form name"},
      {"http://x/Reads", false, "Form Reads is not defined"},
  };
  for (const auto& c : cases) {
    std::string got = m.XmlTypeTask(c.action, body);
    if (c.read)
      EXPECT_NE(got.find("<ReadResponse"), std::string::npos) << c.action;
    else
      EXPECT_EQ(got, ErrorPage(c.page)) << c.action;
  }
  // Malformed per operation: the error page with "Missing form name".
  for (const char* op : {"GetStatus", "Browse", "GetProperties", "Read", "Write", "Subscribe", "SubscriptionCancel",
                         "SubscriptionPolledRefresh"}) {
    EXPECT_EQ(m.XmlTypeTask(op, "<Envelope><Body>"), ErrorPage("Missing form name")) << op;
    EXPECT_EQ(m.XmlTypeTask(op, ""), ErrorPage("Missing form name")) << op;
    EXPECT_EQ(m.XmlTypeTask(op, "<Other/>"), ErrorPage("Missing form name")) << op;
  }
  EXPECT_EQ(m.XmlTypeTask("Read", Fixture("read_empty.xml")), ErrorPage("Missing form name"));
  // Characters XML cannot carry, and bytes that are not UTF-8, are replaced.
  EXPECT_EQ(m.XmlTypeTask(std::string("R\0e\x01\xff<d", 7), body),
            ErrorPage("Form R\xEF\xBF\xBD"
                      "e\xEF\xBF\xBD\xEF\xBF\xBD&lt;d is not defined"));
  // Valid multibyte UTF-8 in the action passes into the page unchanged.
  EXPECT_EQ(m.XmlTypeTask("\xE6\xB5\x8B", body), ErrorPage("Form \xE6\xB5\x8B is not defined"));
}

// A reply under 4000 bytes without "lollol" in it shows that entities in the request are not
// expanded; the item still comes back as E_UNKNOWNITEMNAME, so parsing went on instead of failing.
TEST(OpcXmlDaParse, EntityBombIsNotExpanded) {
  World w;
  parse::XmlDAServerManager m("2023-01-01T00:00:00", w.Env());
  std::string got = m.XmlTypeTask("Read", Fixture("bomb.xml"));
  EXPECT_LT(got.size(), 4000u);
  EXPECT_EQ(got.find("lollol"), std::string::npos);
  EXPECT_NE(got.find("E_UNKNOWNITEMNAME"), std::string::npos) << got;
}

// Only t1 reaches publish_write, as a single list; t2 is answered E_READONLY and the unknown item
// E_UNKNOWNITEMNAME, and the Errors list names E_UNKNOWNITEMNAME before E_READONLY.
TEST(OpcXmlDaParse, WriteKnownUnknownReadOnlyAndTruncated) {
  World w;
  parse::XmlDAServerManager m("2023-01-01T00:00:00", w.Env());
  std::string got = m.XmlTypeTask("Write", Fixture("write.xml"));
  auto writes = w.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], (model::WriteItemList{{"dev1.t1", "42"}}));
  EXPECT_NE(got.find("<Items ClientItemHandle=\"w1\" ValueTypeQualifier=\"VT_BSTR\" ItemName=\"dev1.t1\">\n"
                     "            <Value xsi:type=\"\"></Value>\n"
                     "            <Quality QualityField=\"good\"></Quality>"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("<Items ResultID=\"E_READONLY\" ItemName=\"dev1.t2\"></Items>"), std::string::npos) << got;
  EXPECT_NE(got.find("<Items ResultID=\"E_UNKNOWNITEMNAME\" ItemName=\"nope.x\"></Items>"), std::string::npos);
  EXPECT_NE(got.find("<Errors ID=\"E_UNKNOWNITEMNAME\"></Errors>\n        <Errors ID=\"E_READONLY\"></Errors>"),
            std::string::npos);
  // A cut-off request writes nothing.
  EXPECT_EQ(m.XmlTypeTask("Write", Fixture("write_truncated.xml")), ErrorPage("Missing form name"));
  EXPECT_EQ(w.Writes().size(), 1u);
}

// GetStatus echoes the client's request handle and the start time given to the constructor; Browse
// at the root lists devices as non-items with children, and under dev1 lists each tag by the part
// of its id after the device name.
TEST(OpcXmlDaParse, StatusBrowseProperties) {
  World w;
  parse::XmlDAServerManager m("2023-01-01T00:00:00", w.Env());
  std::string got = m.XmlTypeTask("GetStatus", Fixture("getstatus.xml"));
  EXPECT_NE(got.find("ClientRequestHandle=\"st1\""), std::string::npos);
  EXPECT_NE(got.find("<Status ProductVersion=\"Tervan Gateway\" StartTime=\"2023-01-01T00:00:00\">"),
            std::string::npos);
  EXPECT_NE(got.find("<SupportedInterfaceVersions>XML_DA_Version_1_0</SupportedInterfaceVersions>"), std::string::npos);

  got = m.XmlTypeTask("Browse", Fixture("browse_root.xml"));
  EXPECT_NE(got.find("<Elements Name=\"dev1\" ItemName=\"dev1\" IsItem=\"false\" HasChildren=\"true\">\n"
                     "          <Properties Name=\"dataType\" Description=\"Item Canonical Data Type\">\n"
                     "            <Value xsi:type=\"xsd:type\"></Value>"),
            std::string::npos)
      << got;
  got = m.XmlTypeTask("Browse", Fixture("browse_dev.xml"));
  EXPECT_NE(got.find("<Elements Name=\".t1\" ItemName=\"dev1.t1\" IsItem=\"true\" HasChildren=\"false\">"),
            std::string::npos)
      << got;
  EXPECT_EQ(std::count(got.find("<Elements") == std::string::npos ? got.end() : got.begin(), got.end(), '\n') > 0,
            true);

  // An unsupported property is answered E_INVALIDPID with an empty value, and an empty item name
  // gets E_UNKNOWNITEMNAME with its error text in the reply.
  got = m.XmlTypeTask("GetProperties", Fixture("getprops.xml"));
  EXPECT_NE(got.find("<PropertyLists ItemName=\"dev1.t1\">\n"
                     "          <Properties Name=\"value\" Description=\"Item Value\">\n"
                     "            <Value xsi:type=\"xsd:string\">1.5</Value>\n"
                     "          </Properties>\n"
                     "          <Properties Name=\"quality\" Description=\"Item Quality\">\n"
                     "            <Value xsi:type=\"OPCQuality\">good</Value>\n"
                     "          </Properties>\n"
                     "          <Properties Name=\"description\" Description=\"\" ResultID=\"E_INVALIDPID\">\n"
                     "            <Value xsi:type=\"\"></Value>\n"
                     "          </Properties>\n"
                     "          <Properties Name=\"scanRate\" Description=\"Server Scan Rate\">\n"
                     "            <Value xsi:type=\"xsd:float\">1000</Value>"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("<PropertyLists ItemName=\"\" ResultID=\"E_UNKNOWNITEMNAME\"></PropertyLists>"),
            std::string::npos);
  EXPECT_NE(got.find("<Text>The item ID is not defined in the server address space &#x9;or no longer exists"),
            std::string::npos);
}

// 17 is the length of the searched text, so p lands just after the opening quote; without the
// attribute, as in a fault, the result is an empty string.
std::string HandleOf(const std::string& reply) {
  auto p = reply.find("ServerSubHandle=\"");
  if (p == std::string::npos) return {};
  p += 17;
  return reply.substr(p, reply.find('"', p) - p);
}

// Handles come from the clock's seconds: the first Subscribe at kNow gets kNow, a second in the
// same second gets kNow + 1, so handles stay distinct without the clock moving.
TEST(OpcXmlDaParse, SubscriptionSequences) {
  World w;
  parse::XmlDAServerManager m("2023-01-01T00:00:00", w.Env());
  std::string sub = m.XmlTypeTask("Subscribe", Fixture("subscribe.xml"));
  std::string h = HandleOf(sub);
  EXPECT_EQ(h, std::to_string(kNow));
  EXPECT_NE(sub.find("<ItemValue ClientItemHandle=\"s1\" ValueTypeQualifier=\"VT_R4\" ItemName=\"dev1.t1\">\n"
                     "              <Value xsi:type=\"xsd:float\">1.5</Value>"),
            std::string::npos)
      << sub;
  EXPECT_NE(sub.find("<ItemValue ResultID=\"E_UNKNOWNITEMNAME\" ClientItemHandle=\"\" ItemName=\"nope.x\">"),
            std::string::npos)
      << sub;
  // A second Subscribe in the same second gets its own handle.
  EXPECT_EQ(HandleOf(m.XmlTypeTask("Subscribe", Fixture("subscribe.xml"))), std::to_string(kNow + 1));

  // The fixtures carry the placeholder HANDLE, replaced with the live handle; refresh.xml gets
  // only changed items and also names 999, which is reported invalid, while refresh_all.xml gets
  // every item.
  auto refresh = [&](const char* fx) {
    return m.XmlTypeTask("SubscriptionPolledRefresh", Replace(Fixture(fx), "HANDLE", h));
  };
  // Nothing has changed since Subscribe, so the item list is empty but still carries the
  // subscription handle.
  std::string r = refresh("refresh.xml");
  EXPECT_NE(r.find("<InvalidServerSubHandles>999</InvalidServerSubHandles>"), std::string::npos) << r;
  EXPECT_NE(r.find("<RItemList SubscriptionHandle=\"" + h + "\"></RItemList>"), std::string::npos) << r;
  r = refresh("refresh_all.xml");
  EXPECT_NE(r.find("ClientItemHandle=\"s1\" ValueTypeQualifier=\"VT_BSTR\""), std::string::npos) << r;

  // Value change, then the quality of t3 appears as Error: answered bad.
  w.cache.InsertCache({{"dev1.t1", 0xC0, "2.5", kNow}, {"dev1.t3", 0x00, "0", kNow}});
  r = refresh("refresh.xml");
  EXPECT_NE(r.find("ItemName=\"dev1.t1\">\n            <Value xsi:type=\"xsd:float\">2.5</Value>\n"
                   "            <Quality QualityField=\"good\"></Quality>"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("ItemName=\"dev1.t3\">\n            <Value xsi:type=\"xsd:float\">0</Value>\n"
                   "            <Quality QualityField=\"bad\"></Quality>"),
            std::string::npos)
      << r;
  // t3's value text was not stored with its new quality: answered once more.
  r = refresh("refresh.xml");
  EXPECT_NE(r.find("ItemName=\"dev1.t3\""), std::string::npos) << r;
  EXPECT_EQ(r.find("ItemName=\"dev1.t1\""), std::string::npos) << r;
  // t3 has now been stored as answered, so nothing differs and the list is empty again.
  r = refresh("refresh.xml");
  EXPECT_NE(r.find("<RItemList SubscriptionHandle=\"" + h + "\"></RItemList>"), std::string::npos) << r;
  // Quality back to Good with another value; then ReturnAllItems shows the bad quality as bad.
  w.cache.InsertCache({{"dev1.t1", 0x00, "3", kNow}});
  r = refresh("refresh_all.xml");
  EXPECT_NE(r.find("<Value xsi:type=\"xsd:float\">3</Value>\n            <Quality QualityField=\"bad\">"),
            std::string::npos)
      << r;

  // Cancel: the handle becomes invalid.
  std::string c = m.XmlTypeTask("SubscriptionCancel", Replace(Fixture("cancel.xml"), "HANDLE", h));
  EXPECT_NE(c.find("<SubCancelResponse ClientRequestHandle=\"c1\" xmlns="), std::string::npos) << c;
  r = refresh("refresh.xml");
  EXPECT_NE(r.find("<InvalidServerSubHandles>" + h + "</InvalidServerSubHandles>"), std::string::npos) << r;
}

// With a 60-second expiry, a is made at kNow and b at kNow+1; at kNow+51 the refresh renews b; at
// kNow+71 a is 71 seconds old and gone, while b is 20 seconds past its last use, so only b remains
// and a is reported invalid.
TEST(OpcXmlDaParse, SubscriptionsExpire) {
  World w;
  auto env = w.Env();
  env.subscription_expiry = 60;
  parse::XmlDAServerManager m("2023-01-01T00:00:00", env);
  std::string a = HandleOf(m.XmlTypeTask("Subscribe", Fixture("subscribe.xml")));
  w.now += 1;
  std::string b = HandleOf(m.XmlTypeTask("Subscribe", Fixture("subscribe.xml")));
  w.now += 50;
  // Naming b keeps it alive.
  m.XmlTypeTask("SubscriptionPolledRefresh", Replace(Fixture("refresh.xml"), "HANDLE", b));
  w.now += 20;
  EXPECT_EQ(m.Handles(), std::vector<std::string>{b});
  std::string r = m.XmlTypeTask("SubscriptionPolledRefresh", Replace(Fixture("refresh.xml"), "HANDLE", a));
  EXPECT_NE(r.find("<InvalidServerSubHandles>" + a + "</InvalidServerSubHandles>"), std::string::npos);
}

// Four threads each make 200 subscriptions and cancel the odd-numbered 100, so 4 × 100 survive;
// Handles must list exactly 400 distinct entries, showing handles made in the same second do not
// collide under contention.
TEST(OpcXmlDaParse, ConcurrentSubscriptionWork) {
  World w;
  parse::XmlDAServerManager m("2023-01-01T00:00:00", w.Env());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string h = HandleOf(m.XmlTypeTask("Subscribe", Fixture("subscribe.xml")));
        w.cache.InsertCache({{"dev1.t1", 0xC0, std::to_string(t * 1000 + i), kNow}});
        m.XmlTypeTask("SubscriptionPolledRefresh", Replace(Fixture("refresh.xml"), "HANDLE", h));
        if (i % 2) m.XmlTypeTask("SubscriptionCancel", Replace(Fixture("cancel.xml"), "HANDLE", h));
      }
    });
  for (auto& t : ts) t.join();
  auto hs = m.Handles();
  EXPECT_EQ(hs.size(), 400u);
  EXPECT_EQ(std::set<std::string>(hs.begin(), hs.end()).size(), 400u);
}

// Each case builds a fresh database with the given right_protocol rows: a NULL conf gives port
// 8085, an empty object gives 0, with a row that is not JSON followed by a valid one the valid
// port wins, and no row at all gives 0 without an error.
TEST(OpcXmlDaConfig, Rows) {
  struct Case {
    std::vector<std::string> rows;  // conf texts, "NULL" for NULL
    int port;
  } cases[] = {
      {{"NULL"}, 8085}, {{"{\"port\":8090}"}, 8090}, {{"{}"}, 0}, {{"not json", "{\"port\":8091}"}, 8091}, {{}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The pid and case index in the file name keep concurrent test processes and successive cases
    // from sharing a database.
    auto path = std::filesystem::temp_directory_path() /
                ("opcda_conf_" + std::to_string(getpid()) + "_" + std::to_string(n++) + ".db");
    std::vector<std::string> sql{testsupport::SchemaSQL()};
    for (const auto& r : c.rows)
      sql.push_back("INSERT INTO right_protocol (name, simple, conf) VALUES ('OPCDAXML', 0, " +
                    (r == "NULL" ? std::string("NULL") : "'" + r + "'") + ")");
    std::string err;
    ASSERT_TRUE(testsupport::BuildConfigDb(path.string(), sql, &err)) << err;
    auto db = utils::sqldb::DB::OpenReadOnly(path.string());
    auto [conf, e] = configs::GetServiceConfig(*db);
    EXPECT_FALSE(e);
    EXPECT_EQ(conf.Port, c.port);
    std::filesystem::remove(path);
  }
}

// ---- the server over loopback -------------------------------------------------------

struct Served {
  // Declared before srv, so it is destroyed after the server that points into it; results likewise
  // outlives srv.
  World w;
  std::filesystem::path db_path;
  std::ostringstream results;
  std::shared_ptr<XMLDA> srv;
  std::stop_source stop;

  // The default configuration binds an ephemeral port (0), caps request bodies at 4096 bytes, sets
  // wsQueue to 64 and allows one extra origin, which OriginTable relies on.
  explicit Served(const std::string& conf =
                      "{\"port\":0,\"maxRequestBytes\":4096,\"wsQueue\":64,"
                      "\"allowedOrigins\":[\"http://panel.example:9000\"]}",
                  std::chrono::milliseconds ws_idle = websocket::kIdleTimeout) {
    db_path = std::filesystem::temp_directory_path() / ("opcda_" + std::to_string(getpid()) + ".db");
    std::string err;
    EXPECT_TRUE(testsupport::BuildConfigDb(
        db_path.string(),
        {testsupport::SchemaSQL(),
         "INSERT INTO right_protocol (name, simple, conf) VALUES ('OPCDAXML', 0, '" + conf + "')"},
        &err))
        << err;
    Options o;
    // A zero delay makes the server listen at once instead of after the default two seconds.
    o.start_delay = 0ms;
    o.structure = w.reg.get();
    o.cache = &w.cache;
    auto env = w.Env();
    o.publish_write = env.publish_write;
    o.results = &results;
    o.ws_idle_timeout = ws_idle;
    srv = std::make_shared<XMLDA>(o);
    srv->SetConfigure(utils::sqldb::DB::OpenReadOnly(db_path.string()));
    EXPECT_FALSE(srv->Start(stop.get_token()));
    // Port stays 0 until the server listens, so this polls for up to about two seconds; callers
    // then assert a nonzero port, so a server that never bound fails quickly.
    for (int i = 0; i < 200 && srv->Port() == 0; ++i) std::this_thread::sleep_for(10ms);
  }
  // Stop is requested before any member is destroyed, so the server shuts down while World and
  // results still exist.
  ~Served() {
    stop.request_stop();
    std::filesystem::remove(db_path);
  }
  int port() const { return srv->Port(); }
};

// Runs curl; returns "<status>\n<headers>\n<body>".
std::string Curl(const std::string& args) {
  std::string cmd = "curl -s -m 10 -i " + args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Returns "" when no blank line separates head and body, as when curl could not connect.
std::string Body(const std::string& resp) {
  auto p = resp.find("\r\n\r\n");
  return p == std::string::npos ? "" : resp.substr(p + 4);
}

TEST(OpcXmlDaServer, SoapOverCurl) {
  Served s;
  ASSERT_NE(s.port(), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(s.port());
  std::string fx = std::string(GW_SOURCE_DIR) + "/tests/fixtures/opcxmlda/";
  std::string r = Curl(
      "-H 'SOAPAction: \"http://opcfoundation.org/webservices/XMLDA/1.0/Read\"' "
      "-H 'Content-Type: text/xml' --data-binary @" +
      fx + "read.xml " + url + "/soap");
  EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
  EXPECT_NE(r.find("Content-Type: text/xml; charset=utf-8"), std::string::npos) << r;
  EXPECT_NE(Body(r).find("<ReadResponse"), std::string::npos) << r;
  EXPECT_EQ(Body(r).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n  <soap:Envelope", 0), 0u);

  r = Curl("--data-binary @" + fx + "read.xml " + url + "/soap");  // no SOAPAction
  // Without a SOAPAction header the answer is still 200 but with an empty body, unlike an unknown
  // action, which gets the error page.
  EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
  EXPECT_EQ(Body(r), "");
  r = Curl("-H 'SOAPAction: read' --data-binary @" + fx + "read.xml " + url + "/soap");
  EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
  EXPECT_NE(Body(r).find("Form read is not defined"), std::string::npos);
  // Only /soap itself serves SOAP: a path below it and the root are 404, while /ws/x lies under
  // the live view and a plain GET to it is 400.
  r = Curl(url + "/soap/x");
  EXPECT_EQ(r.rfind("HTTP/1.1 404", 0), 0u) << r;
  r = Curl(url + "/");
  EXPECT_EQ(r.rfind("HTTP/1.1 404", 0), 0u) << r;
  r = Curl(url + "/ws/x");  // not an upgrade
  EXPECT_EQ(r.rfind("HTTP/1.1 400", 0), 0u) << r;
  // A body over the limit (4096 here), with and without Expect.
  std::string big = (std::filesystem::temp_directory_path() / "opcda_big.xml").string();
  {
    std::ofstream f(big);
    f << std::string(10000, 'x');
  }
  // The first request lets curl decide whether to send Expect: 100-continue; the empty Expect
  // header in the second turns that off, so the limit must also hold once the body has started to
  // arrive.
  r = Curl("-H 'SOAPAction: Read' --data-binary @" + big + " " + url + "/soap");
  EXPECT_EQ(r.rfind("HTTP/1.1 413", 0), 0u) << r;
  r = Curl("-H 'Expect:' -H 'SOAPAction: Read' --data-binary @" + big + " " + url + "/soap");
  EXPECT_EQ(r.rfind("HTTP/1.1 413", 0), 0u) << r;
  std::filesystem::remove(big);
  // Keep-alive: two requests on one connection.
  r = Curl("-H 'SOAPAction: GetStatus' --data-binary @" + fx + "getstatus.xml " + url +
           "/soap --next -s -i -H "
           "'SOAPAction: GetStatus' --data-binary @" +
           fx + "getstatus.xml " + url + "/soap");
  // --next sends a second request in the same curl run, reusing the connection; finding the
  // response tag twice shows the connection stayed open after the first reply.
  EXPECT_EQ(std::count(r.begin(), r.end(), '\n') > 10, true);
  size_t first = r.find("<GetStatusResponse"), second = r.find("<GetStatusResponse", first + 1);
  EXPECT_NE(second, std::string::npos) << r;
}

// The configured cap on subscription entries reaches the subscriptions, and
// the refusal, a SOAP fault, goes out with status 500; within the cap the
// same Subscribe is answered 200.
TEST(OpcXmlDaServer, SubscribePastTheConfiguredCapIsAFaultWithStatus500) {
  std::string fx = std::string(GW_SOURCE_DIR) + "/tests/fixtures/opcxmlda/";
  std::string args = "-H 'SOAPAction: Subscribe' --data-binary @" + fx + "subscribe.xml ";
  {
    // subscribe.xml asks for more entries than a cap of 1 allows but no more than 2, so the same
    // request is refused in the first block and admitted in the second.
    Served s("{\"port\":0,\"maxSubscriptionItems\":1}");
    ASSERT_NE(s.port(), 0);
    std::string r = Curl(args + "http://127.0.0.1:" + std::to_string(s.port()) + "/soap");
    EXPECT_EQ(r.rfind("HTTP/1.1 500", 0), 0u) << r;
    EXPECT_NE(Body(r).find("opc:E_OUTOFMEMORY"), std::string::npos) << r;
  }
  Served s("{\"port\":0,\"maxSubscriptionItems\":2}");
  ASSERT_NE(s.port(), 0);
  std::string r = Curl(args + "http://127.0.0.1:" + std::to_string(s.port()) + "/soap");
  EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
  EXPECT_NE(Body(r).find("<SubscribeResponse"), std::string::npos) << r;
}

// Three malformed requests, each on its own connection: a request line that is not HTTP, a
// Content-Length that is not a number, and a header block of over 70,000 bytes. Each must get a
// 400, and a normal GetStatus is still answered afterwards.
TEST(OpcXmlDaServer, BadHttpIsAnsweredAndTheServerGoesOn) {
  Served s;
  ASSERT_NE(s.port(), 0);
  for (std::string raw :
       {std::string("GARBAGE\r\n\r\n"), std::string("POST /soap HTTP/1.1\r\nContent-Length: x\r\n\r\n"),
        std::string("POST /soap HTTP/1.1\r\nHost: a\r\n") + std::string(70000, 'h') + "\r\n\r\n"}) {
    boost::asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port())});
    beast::error_code ec;
    boost::asio::write(sock, boost::asio::buffer(raw), ec);
    std::string got(64, '\0');
    // One read_some is enough to see the status line at the start of the answer; on error the text
    // is cleared, so a failing case prints an empty answer.
    size_t n = sock.read_some(boost::asio::buffer(got), ec);
    got.resize(ec ? 0 : n);
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << raw.substr(0, 40) << " -> " << got;
  }
  std::string r = Curl("-H 'SOAPAction: GetStatus' --data-binary @" + std::string(GW_SOURCE_DIR) +
                       "/tests/fixtures/opcxmlda/getstatus.xml http://127.0.0.1:" + std::to_string(s.port()) + "/soap");
  EXPECT_NE(r.find("<GetStatusResponse"), std::string::npos) << r;
}

// A small WebSocket client of the test.
struct WsClient {
  boost::asio::io_context ioc;
  wsns::stream<tcp::socket> ws{ioc};
  // `rcvbuf` > 0: the socket's receive buffer (small: a client that does
  // not read holds little in its kernel buffers).
  beast::error_code Connect(int port, const std::string& origin = "", const std::string& path = "/ws/",
                            int rcvbuf = 0) {
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    // The socket is opened before connecting, so a receive buffer size set here applies from the
    // start of the connection.
    ws.next_layer().open(ep.protocol());
    if (rcvbuf > 0) ws.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(rcvbuf));
    ws.next_layer().connect(ep);
    // The decorator adds an Origin header only when one is given, so the default client sends none
    // and OriginTable can test both cases.
    ws.set_option(wsns::stream_base::decorator([origin](wsns::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    beast::error_code ec;
    // The handshake reports its error instead of throwing, so tests can expect a refusal (403 or
    // 503) as a set error code.
    ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
    return ec;
  }
  void Send(const std::string& s) { ws.write(boost::asio::buffer(s)); }
  // The next message, or "" after `timeout` (the read stays pending for the
  // next call).
  std::string Next(std::chrono::milliseconds timeout = 3000ms) {
    // Only one async_read may be outstanding on a stream, so a read that timed out is kept and its
    // result taken by a later call; restart is needed because the context stops whenever it runs
    // out of work.
    if (!pending) {
      pending = true;
      ws.async_read(buf, [this](beast::error_code ec, size_t) {
        pending = false;
        ready = true;
        msg = ec ? "" : beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
      });
    }
    ioc.restart();
    auto until = std::chrono::steady_clock::now() + timeout;
    // Runs handlers one at a time until the completion handler sets ready or the time is up; the
    // handler copies the message out and empties buf, so the next read starts clean.
    while (!ready && std::chrono::steady_clock::now() < until)
      ioc.run_one_for(until - std::chrono::steady_clock::now());
    if (!ready) return "";
    ready = false;
    return msg;
  }
  beast::flat_buffer buf;
  bool pending = false, ready = false;
  std::string msg;
};

// A plain connection of the test's to the server.
struct RawConn {
  // Stays -1 when connect fails; tests assert fd >= 0 before using the connection.
  int fd = -1;
  explicit RawConn(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawConn() {
    if (fd >= 0) ::close(fd);
  }
  // Copying is deleted because the destructor closes fd; a copy would close the same descriptor
  // twice.
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  // This end's address and port ("127.0.0.1:40000").
  std::string Local() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return "";
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  // All of `s`, or as much as the server takes before it closes.
  void Send(const std::string& s) {
    // MSG_NOSIGNAL keeps a send to a connection the server has closed from raising SIGPIPE; the
    // loop stops at the first failure, so a refused request is sent only in part.
    for (size_t off = 0; off < s.size();) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // What the server sends until it closes the connection, `limit` passes
  // or (when not empty) `until_text` has come; `closed` tells whether the
  // server closed.
  std::string ReadUntilClosed(std::chrono::milliseconds limit, bool* closed, const std::string& until_text = "") {
    std::string got;
    *closed = false;
    char buf[4096];
    // Polls in 20 ms steps so the time limit and until_text are checked often; recv returning 0 or
    // an error counts as the server closing, which tells refused requests apart from ones left
    // waiting.
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until &&
         (until_text.empty() || got.find(until_text) == std::string::npos);) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

// Chunk sizes in chunked transfer encoding are hexadecimal; e.g. Hex(100) gives "64".
std::string Hex(size_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "%zx", n);
  return b;
}

// Standard output, where the log lines go, while it lives.
class StdoutCapture {
 public:
  // gtest keeps one stdout capture at a time; the destructor ends a capture that Take never ended,
  // e.g. after an ASSERT returned early, so the next capture can begin.
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_) testing::internal::GetCapturedStdout();
  }
  std::string Take() {
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

// The lines of `log` that hold `s`.
std::vector<std::string> LinesWith(const std::string& log, const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(s) != std::string::npos) out.push_back(line);
  return out;
}

// However a request is framed, what it carries besides its body (request
// line, headers, chunk lines with their extensions, trailer) counts against
// the header limit (64 KiB) and its body against maxRequestBytes. Each row
// sends its bytes and then nothing more: a server that waits for the end of
// an endless line (the read time-out here is a minute) answers nothing, one
// that holds a bounded buffer answers and closes the connection. A refusal
// says which bound the request passed, in its answer and in an ERROR line
// naming the peer; each row has a server of its own, so the rate limit of
// those lines holds none of them back.
TEST(OpcXmlDaServer, RequestFramingIsBounded) {
  // A read time-out of a minute is far longer than the five-second read below, so any answer seen
  // must come from the framing bounds and not from a time-out.
  const std::string conf = "{\"port\":0,\"maxRequestBytes\":4096,\"readTimeoutMs\":60000}";
  const std::string head =
      "POST /soap HTTP/1.1\r\nHost: a\r\nSOAPAction: GetStatus\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  std::string small_chunks;  // 40 one-byte chunks with 2,000-byte extensions: 80 KB besides a 40-byte body
  for (int i = 0; i < 40; ++i) small_chunks += "1;e=" + std::string(2000, 'e') + "\r\na\r\n";
  const std::string status = Fixture("getstatus.xml");
  // A valid chunked GetStatus in two chunks, the first with an extension, ended by a trailer
  // header; it stays under both limits and must be answered 200. The fixture must be longer than
  // 100 bytes for the split.
  const std::string well_framed = Hex(100) + ";part=1\r\n" + status.substr(0, 100) + "\r\n" + Hex(status.size() - 100) +
                                  "\r\n" + status.substr(100) + "\r\n0\r\nX-Sum: 1\r\n\r\n";
  const char* framing = "request framing too large\n";
  const char* framing_line = "refused: framing larger than 65536 bytes";
  const char* body_answer = "request body too large\n";
  const char* body_line = "refused: body larger than maxRequestBytes (4096 bytes)";
  // In the chunked-body row the first chunk is 0x1000 = 4096 bytes, exactly the limit, and the
  // one-byte chunk after it makes 4097; the Content-Length row states 4097 as well. The endless
  // header is answered 400 instead of 413, with no ERROR line.
  struct Case {
    const char* name;
    std::string raw;
    const char* answer;  // the start of the answer
    const char* body;    // the answer's body (for the 200, a part of it)
    const char* line;    // what the ERROR line naming the peer says after the peer, if one is due
  } cases[] = {
      {"endless chunk line", head + "10;ext=" + std::string(70000, 'x'), "HTTP/1.1 413", framing, framing_line},
      {"endless trailer", head + "10\r\n" + std::string(16, 'a') + "\r\n0\r\nX-Trailer: " + std::string(70000, 'y'),
       "HTTP/1.1 413", framing, framing_line},
      {"chunk extensions past the limit together", head + small_chunks + "0\r\n\r\n", "HTTP/1.1 413", framing,
       framing_line},
      {"chunked body past maxRequestBytes", head + "1000\r\n" + std::string(4096, 'b') + "\r\n1\r\nb\r\n",
       "HTTP/1.1 413", body_answer, body_line},
      {"Content-Length past maxRequestBytes",
       "POST /soap HTTP/1.1\r\nHost: a\r\nSOAPAction: GetStatus\r\nContent-Length: 4097\r\n\r\n", "HTTP/1.1 413",
       body_answer, body_line},
      {"endless header", "POST /soap HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70000, 'h'), "HTTP/1.1 400",
       "400 Bad Request", nullptr},
      {"well framed chunked request", head + well_framed, "HTTP/1.1 200", "<GetStatusResponse", nullptr},
  };
  // Each row gets its own Served and its own stdout capture, started before the connection, so the
  // ERROR line about that peer is caught.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s(conf);
    ASSERT_NE(s.port(), 0);
    StdoutCapture out;
    RawConn conn(s.port());
    ASSERT_GE(conn.fd, 0);
    conn.Send(c.raw);
    bool closed = false;
    // Every row must end with the server closing; the 200 row does so because its request asked
    // for Connection: close.
    std::string got = conn.ReadUntilClosed(testsupport::Scaled(5s), &closed);
    const std::string log = out.Take();
    EXPECT_EQ(got.rfind(c.answer, 0), 0u) << got.substr(0, 200);
    EXPECT_TRUE(closed);
    const auto end = got.find("\r\n\r\n");
    const std::string body = end == std::string::npos ? "" : got.substr(end + 4);
    // Refusals are compared whole, so their body must be exactly the one-line text; for the 200
    // only the response tag is looked for.
    if (std::string(c.answer) == "HTTP/1.1 200") {
      EXPECT_NE(body.find(c.body), std::string::npos) << got;
    } else {
      EXPECT_EQ(body, c.body);
    }
    if (c.line) {
      // conn.Local gives this connection's own port, so the lines found concern this peer only;
      // exactly one must exist, at ERROR level, naming the bound that was passed.
      const auto lines = LinesWith(log, " request from " + conn.Local() + " ");
      EXPECT_EQ(lines.size(), 1u) << log;
      for (const auto& l : lines) {
        EXPECT_NE(l.find(" ERROR OPCXMLDA "), std::string::npos) << l;
        EXPECT_NE(l.find(std::string(" ") + c.line), std::string::npos) << l;
      }
    }
  }
}

// A complete GetStatus with an exact Content-Length; extra_header, when given, must end in CRLF
// and goes before that header.
std::string GetStatusRequest(const std::string& extra_header = "") {
  const std::string body = Fixture("getstatus.xml");
  return "POST /soap HTTP/1.1\r\nHost: a\r\nSOAPAction: GetStatus\r\n" + extra_header +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// With maxConnections 4, a live-view client and three silent connections
// take every place: each further connection is closed at once, while those
// held go on being served. Once they have gone, a request is answered again.
TEST(OpcXmlDaServer, ConnectionsPastTheLimitAreClosedAtOnce) {
  // Long read and idle times keep the held connections from timing out during the test, so only
  // the cap can close the extra ones.
  Served s("{\"port\":0,\"maxConnections\":4,\"readTimeoutMs\":60000,\"idleTimeoutMs\":60000}");
  ASSERT_NE(s.port(), 0);
  auto ws = std::make_unique<WsClient>();
  ASSERT_FALSE(ws->Connect(s.port()));
  // Waiting for ClientCount makes sure the live-view client holds its place before the raw
  // connections arrive.
  for (int i = 0; i < 500 && s.srv->Ws()->ClientCount() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.srv->Ws()->ClientCount(), 1u);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>(s.port()));
    ASSERT_GE(held.back()->fd, 0);
  }
  bool closed = false;
  for (int i = 0; i < 3; ++i) {
    RawConn extra(s.port());
    ASSERT_GE(extra.fd, 0);
    // The kernel accepts an extra connection, but the server closes it without sending a byte, so
    // the read is empty and ends in a close.
    EXPECT_EQ(extra.ReadUntilClosed(testsupport::Scaled(2s), &closed), "");
    EXPECT_TRUE(closed) << "connection " << i << " past the limit";
  }
  // Those held are served.
  held[2]->ReadUntilClosed(200ms, &closed);
  EXPECT_FALSE(closed);
  held[0]->Send(GetStatusRequest());
  std::string got = held[0]->ReadUntilClosed(testsupport::Scaled(3s), &closed, "</soap:Envelope>");
  EXPECT_NE(got.find("<GetStatusResponse"), std::string::npos) << got;
  EXPECT_FALSE(closed);
  ws->Send(R"({"type":"read","ids":["dev1.t1"]})");
  EXPECT_NE(ws->Next().find("\"val\":\"1.5\""), std::string::npos);

  // Closing the held connections and the WebSocket client frees their places, but the server may
  // notice only after a while, hence the retry loop with a fresh connection each time.
  held.clear();
  ws.reset();
  bool answered = false;
  for (auto until = std::chrono::steady_clock::now() + testsupport::Scaled(5s);
       !answered && std::chrono::steady_clock::now() < until;) {
    RawConn c(s.port());
    c.Send(GetStatusRequest("Connection: close\r\n"));
    answered = c.ReadUntilClosed(testsupport::Scaled(2s), &closed).find("<GetStatusResponse") != std::string::npos;
    if (!answered) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(answered);
}

// b connects under a deeper path to show that paths below /ws/ upgrade. a's read returns t1's
// cached value; t3 has none and is left out of the reply, yet later pushes of t3 still reach a.
TEST(OpcXmlDaWebSocket, ReadPushWrite) {
  Served s;
  ASSERT_NE(s.port(), 0);
  WsClient a, b;
  ASSERT_FALSE(a.Connect(s.port()));
  ASSERT_FALSE(b.Connect(s.port(), "", "/ws/deeper/path"));
  a.Send(R"({"type":"read","ids":["dev1.t1","dev1.t3"]})");
  EXPECT_EQ(
      a.Next(),
      R"({"code":200,"data":[{"id":"dev1.t1","status":"Good","val":"1.5","timestamp":1699999980}],"message":""})");
  b.Send(R"({"type":"read","ids":["dev1.t3"]})");
  EXPECT_EQ(b.Next(), R"({"code":200,"data":[],"message":""})");
  a.Send(R"({"type":"read","ids":["dev1.t3"]})");  // again: no duplicate pushes later
  EXPECT_NE(a.Next().find("\"data\":[]"), std::string::npos);
  a.Send(R"({"type":"subscribe","ids":["dev1.t2"]})");  // ignored
  a.Send("not json");                                   // logged, ignored
  for (int i = 0; i < 200 && s.srv->Ws()->ClientCount() < 2; ++i) std::this_thread::sleep_for(10ms);
  // Each client gets one message holding only the ids it has read, in the batch's order; t2 goes
  // to nobody because the subscribe message was ignored.
  s.srv->Ws()->Collect({{"dev1.t2", 0xC0, "9", 1}, {"dev1.t3", 0xC0, "5", 2}, {"dev1.t1", 0xC0, "6", 3}});
  EXPECT_EQ(
      a.Next(),
      R"({"code":200,"data":[{"id":"dev1.t3","status":"Good","val":"5","timestamp":2},{"id":"dev1.t1","status":"Good","val":"6","timestamp":3}],"message":""})");
  EXPECT_EQ(b.Next(), R"({"code":200,"data":[{"id":"dev1.t3","status":"Good","val":"5","timestamp":2}],"message":""})");
  EXPECT_EQ(a.Next(300ms), "");  // one push only

  // Writes: the later writer of a tag gets the answer, failed results too.
  a.Send(R"({"type":"write","id":"dev1.t1","val":"11"})");
  b.Send(R"({"type":"write","id":"dev1.t1","val":"12"})");
  for (int i = 0; i < 300 && s.w.Writes().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.w.Writes().size(), 2u);
  EXPECT_EQ(s.w.Writes()[1], (model::WriteItemList{{"dev1.t1", "12"}}));
  s.srv->Ws()->WriteResponse({"dev1.t1", "12", false});
  EXPECT_EQ(b.Next(), R"({"code":200,"data":"dev1.t1","message":""})");
  EXPECT_EQ(a.Next(300ms), "");
  EXPECT_NE(s.results.str().find("{dev1.t1 12 false}"), std::string::npos);

  // A client that closes is forgotten; its pending write is answered to nobody.
  b.Send(R"({"type":"write","id":"dev1.t2","val":"1"})");
  b.ws.close(wsns::close_code::normal);
  for (int i = 0; i < 300 && s.srv->Ws()->ClientCount() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.srv->Ws()->ClientCount(), 1u);
  s.srv->Ws()->WriteResponse({"dev1.t2", "1", true});
  s.srv->Ws()->Collect({{"dev1.t3", 0xC0, "7", 4}});
  EXPECT_NE(a.Next().find("\"val\":\"7\""), std::string::npos);
}

// A write of the live view whose publishing waits (a full write pipeline)
// holds the view's write lane only: the view's reads and SOAP reads are
// answered meanwhile, and the writes leave in the order they were asked for
// once publishing goes on.
TEST(OpcXmlDaWebSocket, StalledWritePublishHoldsOnlyItsLane) {
  // hold makes World's publish_write spin; Release clears it on any exit, including a failed
  // ASSERT, so the server thread blocked in publish can finish before Served is destroyed.
  Served s;
  ASSERT_NE(s.port(), 0);
  s.w.hold = true;
  struct Release {
    std::atomic<bool>& hold;
    ~Release() { hold = false; }
  } release{s.w.hold};
  WsClient a, b;
  ASSERT_FALSE(a.Connect(s.port()));
  ASSERT_FALSE(b.Connect(s.port()));
  // Three writes queue on a's lane behind the first, which is stuck in publish; the 200 ms pause
  // lets the first reach publish before b reads.
  for (int i = 1; i <= 3; ++i) a.Send(R"({"type":"write","id":"dev1.t1","val":")" + std::to_string(i) + "\"}");
  std::this_thread::sleep_for(200ms);
  b.Send(R"({"type":"read","ids":["dev1.t1"]})");
  EXPECT_NE(b.Next(2s).find("\"val\":\"1.5\""), std::string::npos);
  std::string r = Curl("-H 'SOAPAction: Read' --data-binary @" + std::string(GW_SOURCE_DIR) +
                       "/tests/fixtures/opcxmlda/read.xml http://127.0.0.1:" + std::to_string(s.port()) + "/soap");
  EXPECT_NE(Body(r).find("<ReadResponse"), std::string::npos) << r;
  EXPECT_TRUE(s.w.Writes().empty());
  s.w.hold = false;
  ASSERT_TRUE([&] {
    for (int i = 0; i < 300 && s.w.Writes().size() < 3; ++i) std::this_thread::sleep_for(10ms);
    return s.w.Writes().size() == 3;
  }());
  // Once released, the writes must arrive in the order sent, each as its own list.
  EXPECT_EQ(s.w.Writes(),
            (std::vector<model::WriteItemList>{{{"dev1.t1", "1"}}, {{"dev1.t1", "2"}}, {{"dev1.t1", "3"}}}));
}

// The table shows an empty origin is accepted, a same-host origin matches regardless of case and
// port, a bracketed IPv6 host matches, a host that merely begins with the Host's name is refused,
// and the literal "null" origin is refused.
TEST(OpcXmlDaWebSocket, OriginTable) {
  struct Case {
    std::string origin, host;
    bool ok;
  } cases[] = {
      {"", "127.0.0.1:8085", true},
      {"http://127.0.0.1:3000", "127.0.0.1:8085", true},
      {"http://GATEWAY.local", "gateway.local:8085", true},
      {"http://[::1]:80", "[::1]:8085", true},
      {"http://evil.example", "127.0.0.1:8085", false},
      {"http://127.0.0.1.evil.example", "127.0.0.1:8085", false},
      {"http://panel.example:9000", "127.0.0.1:8085", true},
      {"null", "127.0.0.1:8085", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(websocket::OriginAllowed(c.origin, c.host, {"http://panel.example:9000"}), c.ok) << c.origin;

  // The same rule holds over the wire: a refused origin fails the Beast handshake, and a raw
  // upgrade from curl gets status 403.
  Served s;
  WsClient a, b, c;
  EXPECT_FALSE(a.Connect(s.port(), "http://127.0.0.1:1234"));
  EXPECT_TRUE(b.Connect(s.port(), "http://evil.example"));
  EXPECT_FALSE(c.Connect(s.port(), "http://panel.example:9000"));
  std::string r = Curl(
      "-H 'Origin: http://evil.example' -H 'Connection: Upgrade' -H 'Upgrade: websocket' "
      "-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "
      "http://127.0.0.1:" +
      std::to_string(s.port()) + "/ws/");
  EXPECT_EQ(r.rfind("HTTP/1.1 403", 0), 0u) << r;
}

// The tag is added to the World's structure, which the server reads through its pointer, so the
// live view knows it at once; with no cached value both reads answer empty data.
TEST(OpcXmlDaWebSocket, StalledClientDoesNotDelayOthers) {
  Served s;
  s.w.reg->InsertTag({"big", "drv", "dev1", model::AV});
  WsClient slow, fast;
  ASSERT_FALSE(slow.Connect(s.port()));
  ASSERT_FALSE(fast.Connect(s.port()));
  slow.Send(R"({"type":"read","ids":["big"]})");
  fast.Send(R"({"type":"read","ids":["big"]})");
  EXPECT_NE(slow.Next().find("\"data\":[]"), std::string::npos);
  EXPECT_NE(fast.Next().find("\"data\":[]"), std::string::npos);
  // The slow client reads nothing more; 64 KiB records fill its socket and
  // then its queue, and it is closed. The fast client gets every batch.
  std::string val(64 * 1024, 'v');
  // fast must get each of the 300 pushes within Next's three-second wait, one message per Collect,
  // while slow's unread 64 KiB values pile up until the server drops it.
  int got = 0;
  for (int i = 0; i < 300; ++i) {
    s.srv->Ws()->Collect({{"big", 0xC0, val, i}});
    if (!fast.Next().empty()) ++got;
  }
  EXPECT_EQ(got, 300);
  for (int i = 0; i < 300 && s.srv->Ws()->ClientCount() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.srv->Ws()->ClientCount(), 1u);
}

// Clients that never read, each subscribed to 5,000 tags (answers of about
// 0.5 MB): the bytes waiting for them stay under their limit until they are
// closed, while a client that reads gets every update. Upgrades beyond the
// client limit are refused with 503 until a client has gone.
TEST(OpcXmlDaWebSocket, SilentClientsHoldBoundedBytes) {
  // A 1 MiB queue limit per client; wsMaxClients 5 lets in four silent clients and one reader and
  // refuses a sixth.
  constexpr size_t kLimit = 1 << 20;
  Served s("{\"port\":0,\"wsQueueBytes\":" + std::to_string(kLimit) + ",\"wsMaxClients\":5}");
  ASSERT_NE(s.port(), 0);
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) {
    ids.push_back("bulk.t" + std::to_string(i));
    s.w.reg->InsertTag({ids.back(), "drv", "dev1", model::AV});
  }
  const std::string read = R"({"type":"read","ids":)" + nlohmann::json(ids).dump() + "}";
  WsClient silent[4], reader;
  for (auto& c : silent) {
    // A 4096-byte receive buffer keeps little in the kernel, so unread pushes pile up in the
    // server's queue, where the limit applies.
    ASSERT_FALSE(c.Connect(s.port(), "", "/ws/", 4096));
    c.Send(read);
    EXPECT_NE(c.Next().find("\"data\":[]"), std::string::npos);
  }
  ASSERT_FALSE(reader.Connect(s.port()));
  reader.Send(read);
  EXPECT_NE(reader.Next().find("\"data\":[]"), std::string::npos);

  WsClient sixth;
  // Past the cap the Beast handshake fails, and curl's raw upgrade shows the status is 503.
  EXPECT_TRUE(sixth.Connect(s.port()));
  std::string r = Curl(
      "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' http://127.0.0.1:" +
      std::to_string(s.port()) + "/ws/");
  EXPECT_EQ(r.rfind("HTTP/1.1 503", 0), 0u) << r;

  model::Records batch;
  for (const auto& id : ids) batch.push_back({id, 0xC0, std::string(40, 'v'), 0});
  // The size of one push plus 64 bytes of slack; the bound below allows each of the five clients
  // its limit plus one such message.
  const size_t message = model::MarshalRecords(batch).size() + 64;
  size_t most = 0;
  int got = 0;
  for (int i = 0; i < 20; ++i) {
    // Fresh timestamps make each round's batch a change and let the reader match that round's push
    // by its timestamp.
    for (auto& rec : batch) rec.Timestamp = 1000 + i;
    s.srv->Ws()->Collect(batch);
    most = std::max(most, s.srv->Ws()->QueuedBytes());
    if (reader.Next(10s).find("\"timestamp\":" + std::to_string(1000 + i)) != std::string::npos) ++got;
  }
  EXPECT_EQ(got, 20);
  EXPECT_LE(most, 5 * (kLimit + message)) << "message " << message;
  for (int i = 0; i < 500 && s.srv->Ws()->ClientCount() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.srv->Ws()->ClientCount(), 1u);
  // The places of the closed clients are free again.
  WsClient later;
  ASSERT_FALSE(later.Connect(s.port()));
  later.Send(R"({"type":"read","ids":["bulk.t1"]})");
  EXPECT_NE(later.Next().find("\"data\":[]"), std::string::npos);
}

// A client of the test's own that upgrades and then reads nothing: no
// message and no ping of the server; it may send frames.
struct RawWsClient {
  boost::asio::io_context ioc;
  tcp::socket sock{ioc};

  // True when the server answered 101. `rcvbuf` > 0: the socket's receive
  // buffer.
  bool Upgrade(int port, int rcvbuf = 0) {
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    sock.open(ep.protocol());
    if (rcvbuf > 0) sock.set_option(boost::asio::socket_base::receive_buffer_size(rcvbuf));
    sock.connect(ep);
    const std::string req = "GET /ws/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    boost::asio::write(sock, boost::asio::buffer(req));
    // The answer's head only, byte by byte: nothing after it is read.
    std::string head;
    char c;
    // Reads one byte at a time so nothing after the head is taken out of the socket, leaving the
    // client's buffers as full as the server makes them; the 4096-byte cap ends the loop if no
    // blank line comes.
    while (head.size() < 4096 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
      if (boost::asio::read(sock, boost::asio::buffer(&c, 1)) != 1) return false;
      head.push_back(c);
    }
    return head.rfind("HTTP/1.1 101", 0) == 0;
  }
  // One text frame, masked with a zero key (the payload goes as it is).
  bool SendText(const std::string& text) {
    // The length goes in the single length byte with the mask bit set, so the texts sent here must
    // stay under 126 bytes.
    std::string f{'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
    f += text;
    // send is called on the native handle so MSG_NOSIGNAL can be passed; a false result, once the
    // server has closed, ends the chatty sender's loop.
    return ::send(sock.native_handle(), f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
  }
  // True when the server has closed the connection within `timeout` (what
  // it sent meanwhile is read and dropped).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    // Reads and drops what arrives in 64 KiB pieces, so a server blocked writing can finish and
    // close; recv returning 0 or an error is the close.
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{sock.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (::recv(sock.native_handle(), buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }
};

// A Beast client that reads all along on a thread of its own, so it answers
// the server's pings whatever the test thread does meanwhile.
struct ReadingWsClient {
  WsClient c;
  std::thread thread;
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<bool> open{true};

  beast::error_code Connect(int port) {
    auto ec = c.Connect(port);
    if (ec) return ec;
    // The first async_read is registered before the thread runs the context, so run has work and
    // does not return at once; each completion arms the next read.
    Read();
    thread = std::thread([this] { c.ioc.run(); });
    return ec;
  }
  // Stopping the context lets run return even with a read pending, so the thread can be joined.
  ~ReadingWsClient() {
    c.ioc.stop();
    if (thread.joinable()) thread.join();
  }
  void Send(std::string text) {
    // From Connect on, only the reader thread runs c.ioc, so the write is posted onto that
    // context; the shared_ptr captured by the handler keeps the text alive until async_write ends.
    boost::asio::post(c.ioc, [this, m = std::make_shared<std::string>(std::move(text))] {
      c.ws.async_write(boost::asio::buffer(*m), [m](beast::error_code, size_t) {});
    });
  }
  // True when a message holding `needle` has come within `timeout`.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 3s) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lk(mu);
        for (const auto& m : got)
          if (m.find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  void Read() {
    c.ws.async_read(c.buf, [this](beast::error_code ec, size_t) {
      if (ec) {
        // open turns false once any read fails, which the idle test takes as the server having
        // closed this client.
        open = false;
        return;
      }
      {
        std::lock_guard lk(mu);
        got.push_back(beast::buffers_to_string(c.buf.data()));
      }
      c.buf.consume(c.buf.size());
      Read();
    });
  }
};

// With a short idle time, a client that reads nothing is closed and its
// place goes to a new client, whether it sends nothing at all (Beast's pings
// go unanswered) or keeps sending while a message to it stays unwritten;
// a client that answers the pings stays, well past the idle time.
TEST(OpcXmlDaWebSocket, ClientsThatReadNothingAreClosed) {
  // Each case starts a server with a one-second idle time and two client places, one held by a
  // client that answers pings and one by a raw client that reads nothing.
  constexpr auto kIdle = 1000ms;
  struct Case {
    const char* name;
    bool chatty;  // sends a frame four times an idle time, under a write that cannot end
  } cases[] = {{"silent", false}, {"sends but never reads", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s("{\"port\":0,\"wsMaxClients\":2}", kIdle);
    ASSERT_NE(s.port(), 0);
    s.w.reg->InsertTag({"big", "drv", "dev1", model::AV});
    ReadingWsClient live;
    ASSERT_FALSE(live.Connect(s.port()));
    RawWsClient dead;
    // A 4096-byte receive buffer makes the server's writes to this client stall quickly.
    ASSERT_TRUE(dead.Upgrade(s.port(), 4096));
    for (int i = 0; i < 200 && s.srv->Ws()->ClientCount() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(s.srv->Ws()->ClientCount(), 2u);
    {
      WsClient refused;
      EXPECT_TRUE(refused.Connect(s.port()));  // every place is taken
    }

    std::atomic<bool> stop{false};
    std::thread sender;
    if (c.chatty) {
      // In the chatty case dead reads big and then gets a 16 MiB push it never reads, so the
      // server's write cannot finish; sending a frame every quarter idle time shows that incoming
      // traffic alone does not keep it.
      ASSERT_TRUE(dead.SendText(R"({"type":"read","ids":["big"]})"));
      std::this_thread::sleep_for(100ms);
      // Far more than the kernel's buffers hold: this write stays under way.
      s.srv->Ws()->Collect({{"big", 0xC0, std::string(16 << 20, 'v'), 1}});
      sender = std::thread([&] {
        while (!stop && dead.SendText("{}")) std::this_thread::sleep_for(kIdle / 4);
      });
    }
    const auto t0 = std::chrono::steady_clock::now();
    // Waits up to ten idle times for the count to fall to one, then stops the sender before
    // checking that dead's socket was closed.
    while (s.srv->Ws()->ClientCount() > 1 && std::chrono::steady_clock::now() - t0 < 10 * kIdle)
      std::this_thread::sleep_for(10ms);
    stop = true;
    if (sender.joinable()) sender.join();
    EXPECT_EQ(s.srv->Ws()->ClientCount(), 1u);
    EXPECT_TRUE(dead.ClosedWithin(3s));

    // The client that answers the pings is still served.
    std::this_thread::sleep_until(t0 + 3 * kIdle);
    EXPECT_TRUE(live.open);
    live.Send(R"({"type":"read","ids":["dev1.t1"]})");
    EXPECT_TRUE(live.WaitFor("\"val\":\"1.5\""));
    WsClient later;
    ASSERT_FALSE(later.Connect(s.port()));
    later.Send(R"({"type":"read","ids":["dev1.t1"]})");
    EXPECT_NE(later.Next().find("\"val\":\"1.5\""), std::string::npos);
    EXPECT_EQ(s.srv->Ws()->ClientCount(), 2u);
  }
}

}  // namespace
}  // namespace right::outputs::opcXMLDA
