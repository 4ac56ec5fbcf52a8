// The OPC XML-DA server under load:
//   bench_opcxmlda [runs=3] [seconds=5]
// (a) Read of 100 cached items over 8 keep-alive connections, driven by wrk
//     (requests/s and p99 as wrk reports them);
// (b) live-view fan-out: 50 WebSocket clients each asking for 1000 tags,
//     batches of 100 records published on the collection bus at 100
//     batches/s (batches delivered of those expected, p99 from publish to
//     client).
// Prints min/median/max over the runs, the process's RSS and thread count
// after each part.
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventbus/eventbus.h"
#include "leftcache/structure/structure.h"
#include "right/outputs/opcXMLDA/opcxmlda.h"
#include "tests/support/configdb.h"
#include "tests/support/fakeleftcache.h"
#include "tests/support/process.h"

using namespace std::chrono_literals;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the first /proc/self/status line that starts with `key`, e.g. "Threads:\t12", or an
// empty string if none does.
std::string Status(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return line;
  return "";
}

void Summary(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // The median is the element at index size/2 of the sorted copy, so `v` must not be empty.
  std::printf("%-34s min %10.2f  median %10.2f  max %10.2f\n", what, v.front(), v[v.size() / 2], v.back());
}

using testsupport::ShellOutput;

// wrk's "99%  12.34ms" line in ms.
double P99(const std::string& out) {
  // The leading space in " 99%" picks wrk's latency-distribution line. After those four characters
  // come the number and the unit, so "12.34ms" gives 12.34, "850.00us" gives 0.85 and "1.20s"
  // gives 1200.
  auto p = out.find(" 99%");
  if (p == std::string::npos) return -1;
  double v = 0;
  char unit[8] = {0};
  std::sscanf(out.c_str() + p + 4, "%lf%7s", &v, unit);
  std::string u(unit);
  if (u == "us") return v / 1000;
  if (u == "s") return v * 1000;
  return v;
}

double Rps(const std::string& out) {
  auto p = out.find("Requests/sec:");
  // 13 is the length of "Requests/sec:", so atof starts at the number. -1 marks output without
  // that line.
  return p == std::string::npos ? -1 : std::atof(out.c_str() + p + 13);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  // The final argument 0 keeps any LOG_LEVEL already set in the environment.
  setenv("LOG_LEVEL", "ERROR", 0);

  auto reg = leftcache::structure::NewStructure();
  testsupport::FakeCache cache;
  model::Records recs;
  for (int i = 0; i < 1000; ++i) {
    // Ten devices of 100 tags each: i = 342 gives id "dev3.t342" on device "dev3".
    std::string id = "dev" + std::to_string(i / 100) + ".t" + std::to_string(i);
    reg->InsertTag({id, "drv", "dev" + std::to_string(i / 100), model::AV});
    // The value is i*1.5 as text, and every record has quality 0xC0.
    recs.push_back({id, 0xC0, std::to_string(i * 1.5), 1700000000});
  }
  cache.InsertCache(recs);

  auto dir = std::filesystem::temp_directory_path() / ("opcda_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string err;
  // The protocol row sets port 0 and the WebSocket queue and client limits. Main then reads the
  // port back from the server.
  if (!testsupport::BuildConfigDb((dir / "c.db").string(),
                                  {testsupport::SchemaSQL(),
                                   "INSERT INTO right_protocol (name, simple, conf) VALUES ('OPCDAXML', 0, "
                                   "'{\"port\":0,\"wsQueue\":4096,\"wsMaxClients\":64}')"},
                                  &err)) {
    std::fprintf(stderr, "config: %s\n", err.c_str());
    return 1;
  }
  right::outputs::opcXMLDA::Options o;
  o.start_delay = 0ms;
  o.structure = reg.get();
  o.cache = &cache;
  // Write requests are discarded.
  o.publish_write = [](model::WriteItemList) {};
  auto srv = std::make_shared<right::outputs::opcXMLDA::XMLDA>(o);
  srv->SetConfigure(utils::sqldb::DB::OpenReadOnly((dir / "c.db").string()));
  std::stop_source stop;
  if (auto e = srv->Start(stop.get_token())) {
    std::fprintf(stderr, "start: %s\n", e->c_str());
    return 1;
  }
  while (srv->Port() == 0) std::this_thread::sleep_for(10ms);
  int port = srv->Port();
  std::printf("%s at start\n", Status("Threads:").c_str());

  // (a) Read of 100 items over 8 connections.
  std::string items;
  // The quotes are escaped as \" because the body goes inside a double-quoted Lua string in
  // read.lua, where Lua turns them back into plain quotes. Only dev0.t0 to dev0.t99 are read.
  for (int i = 0; i < 100; ++i) items += "<Items ItemName=\\\"dev0.t" + std::to_string(i) + "\\\"/>";
  std::string body =
      "<soap:Envelope xmlns:soap=\\\"http://schemas.xmlsoap.org/soap/envelope/\\\"><soap:Body><Read><Options "
      "ReturnItemName=\\\"true\\\"/><ItemList>" +
      items + "</ItemList></Read></soap:Body></soap:Envelope>";
  {
    std::ofstream lua(dir / "read.lua");
    // The SOAPAction value is a single-quoted Lua string, so it can hold its own double quotes.
    lua << "wrk.method = \"POST\"\nwrk.headers[\"SOAPAction\"] = "
           "'\"http://opcfoundation.org/webservices/XMLDA/1.0/Read\"'\n"
           "wrk.headers[\"Content-Type\"] = \"text/xml\"\nwrk.body = \""
        << body << "\"\n";
  }
  std::vector<double> rps, p99;
  for (int r = 0; r < runs; ++r) {
    // Two wrk threads drive eight connections for `seconds`. --latency makes wrk print the
    // percentile lines that P99 parses, and 2>&1 captures wrk's errors as well.
    std::string out =
        ShellOutput("wrk -t2 -c8 -d" + std::to_string(seconds) + "s --latency -s " + (dir / "read.lua").string() +
                    " http://127.0.0.1:" + std::to_string(port) + "/soap 2>&1");
    // Prints the whole wrk output when any response was not 2xx or no rate could be read. The -1
    // values still enter the figures.
    if (out.find("Non-2xx") != std::string::npos || Rps(out) < 0) std::fprintf(stderr, "%s\n", out.c_str());
    rps.push_back(Rps(out));
    p99.push_back(P99(out));
  }
  Summary("(a) Read 100 items, requests/s", rps);
  Summary("(a) Read 100 items, p99 ms", p99);
  std::printf("after (a): %s, %s\n", Status("VmRSS:").c_str(), Status("Threads:").c_str());

  // (b) fan-out to 50 clients.
  const int kClients = 50, kRate = 100;
  std::vector<double> delivered_pct, lat_p99;
  // One JSON read request that names all 1000 ids.
  std::string ask = "{\"type\":\"read\",\"ids\":[";
  for (int i = 0; i < 1000; ++i) ask += (i ? ",\"" : "\"") + recs[i].Id + "\"";
  ask += "]}";
  for (int r = 0; r < runs; ++r) {
    boost::asio::io_context ioc;
    std::vector<std::unique_ptr<beast::websocket::stream<tcp::socket>>> cl;
    std::vector<beast::flat_buffer> bufs(kClients);
    std::vector<int> counts(kClients, 0);
    std::vector<double> lats;
    std::atomic<bool> stop_read{false};
    for (int i = 0; i < kClients; ++i) {
      auto ws = std::make_unique<beast::websocket::stream<tcp::socket>>(ioc);
      tcp::resolver res(ioc);
      // Connect, handshake and request are blocking. The read answer is also taken synchronously,
      // so it is not counted as a batch.
      boost::asio::connect(ws->next_layer(), res.resolve("127.0.0.1", std::to_string(port)));
      ws->handshake("127.0.0.1", "/ws/");
      ws->write(boost::asio::buffer(ask));
      beast::flat_buffer b;
      ws->read(b);  // the read answer
      cl.push_back(std::move(ws));
    }
    // Each completion re-arms the read for its client. An error, as when the sockets close after
    // the run, ends that client's chain, and once every chain has ended ioc.run returns.
    std::function<void(int)> read = [&](int i) {
      cl[i]->async_read(bufs[i], [&, i](beast::error_code ec, size_t) {
        if (ec) return;
        auto now = Clock::now().time_since_epoch().count();
        std::string m = beast::buffers_to_string(bufs[i].data());
        bufs[i].consume(bufs[i].size());
        auto p = m.find("\"val\":\"");
        // Each record's val carries its publish time as a steady_clock count, so now minus that
        // count, divided by 1e6, is taken as milliseconds.
        if (p != std::string::npos) lats.push_back((now - std::atoll(m.c_str() + p + 7)) / 1e6);
        // Every message counts as one delivered batch.
        ++counts[i];
        read(i);
      });
    };
    for (int i = 0; i < kClients; ++i) read(i);
    // A single thread runs all the handlers, so `lats` and `counts` are touched only from that
    // thread while publishing goes on.
    std::thread reader([&] { ioc.run(); });
    int batches = seconds * kRate;
    auto next = Clock::now();
    for (int b = 0; b < batches; ++b) {
      auto batch = std::make_shared<model::Records>();
      std::string t = std::to_string(Clock::now().time_since_epoch().count());
      // Takes record (b*100+k) modulo 1000: batch 0 covers tags 0..99, batch 9 covers 900..999 and
      // batch 10 starts again at 0. Each client's 1000 tags therefore all get updates.
      for (int k = 0; k < 100; ++k) batch->push_back({recs[(b * 100 + k) % 1000].Id, 0xC0, t, 1700000000});
      eventbus::PublishCollectRecords(batch);
      // sleep_until on a deadline that advances by 10 ms keeps the rate at 100 batches/s without
      // adding the loop's own time.
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    // Gives late deliveries 500 ms before the sockets close.
    std::this_thread::sleep_for(500ms);
    for (auto& ws : cl) beast::get_lowest_layer(*ws).close();
    reader.join();
    long total = 0;
    for (int c : counts) total += c;
    // Messages received divided by batches times clients: 5 s give 500 batches, so 25000 messages
    // are expected.
    delivered_pct.push_back(100.0 * total / (double(batches) * kClients));
    std::sort(lats.begin(), lats.end());
    // Takes index size*99/100 of the sorted latencies, or -1 when none arrived.
    lat_p99.push_back(lats.empty() ? -1 : lats[lats.size() * 99 / 100]);
    // A pause before the next run's clients connect.
    std::this_thread::sleep_for(300ms);
  }
  Summary("(b) fan-out, batches delivered %", delivered_pct);
  Summary("(b) fan-out, p99 publish->client ms", lat_p99);
  std::printf("after (b): %s, %s\n", Status("VmRSS:").c_str(), Status("Threads:").c_str());
  // Signals the server's stop token, then waits 200 ms before the directory is removed.
  stop.request_stop();
  std::this_thread::sleep_for(200ms);
  std::filesystem::remove_all(dir);
  return 0;
}
