// Cost of one template run: a fresh interpreter per run (as the HTTP inputs
// do) against one interpreter kept and reused (as the MQTT topics do), for a
// template that maps 100 records into a JSON payload.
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
