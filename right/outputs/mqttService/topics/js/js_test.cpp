/*
 * Checks the template layer end to end: path confinement and file reading in a private working
 * folder, the completion texts of RunTemplate and its recovery from failures, per-interpreter
 * globals, the shared template cache, tag queries against the process-wide tag cache, view
 * aliases, and MQTTPublish against a Mosquitto broker held by a fixture. The template and tag
 * caches live for the whole process, so the cases use their own js-prefixed keys and tag ids.
 * InDir changes the working directory of the whole process, so its tests cannot run alongside
 * others that rely on the current path.
 */
#include "right/outputs/mqttService/topics/js/js.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "leftcache/leftcache.h"
#include "tests/support/configdb.h"
#include "tests/support/mosquitto.h"

namespace right::outputs::mqttService::topics::js {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The good quality code; queryTag below shows it as status 192.
constexpr uint8_t G = model::QUALITY_GOOD;

// Runs the test in a private folder (the program's folder in the gateway).
class InDir {
 public:
  // The old directory is saved before the switch so the destructor can switch back. Relative paths
  // in Write and ReadTemplate then resolve inside the temporary folder.
  InDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~InDir() { std::filesystem::current_path(old_); }
  void Write(const std::string& rel, const std::string& text) {
    // Parent folders are created first, so a nested name like "mqtt/write/sub/w.js" can be written
    // in one call.
    std::filesystem::create_directories(std::filesystem::path(rel).parent_path());
    std::ofstream(rel, std::ios::binary) << text;
  }

 private:
  // The destructor body restores the old directory before any member is destroyed, so the
  // temporary folder is no longer current when dir_ removes it.
  testsupport::TempDir dir_;
  std::filesystem::path old_;
};

TEST(TemplatePath, JoinsCleansAndConfines) {
  const struct {
    const char* folder;
    const char* name;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"realtime", "a.js", "mqtt/realtime/a.js"},
      {"write", "sub/dir/w.js", "mqtt/write/sub/dir/w.js"},
      {"write", "./sub//w.js", "mqtt/write/sub/w.js"},
      {"event", "x/../e.js", "mqtt/event/e.js"},
      {"Reboot", "r.js", "mqtt/Reboot/r.js"},
      {"realtime", "../write/w.js", nullptr},
      {"realtime", "x/../../a.js", nullptr},
      {"realtime", "../../../etc/passwd", nullptr},
      {"realtime", "/etc/passwd", nullptr},
      {"realtime", "", nullptr},
      {"realtime", ".", nullptr},
      {"realtime", "x/..", nullptr},
  };
  // Worked refusals: "x/../../a.js" cleans to "../a.js" and leaves the class folder. "x/.." and
  // "." clean to the class folder itself, which names no file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path, err;
    bool ok = TemplatePath(c.folder, c.name, path, &err);
    if (c.path) {
      EXPECT_TRUE(ok) << err;
      EXPECT_EQ(path, c.path);
    } else {
      EXPECT_FALSE(ok);
      // Every refusal reason mentions "template name", whatever the cause.
      EXPECT_THAT(err, HasSubstr("template name"));
    }
  }
}

TEST(ReadTemplate, ReadsFromTheClassFolderAndReportsFailures) {
  InDir dir;
  dir.Write("mqtt/write/sub/w.js", "'from subfolder'");
  dir.Write("mqtt/realtime/empty.js", "");
  dir.Write("mqtt/other.js", "'outside'");
  // A directory named like a template, used to check the non-file refusal.
  std::filesystem::create_directories("mqtt/realtime/adir");

  std::string text, path, err;
  ASSERT_TRUE(ReadTemplate(kFolderWrite, "sub/w.js", text, path, &err)) << err;
  EXPECT_EQ(text, "'from subfolder'");
  EXPECT_EQ(path, "mqtt/write/sub/w.js");

  ASSERT_TRUE(ReadTemplate(kFolderRealData, "empty.js", text, path, &err)) << err;
  EXPECT_EQ(text, "");

  EXPECT_FALSE(ReadTemplate(kFolderRealData, "missing.js", text, path, &err));
  // The message format is "open <path>: <reason>", with the path already joined and cleaned.
  EXPECT_EQ(err, "open mqtt/realtime/missing.js: No such file or directory");
  EXPECT_EQ(path, "mqtt/realtime/missing.js");

  EXPECT_FALSE(ReadTemplate(kFolderRealData, "adir", text, path, &err));
  // Only the prefix is checked, because the reason text after it may vary.
  EXPECT_THAT(err, StartsWith("open mqtt/realtime/adir: "));

  EXPECT_FALSE(ReadTemplate(kFolderRealData, "../other.js", text, path, &err));
  // A refused name still clears the text left by the earlier successful read.
  EXPECT_EQ(text, "");
}

TEST(RunTemplate, CompletionValueAsText) {
  // An assignment or a function declaration has no completion value, so it gives "undefined". An
  // object gives "[object Object]" by ToString, not its JSON.
  const struct {
    const char* script;
    const char* text;
  } cases[] = {
      {"JSON.stringify({a: 1})", "{\"a\":1}"},
      {"var x = JSON.stringify({a: 1});", "undefined"},
      {"var p = 'x'; p + 'y'", "xy"},
      {"({a: 1})", "[object Object]"},
      {"if (data.length > 1) { 'many' } else { 'few' }", "many"},
      {"data.length", "2"},
      {"''", ""},
      {"undefined", "undefined"},
      {"null", "null"},
      {"function f() {}", "undefined"},
  };
  // One interpreter serves every case, so these also show that earlier runs do not change later
  // completion values.
  auto vm = NewInterpreter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Reset before each case; data.length gives 2 from these two records.
    ASSERT_TRUE(vm->SetGlobal("data", Value::Records(model::Records{{"a", G, "1", 1}, {"b", G, "2", 2}})));
    auto r = RunTemplate(*vm, c.script);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(RunTemplate, FailuresLeaveTheInterpreterUsable) {
  // A short time limit, so the endless loop below is cut off quickly.
  auto vm = NewInterpreter({.timeLimit = 300ms});
  // A syntax error, a thrown Error and a call to an undefined name must each fail with a non-empty
  // error.
  for (const char* bad : {"var = ;", "throw new Error('boom')", "undefinedFunction()"}) {
    auto r = RunTemplate(*vm, bad);
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_FALSE(r.error.empty());
  }
  auto start = std::chrono::steady_clock::now();
  auto r = RunTemplate(*vm, "while (true) {}");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // ends at all, not how fast
  // The interpreter still runs code after a timeout.
  EXPECT_EQ(RunTemplate(*vm, "1 + 1").text, "2");
}

TEST(RunTemplate, GlobalsPersistPerInterpreterOnly) {
  auto first = NewInterpreter();
  auto second = NewInterpreter();
  // n is assigned without var, so it lands on the global object and survives between runs of the
  // same interpreter.
  const char* counting = "if (typeof n === 'undefined') { n = 0; } n += 1; String(n)";
  EXPECT_EQ(RunTemplate(*first, counting).text, "1");
  EXPECT_EQ(RunTemplate(*first, counting).text, "2");
  EXPECT_EQ(RunTemplate(*second, counting).text, "1");
  EXPECT_EQ(RunTemplate(*first, "function keep() { return 'kept'; }").text, "undefined");
  EXPECT_EQ(RunTemplate(*first, "keep()").text, "kept");
  // second never ran the declaration, so keep raises a ReferenceError there and the run fails.
  EXPECT_FALSE(RunTemplate(*second, "keep()").ok);
}

TEST(HostFunctions, TemplateCacheIsSharedAndConverts) {
  auto a = NewInterpreter();
  auto b = NewInterpreter();
  ExploreCacheJs(*a);
  ExploreCacheJs(*b);
  // setCache returns undefined. A number is stored as "42", an object as compact JSON, and the
  // numeric key 7 reads back through the text key "7".
  const struct {
    const char* script;
    const char* text;
  } cases[] = {
      {"getCache('js-test-never-set')", ""},
      {"typeof getCache('js-test-never-set')", "string"},
      {"setCache('js-test-k', 'v1')", "undefined"},
      {"setCache('js-test-k', 'v2'); getCache('js-test-k')", "v2"},
      {"setCache('js-test-n', 42); getCache('js-test-n')", "42"},
      {"setCache('js-test-o', {a: [1]}); getCache('js-test-o')", "{\"a\":[1]}"},
      {"setCache(7, 'seven'); getCache('7')", "seven"},
  };
  for (const auto& c : cases) {
    auto r = RunTemplate(*a, c.script);
    ASSERT_TRUE(r.ok) << c.script << ": " << r.error;
    EXPECT_EQ(r.text, c.text) << c.script;
  }
  // Another instance (another link or class) sees the same cache.
  EXPECT_EQ(RunTemplate(*b, "getCache('js-test-k')").text, "v2");
  // The C++ side reads and writes the same map as the scripts.
  EXPECT_EQ(GetCache("js-test-k"), "v2");
  SetCache("js-test-native", "from C++");
  EXPECT_EQ(RunTemplate(*b, "getCache('js-test-native')").text, "from C++");
  // Missing arguments raise a catchable TypeError.
  EXPECT_EQ(RunTemplate(*a, "try { setCache('only key'); 'no' } catch (e) { e.name }").text, "TypeError");
  EXPECT_EQ(RunTemplate(*a, "try { getCache(); 'no' } catch (e) { e.name }").text, "TypeError");
}

TEST(HostFunctions, QueryTagAndQueryTags) {
  // These go into the process-wide tag cache. js.t2 carries quality 0, so a status that is not
  // good comes through as a plain number.
  leftcache::cache::InsertCache({{"js.t1", G, "10", 100}, {"js.t2", 0, "20", 200}});
  auto vm = NewInterpreter();
  ExploreQueryTagJs(*vm);
  // Views expose both the lowercase JSON keys and Id/Status/Val/Timestamp. queryTags drops ids the
  // cache lacks and here returns js.t2 before js.t1. Any argument that is not a non-empty array of
  // texts gives undefined.
  const struct {
    const char* script;
    const char* text;
  } cases[] = {
      {"JSON.stringify(queryTag('js.t1'))", "{\"id\":\"js.t1\",\"status\":192,\"val\":\"10\",\"timestamp\":100}"},
      {"var r = queryTag('js.t2'); [r.Id, r.Status, r.Val, r.Timestamp].join('|')", "js.t2|0|20|200"},
      {"typeof queryTag('js.missing')", "undefined"},
      {"typeof queryTag(5)", "undefined"},
      {"typeof queryTag()", "undefined"},
      {"typeof queryTag(['js.t1'])", "undefined"},
      {"JSON.stringify(queryTags(['js.t2', 'js.missing', 'js.t1']).map(function (r) { return r.id; }))",
       "[\"js.t2\",\"js.t1\"]"},
      {"queryTags(['js.missing']).length", "0"},
      {"typeof queryTags([])", "undefined"},
      {"typeof queryTags(['js.t1', 5])", "undefined"},
      {"typeof queryTags('js.t1')", "undefined"},
      {"typeof queryTags()", "undefined"},
      {"typeof queryTags({0: 'js.t1', length: 1})", "undefined"},
  };
  for (const auto& c : cases) {
    auto r = RunTemplate(*vm, c.script);
    ASSERT_TRUE(r.ok) << c.script << ": " << r.error;
    EXPECT_EQ(r.text, c.text) << c.script;
  }
  // A view is a copy taken at the call.
  EXPECT_EQ(RunTemplate(*vm, "held = queryTag('js.t1'); held.val").text, "10");
  leftcache::cache::InsertCache({{"js.t1", G, "11", 101}});
  // The held view keeps 10 while a new query sees the updated 11.
  EXPECT_EQ(RunTemplate(*vm, "held.val + '/' + queryTag('js.t1').val").text, "10/11");
}

TEST(Views, AliasesAreReadableButNotEnumerable) {
  auto vm = NewInterpreter();
  // The braces fill TagId, TagValue and Status in that order.
  ASSERT_TRUE(SetWriteResultView(*vm, "data", {"w.1", "3.5", true}));
  EXPECT_EQ(RunTemplate(*vm, "JSON.stringify(data)").text, "{\"id\":\"w.1\",\"val\":\"3.5\",\"status\":true}");
  EXPECT_EQ(RunTemplate(*vm, "[data.TagId, data.TagValue, data.Status].join('|')").text, "w.1|3.5|true");
  // Aliases are left out of key enumeration, so only the three primary keys appear.
  EXPECT_EQ(RunTemplate(*vm, "Object.keys(data).join(',')").text, "id,val,status");

  ASSERT_TRUE(SetDeviceStatusView(*vm, "device", {"dev-1", true}));
  EXPECT_EQ(RunTemplate(*vm, "device.DeviceCode + ':' + device.Status").text, "dev-1:true");

  model::AlarmHistory a{"e", "high", "t.1", "on", "99", "too high", "2024-01-01 00:00:00", 3};
  // Level 3 plus 1 gives 4, which shows Level arrives as a number, not as text.
  ASSERT_TRUE(SetAlarmView(*vm, "event", a));
  EXPECT_EQ(RunTemplate(*vm, "[event.EventName, event.AlarmType, event.TagId, event.CurrentStatus, event.CurrentValue,"
                             " event.Content, event.OcuurTime, event.Level + 1].join('|')")
                .text,
            "e|high|t.1|on|99|too high|2024-01-01 00:00:00|4");

  // Nested aliases, and a view set again replaces the previous one.
  nlohmann::ordered_json o = {{"ip", "h"}, {"lastwill", {{"qos", 1}, {"topic", "w"}}}};
  std::vector<Alias> aliases = {{"IP", "ip", {}}, {"Lastwill", "lastwill", {{"Qos", "qos", {}}, {"Topic", "topic", {}}}}};
  ASSERT_TRUE(SetView(*vm, "base", o, aliases));
  // Aliases and primary keys mix at any depth: base.lastwill.Topic reads through the nested alias.
  EXPECT_EQ(RunTemplate(*vm, "[base.IP, base.Lastwill.Qos, base.lastwill.Topic].join('|')").text, "h|1|w");
  EXPECT_EQ(RunTemplate(*vm, "JSON.stringify(base)").text, "{\"ip\":\"h\",\"lastwill\":{\"qos\":1,\"topic\":\"w\"}}");
}

TEST(Views, LinkViews) {
  auto vm = NewInterpreter();
  BaseStruct b;
  b.CleanSession = true;
  b.Clientid = "cid";
  b.IP = "127.0.0.1";
  b.KeepAlive = 30;
  b.Password = "pw";
  b.Port = 1883;
  b.SSL = nlohmann::json::object({{"ca", "ca.pem"}});
  b.Timeout = 5;
  b.Username = "user";
  b.Lastwill = {1, true, "will/t", "bye"};
  b.Remark = "r";
  ASSERT_TRUE(ExploreBase(*vm, b));
  EXPECT_EQ(RunTemplate(*vm, "[base.clientid, base.Clientid, base.IP, base.port, base.Port, base.keep_alive,"
                             " base.KeepAlive, base.ssl.ca, base.SSL.ca, base.lastwill.topic, base.Lastwill.Topic,"
                             " base.Lastwill.Qos, base.CleanSession, base.Username, base.Remark].join('|')")
                .text,
            "cid|cid|127.0.0.1|1883|1883|30|30|ca.pem|ca.pem|will/t|will/t|1|true|user|r");
  // The key order follows the ordered object built in ExploreBase; tlsVerify appears even though
  // this test never sets it.
  EXPECT_EQ(RunTemplate(*vm, "Object.keys(base).join(',')").text,
            "clean_session,clientid,ip,keep_alive,password,port,ssl,timeout,username,lastwill,remark,tlsVerify");

  ExtMap devices{{"dev1", {{"description", "pump"}}}};
  ExtMap tags{{"dev1.t1", {{"deviceCode", "dev1"}, {"unit", "kW"}}}};
  Device2TagsMap d2t{{"dev1", {"dev1.t1", "dev1.t2"}}};
  // No link table is given, so these overloads build their own tables from the maps.
  ASSERT_TRUE(ExploreDeviceExt(*vm, devices));
  ASSERT_TRUE(ExploreTagExt(*vm, tags));
  ASSERT_TRUE(ExploreDevice2Tag(*vm, d2t));
  // device2Tag.dev1[1] is dev1's second tag id, "dev1.t2", even though no ext entry exists for it.
  EXPECT_EQ(RunTemplate(*vm, "deviceExt.dev1.description + tagExt['dev1.t1'].unit + device2Tag.dev1[1]").text,
            "pumpkWdev1.t2");
}

class MQTTPublishTest : public ::testing::Test {
 protected:
  std::shared_ptr<utils::mqtt::Client> Connect() {
    utils::mqtt::Options opt;
    opt.server_uri = broker_.PlainUri();
    // The process id keeps the client id distinct when several test processes share a broker. An
    // MQTT broker drops an older session that has the same client id.
    opt.client_id = "js-test-" + std::to_string(::getpid());
    opt.username = broker_.User();
    opt.password = broker_.Password();
    opt.connect_timeout = std::chrono::seconds(20);
    std::string err;
    // Expectations are used here rather than assertions, because gtest ASSERT macros only work in
    // functions returning void; the caller asserts on the pointer.
    std::shared_ptr<utils::mqtt::Client> c = utils::mqtt::Client::Create(opt, {}, &err);
    EXPECT_TRUE(c) << err;
    if (c) {
      auto r = c->Connect();
      EXPECT_TRUE(r.ok()) << r.error;
    }
    return c;
  }
  testsupport::Mosquitto broker_;
};

TEST_F(MQTTPublishTest, ArgumentChecksAndPublishing) {
  auto client = Connect();
  ASSERT_TRUE(client);
  // The subscriber starts before any publish, so it sees every message under js/.
  testsupport::MosquittoSub sub(broker_, {"js/#"});
  auto vm = NewInterpreter();
  ExploreMQTTPubJs(*vm, client);

  // Each refused call has a wrong argument count or one wrong type: a missing payload, qos as
  // text, retain as text, a numeric payload, a numeric topic, an extra argument, or no arguments.
  const struct {
    const char* call;
    const char* text;
  } refused[] = {
      {"MQTTPublish('js/a', 1, false)", "false"},
      {"MQTTPublish('js/a', '1', false, 'x')", "false"},
      {"MQTTPublish('js/a', 1, 'false', 'x')", "false"},
      {"MQTTPublish('js/a', 1, false, 5)", "false"},
      {"MQTTPublish(1, 1, false, 'x')", "false"},
      {"MQTTPublish('js/a', 1, false, 'x', 'extra')", "false"},
      {"MQTTPublish()", "false"},
  };
  for (const auto& c : refused) {
    auto r = RunTemplate(*vm, c.call);
    ASSERT_TRUE(r.ok) << c.call << ": " << r.error;
    EXPECT_EQ(r.text, c.text) << c.call;
  }
  EXPECT_EQ(RunTemplate(*vm, "MQTTPublish('js/ok', 1, false, 'payload-1')").text, "true");
  // A qos of 1.9 is cut to 1, so this publish also succeeds.
  EXPECT_EQ(RunTemplate(*vm, "MQTTPublish('js/ok', 1.9, false, 'payload-2')").text, "true");
  EXPECT_EQ(sub.WaitFor("js/ok"), "payload-1");
  // Nothing of the refused calls reached the broker.
  auto start = std::chrono::steady_clock::now();
  // Waits up to 20 s for a second message. Exactly two messages then shows the seven refused calls
  // published nothing.
  while (sub.Messages().size() < 2 && std::chrono::steady_clock::now() - start < 20s) {
    std::this_thread::sleep_for(20ms);
  }
  auto msgs = sub.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].payload, "payload-2");

  // Rebinding to no client: every publish fails, also through a kept reference.
  ASSERT_EQ(RunTemplate(*vm, "var pub = MQTTPublish; 'kept'").text, "kept");
  ExploreMQTTPubJs(*vm, nullptr);
  // The rebinding also reaches the kept reference, so pub now fails with no client.
  EXPECT_EQ(RunTemplate(*vm, "pub('js/ok', 1, false, 'x')").text, "false");
  // A broker that is gone: false, never an exception.
  ExploreMQTTPubJs(*vm, client);
  // Once the broker is stopped the client has no connection, so this publish fails and returns
  // false.
  broker_.Stop();
  EXPECT_EQ(RunTemplate(*vm, "MQTTPublish('js/ok', 1, false, 'lost')").text, "false");
}

}  // namespace
}  // namespace right::outputs::mqttService::topics::js
