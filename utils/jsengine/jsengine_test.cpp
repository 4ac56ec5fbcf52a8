#include "utils/jsengine/jsengine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

namespace utils::jsengine {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

struct CompletionCase {
  const char* script;
  const char* asString;
  const char* asJson;
};

TEST(JsEngine, CompletionValues) {
  const CompletionCase cases[] = {
      {"1+2", "3", "3"},
      {"var x = 5;", "undefined", "undefined"},
      {"", "undefined", "undefined"},
      {"function f() { return 1; }", "undefined", "undefined"},
      {"x = 1; var y = 2;", "1", "1"},
      {"if (true) { 7 } else { 8 }", "7", "7"},
      {"'abc'", "abc", "\"abc\""},
      {"'中文'", "中文", "\"中文\""},
      {"({a: 1, b: 'x'})", "[object Object]", "{\"a\":1,\"b\":\"x\"}"},
      {"[1, 2, 3]", "1,2,3", "[1,2,3]"},
      {"JSON.stringify([{id: 'a', status: 192}])", "[{\"id\":\"a\",\"status\":192}]",
       "\"[{\\\"id\\\":\\\"a\\\",\\\"status\\\":192}]\""},
      {"0.1 + 0.2", "0.30000000000000004", "0.30000000000000004"},
      {"1500000", "1500000", "1500000"},
      {"1 / 0", "Infinity", "null"},
      {"null", "null", "null"},
      {"true", "true", "true"},
      {"undefined", "undefined", "undefined"},
      {"(function () {})", "function () { [ecmascript code] }", "undefined"},
      {"({toString: function () { return 'T'; }})", "T", "{}"},
      {"var s = 0; for (var i = 0; i < 10; i++) { s += i; } s", "45", "45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Interpreter js;
    Result r = js.Run(c.script);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.text, c.asString);
    Result j = js.Run(c.script, Output::Json);
    ASSERT_TRUE(j.ok) << j.error;
    EXPECT_EQ(j.text, c.asJson);
  }
}

TEST(JsEngine, ScriptErrorsAreReportedAndTheInterpreterStaysUsable) {
  const struct {
    const char* script;
    const char* error;
  } cases[] = {
      {"var = ;", "SyntaxError"},
      {"{", "SyntaxError"},
      {"noSuchFunction()", "ReferenceError"},
      {"null.x", "TypeError"},
      {"throw new Error('boom')", "Error: boom"},
      {"throw new RangeError('far')", "RangeError: far"},
      {"throw 'plain text'", "plain text"},
      {"throw {toString: function () { return 'custom'; }}", "custom"},
      {"JSON.parse('{bad')", "SyntaxError"},
  };
  Interpreter js;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Result r = js.Run(c.script);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.timedOut);
    EXPECT_THAT(r.error, StartsWith(c.error));
    EXPECT_EQ(js.Run("40 + 2").text, "42");
  }
}

TEST(JsEngine, GlobalsPersistOnlyWithinOneInterpreter) {
  const char* counter = "var n = (typeof n === 'number' ? n : 0) + 1; n";
  Interpreter a, b;
  EXPECT_EQ(a.Run(counter).text, "1");
  EXPECT_EQ(a.Run(counter).text, "2");
  EXPECT_EQ(b.Run(counter).text, "1");
  EXPECT_EQ(a.Run("function helper() { return 'kept'; } 0").text, "0");
  EXPECT_EQ(a.Run("helper()").text, "kept");
  EXPECT_THAT(b.Run("helper()").error, StartsWith("ReferenceError"));
  // A fresh interpreter per run keeps nothing.
  EXPECT_EQ(RunOnce(counter, {}).text, "1");
  EXPECT_EQ(RunOnce(counter, {}).text, "1");
  EXPECT_EQ(RunOnce("data + devices.d1.a", {{"data", "body:"}, {"devices", nlohmann::json{{"d1", {{"a", "t"}}}}}})
                .text,
            "body:t");
  // A heap that cannot be made is a failed run, not an exception.
  Result tiny = RunOnce("1", {}, Options{.memoryLimit = 1024});
  EXPECT_FALSE(tiny.ok);
  EXPECT_FALSE(tiny.error.empty());
}

// A script is compiled at its first run and called again afterwards: every
// run still sees fresh globals, its earlier declarations and its own
// functions, and scripts that alternate (more than are kept compiled) keep
// their results.
TEST(JsEngine, RepeatedRunsReuseTheCompiledScript) {
  Interpreter js;
  const std::string tpl = "var runs = (typeof runs === 'number' ? runs : 0) + 1;"
                          "function twice(v) { return v * 2; }"
                          "JSON.stringify({runs: runs, out: twice(data.v)})";
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(js.SetGlobal("data", nlohmann::json{{"v", i}}));
    EXPECT_EQ(js.Run(tpl).text, "{\"runs\":" + std::to_string(i) + ",\"out\":" + std::to_string(2 * i) + "}");
  }
  std::vector<std::string> scripts;
  for (int i = 0; i < 7; ++i) scripts.push_back("'s" + std::to_string(i) + "' + data.v");
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 7; ++i) EXPECT_EQ(js.Run(scripts[i]).text, "s" + std::to_string(i) + "3");
  }
  // A syntax error fails every run, and the text next to it still runs.
  EXPECT_THAT(js.Run("1 +").error, StartsWith("SyntaxError"));
  EXPECT_THAT(js.Run("1 +").error, StartsWith("SyntaxError"));
  EXPECT_EQ(js.Run(tpl).text, "{\"runs\":4,\"out\":6}");
  EXPECT_EQ(js.Run("").text, "undefined");
  EXPECT_EQ(js.Run("").text, "undefined");
}

// A shared table reads like the plain object it stands for, in every
// interpreter that holds it, and stays read-only.
TEST(JsEngine, SharedTableReadsLikeAnObject) {
  std::map<std::string, nlohmann::json> values{
      {"t2", {{"deviceCode", "d1"}, {"tagCode", "b"}, {"n", 2}}},
      {"t1", {{"deviceCode", "d1"}, {"tagCode", "a"}, {"list", {1, "x"}}}},
  };
  auto table = std::make_shared<const JsonTable>(values);
  Interpreter a, b;
  ASSERT_TRUE(a.SetGlobalTable("tagExt", table));
  ASSERT_TRUE(b.SetGlobalTable("tagExt", table));
  ASSERT_TRUE(a.SetGlobal("plain", nlohmann::json(values)));
  const struct {
    const char* script;
    const char* want;
  } cases[] = {
      {"tagExt.t1.tagCode", "a"},
      {"tagExt['t2'].n + 1", "3"},
      {"typeof tagExt.none", "undefined"},
      {"JSON.stringify(tagExt)", nullptr},  // nullptr: same as over "plain"
      {"JSON.stringify(tagExt.t1)", nullptr},
      {"Object.keys(tagExt).join()", "t1,t2"},
      {"var ks = []; for (var k in tagExt) ks.push(k); ks.join()", "t1,t2"},
      {"('t1' in tagExt) + ',' + ('none' in tagExt)", "true,false"},
      {"tagExt.hasOwnProperty('t2') + ',' + tagExt.hasOwnProperty('none')", "true,false"},
      {"tagExt.t1.list[1]", "x"},
      {"tagExt.t1 = 5; tagExt.t1.tagCode", "a"},
      {"tagExt.t1.tagCode = 'z'; tagExt.t1.tagCode", "a"},
      {"delete tagExt.t2; tagExt.t2.tagCode", "b"},
  };
  for (const auto& c : cases) {
    std::string want = c.want ? c.want : a.Run(std::string(c.script).replace(std::string(c.script).find("tagExt"), 6, "plain")).text;
    EXPECT_EQ(a.Run(c.script).text, want) << c.script;
    EXPECT_EQ(b.Run(c.script).text, want) << c.script;
    // The same as the first thing an interpreter does with the table (its
    // keys are made on the object only once something needs them).
    Interpreter first;
    ASSERT_TRUE(first.SetGlobalTable("tagExt", table));
    EXPECT_EQ(first.Run(c.script).text, want) << "first use: " << c.script;
  }
  EXPECT_EQ(table.use_count(), 3);  // the maker and the two interpreters, no copies
}

// An interpreter given a large table holds nothing per key until a script
// needs the keys; reading members leaves it so, listing them makes them.
TEST(JsEngine, SharedTableKeysAreMadeOnlyWhenNeeded) {
  std::map<std::string, nlohmann::json> values;
  for (int i = 0; i < 20000; ++i) values["dev" + std::to_string(i / 100) + ".t" + std::to_string(i)] = {{"n", i}};
  auto table = std::make_shared<const JsonTable>(values);
  auto in_use = [] { return ::mallinfo2().uordblks; };

  const size_t before_reader = in_use();
  Interpreter reader;
  ASSERT_TRUE(reader.SetGlobalTable("tagExt", table));
  EXPECT_EQ(reader.Run("tagExt['dev3.t345'].n + ('dev0.t1' in tagExt) + ('none' in tagExt)").text, "346");
  const size_t reader_bytes = in_use() - before_reader;

  const size_t before_lister = in_use();
  Interpreter lister;
  ASSERT_TRUE(lister.SetGlobalTable("tagExt", table));
  EXPECT_EQ(lister.Run("Object.keys(tagExt).length + ',' + tagExt.hasOwnProperty('dev199.t19999')").text, "20000,true");
  EXPECT_EQ(lister.Run("var n = 0; for (var k in tagExt) ++n; n + ',' + tagExt.hasOwnProperty('none')").text,
            "20000,false");
  const size_t lister_bytes = in_use() - before_lister;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // 20,000 keys take about 100 bytes each in an interpreter.
  EXPECT_LT(reader_bytes, 512u << 10);
  EXPECT_GT(lister_bytes, reader_bytes + (1u << 20));
#else
  (void)reader_bytes;
  (void)lister_bytes;
#endif
}

TEST(JsEngine, SetGlobalFromNativeAndJsonValues) {
  Interpreter js;
  ASSERT_TRUE(js.SetGlobal("text", "a \"quoted\" body\n"));
  ASSERT_TRUE(js.SetGlobal("num", 2.5));
  ASSERT_TRUE(js.SetGlobal("big", int64_t{1} << 40));
  ASSERT_TRUE(js.SetGlobal("flag", true));
  ASSERT_TRUE(js.SetGlobal("nothing", Value::Undefined()));
  ASSERT_TRUE(js.SetGlobal("nul", nullptr));
  ASSERT_TRUE(js.SetGlobal("devices", nlohmann::json{{"dev1", {{"a1", "tag1"}, {"a2", "tag2"}}}}));
  std::string err;
  ASSERT_TRUE(js.SetGlobalJSON("cfg", R"({"list":[1,2,{"k":"v"}],"s":"x"})", &err)) << err;
  EXPECT_EQ(js.Run("text").text, "a \"quoted\" body\n");
  EXPECT_EQ(js.Run("typeof num + ':' + num + ':' + big").text, "number:2.5:1099511627776");
  EXPECT_EQ(js.Run("flag === true").text, "true");
  EXPECT_EQ(js.Run("typeof nothing + ',' + (nul === null)").text, "undefined,true");
  EXPECT_EQ(js.Run("devices.dev1.a2").text, "tag2");
  EXPECT_EQ(js.Run("cfg", Output::Json).text, R"({"list":[1,2,{"k":"v"}],"s":"x"})");

  // Overwritten at the next set, as per-run globals are.
  ASSERT_TRUE(js.SetGlobal("text", "second"));
  EXPECT_EQ(js.Run("text").text, "second");

  EXPECT_FALSE(js.SetGlobalJSON("bad", "{not json", &err));
  EXPECT_THAT(err, StartsWith("SyntaxError"));
  // A name the script made read-only.
  ASSERT_TRUE(js.Run("Object.defineProperty(this, 'fixed', {value: 1, writable: false}); 0").ok);
  EXPECT_FALSE(js.SetGlobal("fixed", 2, &err));
  EXPECT_THAT(err, StartsWith("TypeError"));
}

TEST(JsEngine, HostFunctionsReceiveTypedArguments) {
  Interpreter js;
  Args seen;
  ASSERT_TRUE(js.SetFunction("probe", [&](const Args& a) -> Value {
    seen = a;
    return Value(static_cast<int64_t>(a.size()));
  }));
  ASSERT_TRUE(js.SetGlobal("rec", Value::Record({"t1", 192, "1.5", 1700000000})));
  Result r = js.Run("probe('s', 3, 2.5, true, null, undefined, {a: [1, 'x']}, [1, 2], rec, function () {})");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.text, "10");
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_TRUE(seen[0].IsString());
  EXPECT_EQ(seen[0].json(), "s");
  EXPECT_TRUE(seen[1].json().is_number_integer());
  EXPECT_EQ(seen[1].json(), 3);
  EXPECT_TRUE(seen[2].json().is_number_float());
  EXPECT_EQ(seen[2].json(), 2.5);
  EXPECT_TRUE(seen[3].IsBool());
  EXPECT_TRUE(seen[4].IsNull());
  EXPECT_TRUE(seen[5].IsUndefined());
  EXPECT_EQ(seen[6].json(), nlohmann::json::parse(R"({"a":[1,"x"]})"));
  EXPECT_EQ(seen[7].json(), nlohmann::json::parse("[1,2]"));
  EXPECT_EQ(seen[8].json(), nlohmann::json::parse(R"({"id":"t1","status":192,"val":"1.5","timestamp":1700000000})"));
  EXPECT_TRUE(seen[9].IsUndefined());

  EXPECT_EQ(js.Run("probe()").text, "0");
  EXPECT_TRUE(seen.empty());
}

TEST(JsEngine, HostFunctionResults) {
  Interpreter js;
  js.SetFunction("answer", [](const Args&) -> Value { return nlohmann::json{{"k", {1, "two", nullptr}}}; });
  js.SetFunction("nothing", [](const Args&) -> Value { return Value(); });
  js.SetFunction("text", [](const Args&) -> Value { return "abc"; });
  js.SetFunction("record", [](const Args&) -> Value { return Value::Record({"t9", 64, "x", 5}); });
  js.SetFunction("records", [](const Args&) -> Value {
    return Value::Records(model::Records{{"a", 192, "1", 1}, {"b", 0, "0", 2}});
  });
  EXPECT_EQ(js.Run("answer().k[1]").text, "two");
  EXPECT_EQ(js.Run("typeof nothing()").text, "undefined");
  EXPECT_EQ(js.Run("text().length").text, "3");
  EXPECT_EQ(js.Run("var r = record(); r.Id + r.id + r.Status + r.Val + r.Timestamp").text, "t9t964x5");
  EXPECT_EQ(js.Run("JSON.stringify(records())").text,
            R"([{"id":"a","status":192,"val":"1","timestamp":1},{"id":"b","status":0,"val":"0","timestamp":2}])");
}

TEST(JsEngine, HostFunctionErrorsBecomeScriptExceptions) {
  Interpreter js;
  js.SetFunction("fail", [](const Args& a) -> Value {
    if (a.empty()) throw ScriptError("needs an argument");
    throw ScriptError("wrong type", ScriptError::Type::TypeError);
  });
  js.SetFunction("crash", [](const Args&) -> Value { throw std::runtime_error("internal failure"); });
  js.SetFunction("odd", [](const Args&) -> Value { throw 42; });
  js.SetFunction("empty", HostFunction());

  Result r = js.Run("fail()");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Error: needs an argument");
  EXPECT_EQ(js.Run("fail(1)").error, "TypeError: wrong type");
  EXPECT_EQ(js.Run("crash()").error, "Error: internal failure");
  EXPECT_EQ(js.Run("odd()").error, "Error: host function failed");
  EXPECT_THAT(js.Run("empty()").error, StartsWith("TypeError"));
  // The script can catch it and go on.
  EXPECT_EQ(js.Run("var m; try { fail(); } catch (e) { m = e.message + '/' + (e instanceof Error); } m").text,
            "needs an argument/true");
  // An argument without a JSON form fails inside the script, not in C++.
  EXPECT_THAT(js.Run("var c = {}; c.self = c; fail(c)").error, StartsWith("TypeError"));
  EXPECT_EQ(js.Run("1").text, "1");
}

TEST(JsEngine, RebindingAHostFunctionReplacesEveryReference) {
  Interpreter js;
  js.SetFunction("pub", [](const Args&) -> Value { return "first"; });
  ASSERT_EQ(js.Run("var kept = pub; kept()").text, "first");
  js.SetFunction("pub", [](const Args&) -> Value { return "second"; });
  EXPECT_EQ(js.Run("pub() + ',' + kept()").text, "second,second");
}

TEST(JsEngine, RunawayScriptsEndAtTheTimeLimit) {
  Interpreter js(Options{.timeLimit = 200ms});
  std::atomic<int> calls{0};
  js.SetFunction("tick", [&](const Args&) -> Value {
    calls++;
    return Value();
  });
  const char* scripts[] = {
      "while (true) {}",
      "for (;;) { tick(); }",
      // Catching the time-out does not let the script carry on.
      "while (true) { try { while (true) {} } catch (e) {} } 'escaped'",
      "function r() { try { for (;;) {} } finally { for (;;) {} } } r()",
  };
  for (const char* s : scripts) {
    SCOPED_TRACE(s);
    Result r = js.Run(s);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.timedOut);
    EXPECT_THAT(r.error, HasSubstr("execution timeout"));
    EXPECT_THAT(r.error, HasSubstr("200 ms"));
    // The next run gets its own full time.
    Result next = js.Run("var s = 0; for (var i = 0; i < 1000; i++) s += i; s");
    EXPECT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.text, "499500");
  }
  EXPECT_GT(calls.load(), 0);

  // A result whose conversion to text never ends.
  Result r = js.Run("({toString: function () { for (;;) {} }})");
  EXPECT_TRUE(r.timedOut);

  Result once = RunOnce("while (true) {}", {}, Options{.timeLimit = 100ms});
  EXPECT_TRUE(once.timedOut);
}

TEST(JsEngine, HostFunctionsTellPrimitivesFromObjects) {
  Interpreter js;
  Args seen;
  ASSERT_TRUE(js.SetFunction("probe", [&](const Args& a) -> Value {
    seen = a;
    return Value();
  }));
  ASSERT_TRUE(js.Run("probe('a', new String('a'), 1, new Number(1), true, new Boolean(true), [1], {}, null)").ok);
  ASSERT_EQ(seen.size(), 9u);
  struct Want {
    bool str, num, boolean, object;
  };
  const Want want[] = {{true, false, false, false}, {false, false, false, true}, {false, true, false, false},
                       {false, false, false, true}, {false, false, true, false}, {false, false, false, true},
                       {false, false, false, true}, {false, false, false, true}, {false, false, false, false}};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].IsPrimitiveString(), want[i].str);
    EXPECT_EQ(seen[i].IsPrimitiveNumber(), want[i].num);
    EXPECT_EQ(seen[i].IsPrimitiveBool(), want[i].boolean);
    EXPECT_EQ(seen[i].IsObject(), want[i].object);
  }
  EXPECT_EQ(seen[1].json(), "a");  // the wrapper's JSON form is still there
}

TEST(JsEngine, AHostFunctionEndsTheRunPastTryCatch) {
  // The limit is far above the bound below, so a busy machine cannot make a
  // run that ends by the abort look like one that ran to the limit.
  Interpreter js(Options{.timeLimit = 6000ms});
  std::atomic<int> after{0};
  js.SetFunction("fatal", [](const Args&) -> Value { throw AbortRun("bad payload"); });
  js.SetFunction("after", [&](const Args&) -> Value {
    after++;
    return Value();
  });
  const char* scripts[] = {
      "fatal(); after();",
      "try { fatal(); } catch (e) {} after(); 'finished'",
      "try { fatal(); } catch (e) { after(); } finally { after(); }",
      "for (;;) { try { fatal(); } catch (e) {} }",
      "try { fatal(); } catch (e) {} var s = 0; for (var i = 0; i < 10; i++) s += i; s",
  };
  for (const char* src : scripts) {
    SCOPED_TRACE(src);
    auto t0 = std::chrono::steady_clock::now();
    Result r = js.Run(src);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.aborted);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.error, "bad payload");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms);
    // The interpreter is usable again.
    Result next = js.Run("after(); 1 + 1");
    EXPECT_TRUE(next.ok) << next.error;
  }
  EXPECT_EQ(after.load(), 5);  // only the runs after each aborted one
}

TEST(JsEngine, TheLimitCanCountFromTheLastHostCall) {
  Options o{.timeLimit = 200ms, .limitSinceHostCall = true};
  Interpreter js(o);
  std::atomic<int> calls{0};
  js.SetFunction("Sleep", [&](const Args& a) -> Value {
    calls++;
    std::this_thread::sleep_for(std::chrono::milliseconds(a.at(0).json().get<int64_t>()));
    return Value();
  });
  // Looping on a host function: never cut (ten times the limit here).
  auto t0 = std::chrono::steady_clock::now();
  Result r = js.Run("for (var i = 0; i < 40; i++) { Sleep(50); } i");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2000ms);
  // A busy loop after host calls ends about one limit after the last call,
  // a try/catch around it included.
  const char* busy[] = {"Sleep(10); while (true) {}", "Sleep(10); while (true) { try { while (true) {} } catch (e) {} }"};
  for (const char* src : busy) {
    SCOPED_TRACE(src);
    t0 = std::chrono::steady_clock::now();
    r = js.Run(src);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.timedOut);
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 1500ms);
  }
}

TEST(JsEngine, FinalizerLoopDoesNotHangDestruction) {
  auto js = std::make_unique<Interpreter>(Options{.timeLimit = 100ms});
  ASSERT_TRUE(js->Run("var o = {}; Duktape.fin(o, function () { for (;;) {} }); 0").ok);
  js.reset();  // returns: the finalizer is stopped by the time limit
}

TEST(JsEngine, MemoryLimitStopsAGrowingScript) {
  Interpreter js(Options{.timeLimit = 60s, .memoryLimit = 8u << 20});
  Result r = js.Run("var a = []; while (true) { a.push(new Array(1000).join('x') + a.length); }");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.timedOut);
  EXPECT_THAT(r.error, HasSubstr("alloc failed"));
  // Garbage is freed and the heap works again.
  EXPECT_TRUE(js.Run("a = null; 'ok'").ok);
  EXPECT_EQ(js.Run("new Array(100).join('y').length").text, "99");
}

TEST(JsEngine, RecordViews) {
  Interpreter js;
  model::Records rs{{"dev.t1", 192, "1.5", 1700000000}, {"dev.t2", 0, "", -5}};
  ASSERT_TRUE(js.SetGlobal("data", Value::Records(model::MakeRecords(rs))));
  const struct {
    const char* script;
    const char* want;
  } cases[] = {
      {"JSON.stringify(data)",
       R"([{"id":"dev.t1","status":192,"val":"1.5","timestamp":1700000000},)"
       R"({"id":"dev.t2","status":0,"val":"","timestamp":-5}])"},
      {"data.length", "2"},
      {"Object.keys(data[0]).join()", "id,status,val,timestamp"},
      {"var k = []; for (var p in data[1]) k.push(p); k.join()", "id,status,val,timestamp"},
      {"data[0].Id + '|' + data[0].Status + '|' + data[0].Val + '|' + data[0].Timestamp",
       "dev.t1|192|1.5|1700000000"},
      {"typeof data[0].status + typeof data[0].Status + typeof data[0].timestamp + typeof data[0].val",
       "numbernumbernumberstring"},
      {"data[0].status === 192 && data[0].Status === data[0].status", "true"},
      {"'Id' in data[0]", "true"},
      {"data.map(function (r) { return r.Id + '=' + r.Val; }).join(';')", "dev.t1=1.5;dev.t2="},
      // The field names and the JSON keys stay one field.
      {"data[1].Val = 'changed'; data[1].val", "changed"},
      {"data[1].val = 'again'; data[1].Val", "again"},
      {"JSON.stringify(data[1])", R"({"id":"dev.t2","status":0,"val":"again","timestamp":-5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Result r = js.Run(c.script);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.text, c.want);
  }
  // The C++ records are untouched.
  EXPECT_EQ(rs[1].Val, "");

  ASSERT_TRUE(js.SetGlobal("one", Value::Record({"x", 64, "v", 9})));
  EXPECT_EQ(js.Run("JSON.stringify(one) + one.Status").text, R"({"id":"x","status":64,"val":"v","timestamp":9}64)");
  ASSERT_TRUE(js.SetGlobal("none", Value::Records(model::RecordsPtr())));
  EXPECT_EQ(js.Run("JSON.stringify(none)").text, "[]");
}

// A record view is the object a script makes from the record's four values:
// the same own members in the same order, each a plain writable, enumerable,
// configurable member of the same type and value (strings byte for byte, NUL
// and bytes that are not UTF-8 included), the same JSON text, and the one
// prototype of the field-name accessors over Object.prototype. Checked for
// the three ways views reach a script: a global of records, a global of one
// record, and records returned by a host function.
TEST(JsEngine, RecordViewsMatchPlainObjectsMemberByMember) {
  const model::Records rs{
      {"dev.t1", 192, "1.5", 1700000000},
      {"", 0, "", 0},
      {"q\"uote\\back/slash", 64, "line\nbreak\ttab\x01\x1f\x7f", -5},
      {"设备.温度", 255, "二十五 °C", int64_t{1} << 31},
      {"emoji.\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80\xE2\x80\xA8", (int64_t{1} << 53) + 2},
      {std::string("nul\0inside", 10), 128, std::string("a\0b", 3), std::numeric_limits<int64_t>::max()},
      {"bad.\xC3(", 192, "\xFF\xFE\xC0\x80", std::numeric_limits<int64_t>::min()},
      {"same", 192, "1", 1},
      {"same", 192, "1", 1},
      {"long", 192, std::string(5000, 'x'), -1},
  };
  auto install = [&rs](Interpreter& js, std::vector<std::pair<std::string, std::string>>& echoed) {
    auto at = [&rs](const Args& a) -> const model::GoRecord& { return rs.at(a.at(0).json().get<size_t>()); };
    js.SetFunction("wantId", [at](const Args& a) -> Value { return at(a).Id; });
    js.SetFunction("wantStatus", [at](const Args& a) -> Value { return at(a).Status; });
    js.SetFunction("wantVal", [at](const Args& a) -> Value { return at(a).Val; });
    js.SetFunction("wantTs", [at](const Args& a) -> Value { return at(a).Timestamp; });
    js.SetFunction("echo", [&echoed](const Args& a) -> Value {
      echoed.emplace_back(a.at(0).json().get<std::string>(), a.at(1).json().get<std::string>());
      return Value();
    });
    js.SetFunction("records", [&rs](const Args&) -> Value { return Value::Records(rs); });
  };
  // "" when every view matches its record, else what differs.
  constexpr const char* kCheck = R"JS(
function check(list, first) {
  if (!Array.isArray(list) || Object.getPrototypeOf(list) !== Array.prototype) return 'not an array';
  if (Object.getOwnPropertyNames(list).length !== list.length + 1) return 'array members';
  var proto = Object.getPrototypeOf(list[0]);
  if (Object.getPrototypeOf(proto) !== Object.prototype) return 'prototype chain';
  if (Object.getOwnPropertyNames(proto).join() !== 'Id,Status,Val,Timestamp') return 'prototype members';
  var fields = {Id: 'id', Status: 'status', Val: 'val', Timestamp: 'timestamp'};
  for (var f in fields) {
    var pd = Object.getOwnPropertyDescriptor(proto, f);
    if (pd.enumerable || !pd.configurable || typeof pd.get !== 'function' || typeof pd.set !== 'function')
      return 'accessor ' + f;
  }
  for (var n = 0; n < list.length; n++) {
    var rec = list[n], i = first + n;
    var plain = {id: wantId(i), status: wantStatus(i), val: wantVal(i), timestamp: wantTs(i)};
    if (Object.getPrototypeOf(rec) !== proto) return i + ': prototype';
    if (!Object.isExtensible(rec)) return i + ': not extensible';
    if (Object.getOwnPropertyNames(rec).join() !== 'id,status,val,timestamp')
      return i + ': members ' + Object.getOwnPropertyNames(rec).join();
    for (var k in plain) {
      var d = Object.getOwnPropertyDescriptor(rec, k);
      if (!d.writable || !d.enumerable || !d.configurable || 'get' in d) return i + ': ' + k + ' not plain';
      if (typeof d.value !== typeof plain[k] || d.value !== plain[k]) return i + ': ' + k + ' differs';
    }
    for (var f in fields) if (rec[f] !== rec[fields[f]]) return i + ': ' + f;
    if (JSON.stringify(rec) !== JSON.stringify(plain)) return i + ': JSON text';
    echo(rec.id, rec.val);
  }
  return '';
}
)JS";
  const struct {
    const char* how;
    std::function<bool(Interpreter&)> set;
    const char* run;
    size_t first, count;
  } ways[] = {
      {"global of records", [&](Interpreter& js) { return js.SetGlobal("data", Value::Records(rs)); },
       "check(data, 0)", 0, rs.size()},
      {"global of one record", [&](Interpreter& js) { return js.SetGlobal("one", Value::Record(rs[5])); },
       "check([one], 5)", 5, 1},
      {"host function", [](Interpreter&) { return true; }, "check(records(), 0)", 0, rs.size()},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.how);
    Interpreter js;
    std::vector<std::pair<std::string, std::string>> echoed;
    install(js, echoed);
    ASSERT_TRUE(js.Run(kCheck).ok);
    ASSERT_TRUE(w.set(js));
    Result r = js.Run(w.run);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.text, "");
    // What the script reads is the records' bytes.
    ASSERT_EQ(echoed.size(), w.count);
    for (size_t n = 0; n < w.count; n++) {
      EXPECT_EQ(echoed[n].first, rs[w.first + n].Id) << n;
      EXPECT_EQ(echoed[n].second, rs[w.first + n].Val) << n;
    }
  }
}

// Record lists of every length become whole arrays of views in order, short
// ones and ones longer than the engine takes as call arguments (100,000).
TEST(JsEngine, RecordListsOfAnyLengthAreWholeArrays) {
  Interpreter js;
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{100000}, size_t{100001}, size_t{150000}}) {
    SCOPED_TRACE(n);
    model::Records rs;
    std::string want = "[";
    for (size_t i = 0; i < n; i++) {
      rs.push_back({"t" + std::to_string(i), static_cast<uint8_t>(i % 256), std::to_string(i * 3), int64_t(i) - 7});
      if (i) want += ",";
      want += R"({"id":"t)" + std::to_string(i) + R"(","status":)" + std::to_string(i % 256) + R"(,"val":")" +
              std::to_string(i * 3) + R"(","timestamp":)" + std::to_string(int64_t(i) - 7) + "}";
    }
    want += "]";
    ASSERT_TRUE(js.SetGlobal("data", Value::Records(std::move(rs))));
    Result r = js.Run(
        "Array.isArray(data) && Object.getPrototypeOf(data) === Array.prototype && "
        "Object.getOwnPropertyNames(data).length === data.length + 1 && "
        "(data.length < 2 || Object.getPrototypeOf(data[0]) === Object.getPrototypeOf(data[data.length - 1])) ? "
        "JSON.stringify(data) : 'not a plain array of views'");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.text == want) << r.text.substr(0, 200);
  }
  // A script that replaced the global Array does not change how lists are made.
  ASSERT_TRUE(js.Run("Array = function () { return 'replaced'; }; 0").ok);
  ASSERT_TRUE(js.SetGlobal("data", Value::Records(model::Records{{"a", 1, "b", 2}})));
  EXPECT_EQ(js.Run("JSON.stringify(data)").text, R"([{"id":"a","status":1,"val":"b","timestamp":2}])");
}

// Two tasks may share one interpreter (the write topic does): calls take turns.
TEST(JsEngine, OneInterpreterSharedByTwoThreads) {
  Interpreter js;
  ASSERT_TRUE(js.Run("var c = 0; 0").ok);
  js.SetFunction("bump", [](const Args& a) -> Value { return a.at(0).json().get<int64_t>() + 1; });
  auto work = [&] {
    for (int i = 0; i < 300; i++) {
      js.SetGlobal("scratch", i);
      js.Run("c = bump(c); scratch");
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(js.Run("c").text, "600");
}

TEST(JsEngine, ConsoleIsAvailable) {
  Interpreter js;
  Result r = js.Run("console.log('a', 1, {b: 2}); console.warn('w'); console.error('e'); 'done'");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.text, "done");
}

// A kept interpreter that runs a template making callbacks: the functions sit
// in reference cycles and only a collection frees them. The heap stays below
// twice what a collection leaves plus the slack, at every cycle, instead of
// growing until the engine's own count of allocations comes round.
TEST(JsEngine, KeptInterpreterCollectsCyclicGarbageWithinTheSlack) {
  Interpreter vm;
  const std::string t =
      "data.filter(function(r) { return r.status === 192; }).map(function(r) { return r.val; }).join(',')";
  std::size_t low = SIZE_MAX, high = 0, collections = 0, last = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string err;
    model::Records rs{{"calculate.x", 192, std::to_string(i * 2), 1700000000000 + i * 1000}};
    ASSERT_TRUE(vm.SetGlobal("data", Value::Records(std::move(rs)), &err)) << err;
    auto r = vm.Run(t);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.text, std::to_string(i * 2));
    const std::size_t now = vm.HeapBytes();
    if (now < last) {
      ++collections;
      low = std::min(low, now);
    }
    high = std::max(high, now);
    last = now;
  }
  EXPECT_GE(collections, 5u);
  EXPECT_LE(high, 2 * low + Interpreter::kGarbageSlack + (64u << 10)) << "low " << low;
  EXPECT_LT(high, 768u << 10);
}

}  // namespace
}  // namespace utils::jsengine
