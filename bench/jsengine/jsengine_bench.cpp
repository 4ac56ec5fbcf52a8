// Cost of one template run: a fresh interpreter per run (as the HTTP inputs
// do) against one interpreter kept and reused (as the MQTT topics do), for a
// template that maps 100 records into a JSON payload. Then the parts of a
// "RealData" upload of 10,000 tags in a kept interpreter: handing the records
// to the script, JSON.stringify of them alone (what the engine needs at least
// for the template JSON.stringify(data)), and a template that builds its own
// object of them.
#include <benchmark/benchmark.h>

#include <string>

#include "utils/jsengine/jsengine.h"

namespace {

using utils::jsengine::Interpreter;
using utils::jsengine::Result;
using utils::jsengine::Value;

// The shape of a real-time upload template: records in, JSON payload out.
constexpr const char* kRecordsTemplate = R"(
var out = { ts: 0, values: [] };
for (var i = 0; i < data.length; i++) {
  var r = data[i];
  if (r.timestamp > out.ts) out.ts = r.timestamp;
  out.values.push({ tag: r.Id, value: parseFloat(r.val), good: r.status === 192 });
}
JSON.stringify(out);
)";

// The shape of an HTTP collector template: a response body in, records out.
constexpr const char* kBodyTemplate = R"(
var body = JSON.parse(data);
var recs = [];
for (var i = 0; i < body.items.length; i++) {
  var it = body.items[i];
  recs.push({ id: devices.dev1[it.name], status: 192, val: String(it.value), timestamp: body.time });
}
JSON.stringify(recs);
)";

model::RecordsPtr MakeRecords() {
  model::Records rs;
  for (int i = 0; i < 100; i++) {
    rs.push_back({"dev1.tag" + std::to_string(i), 192, std::to_string(i * 1.25), 1700000000 + i});
  }
  return model::MakeRecords(std::move(rs));
}

std::string MakeBody() {
  std::string b = R"({"time":1700000000,"items":[)";
  for (int i = 0; i < 100; i++) {
    if (i) b += ",";
    b += R"({"name":"a)" + std::to_string(i) + R"(","value":)" + std::to_string(i * 1.25) + "}";
  }
  return b + "]}";
}

nlohmann::json MakeDevices() {
  nlohmann::json m;
  for (int i = 0; i < 100; i++) m["a" + std::to_string(i)] = "dev1.tag" + std::to_string(i);
  return nlohmann::json{{"dev1", m}};
}

void Check(benchmark::State& state, const Result& r) {
  if (!r.ok) state.SkipWithError(r.error.c_str());
  benchmark::DoNotOptimize(r.text.data());
}

void BM_RecordsFresh(benchmark::State& state) {
  auto recs = MakeRecords();
  for (auto _ : state) {
    Interpreter js;
    js.SetGlobal("data", Value::Records(recs));
    Check(state, js.Run(kRecordsTemplate));
  }
}
BENCHMARK(BM_RecordsFresh)->Unit(benchmark::kMicrosecond);

void BM_RecordsReused(benchmark::State& state) {
  auto recs = MakeRecords();
  Interpreter js;
  for (auto _ : state) {
    js.SetGlobal("data", Value::Records(recs));
    Check(state, js.Run(kRecordsTemplate));
  }
}
BENCHMARK(BM_RecordsReused)->Unit(benchmark::kMicrosecond);

void BM_BodyFresh(benchmark::State& state) {
  auto body = MakeBody();
  auto devices = MakeDevices();
  for (auto _ : state) {
    Interpreter js;
    js.SetGlobal("data", body);
    js.SetGlobal("devices", devices);
    Check(state, js.Run(kBodyTemplate));
  }
}
BENCHMARK(BM_BodyFresh)->Unit(benchmark::kMicrosecond);

void BM_BodyReused(benchmark::State& state) {
  auto body = MakeBody();
  auto devices = MakeDevices();
  Interpreter js;
  for (auto _ : state) {
    js.SetGlobal("data", body);
    js.SetGlobal("devices", devices);
    Check(state, js.Run(kBodyTemplate));
  }
}
BENCHMARK(BM_BodyReused)->Unit(benchmark::kMicrosecond);

model::RecordsPtr MakeUploadRecords() {
  model::Records rs;
  for (int i = 0; i < 10000; i++) {
    rs.push_back({"bench.timer.tag" + std::to_string(i), 192, std::to_string(100000 + i), 1700000000 + i});
  }
  return model::MakeRecords(std::move(rs));
}

// Setting "data" replaces (and frees) the previous run's records.
void BM_Upload10kSetGlobal(benchmark::State& state) {
  auto recs = MakeUploadRecords();
  Interpreter js;
  for (auto _ : state) {
    if (!js.SetGlobal("data", Value::Records(recs))) state.SkipWithError("SetGlobal");
  }
}
BENCHMARK(BM_Upload10kSetGlobal)->Unit(benchmark::kMillisecond);

void BM_Upload10kStringifyOnly(benchmark::State& state) {
  auto recs = MakeUploadRecords();
  Interpreter js;
  js.SetGlobal("data", Value::Records(recs));
  for (auto _ : state) Check(state, js.Run("JSON.stringify(data)"));
}
BENCHMARK(BM_Upload10kStringifyOnly)->Unit(benchmark::kMillisecond);

// The shape of the demo's real-time template.
void BM_Upload10kDemoTemplate(benchmark::State& state) {
  auto recs = MakeUploadRecords();
  Interpreter js;
  js.SetGlobal("data", Value::Records(recs));
  const char* demo = R"(
var seq = typeof seq === 'undefined' ? 1 : seq + 1;
var values = {};
for (var i = 0; i < data.length; i++) {
  values[data[i].id] = {v: data[i].val, q: data[i].status === 192 ? 'Good' : 'Bad', ts: data[i].timestamp};
}
JSON.stringify({seq: seq, t: Date.now(), values: values});
)";
  for (auto _ : state) Check(state, js.Run(demo));
}
BENCHMARK(BM_Upload10kDemoTemplate)->Unit(benchmark::kMillisecond);

// The heap alone: creating and destroying an interpreter.
void BM_CreateDestroy(benchmark::State& state) {
  for (auto _ : state) {
    Interpreter js;
    benchmark::DoNotOptimize(&js);
  }
}
BENCHMARK(BM_CreateDestroy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
