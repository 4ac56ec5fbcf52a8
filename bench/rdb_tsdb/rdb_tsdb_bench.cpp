// Points per second through commitRecords, batches of 1000 records:
//   (a) "influx1.x" into a private influxd, beside a plain libcurl loop that
//       posts the same line-protocol bodies (one easy handle, kept alive);
//   (b) "pelloq" over 100 devices into a RESP stand-in answering :1, beside a
//       plain hiredis loop of the same TSADD commands;
// and the threads of the process with 1 and with 20 "pelloq" storages.
//
//   rdb_tsdb_bench [runs=5] [batches per run=20]
//
// Each figure is min / median / max over the runs. The private influxd is
// stopped however the run ends.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "bench/rdbbench/rdbbench.h"
#include "leftcache/leftcache.h"
#include "right/outputs/rdb/influx1Storage/influx1Storage.h"
#include "right/outputs/rdb/influxdb/influxdb.h"
#include "right/outputs/rdb/pelloqStorage/pelloqStorage.h"
#include "tests/support/configdb.h"
#include "tests/support/influxdb.h"
#include "tests/support/loopback.h"
#include "utils/sqldb/sqldb.h"

namespace rdb = right::outputs::rdb;
using Clock = std::chrono::steady_clock;

namespace {

using namespace rdbbench;

// Prints one row: the label padded to 44 columns, then min, median and max as whole points per
// second.
void Print(const char* what, const Figures& f) {
  std::printf("%-44s %10.0f %10.0f %10.0f points/s\n", what, f.min, f.median, f.max);
}

// A RESP peer that answers :1 to every command (AUTH/SELECT are never sent).
class OneServer {
 public:
  // Listens on a port that testsupport::Listen fills in (backlog 64), then accepts on a thread of
  // its own; each connection gets a thread running Serve, and live_ counts those still serving so
  // OwnThreads can leave them out of the process's thread count.
  OneServer() {
    lfd_ = testsupport::Listen(&port_, 64);
    accept_ = std::thread([this] {
      for (;;) {
        // Fails once the destructor shuts the listening socket down, which ends this loop.
        int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lk(mu_);
        fds_.push_back(fd);
        ++live_;
        conns_.emplace_back([this, fd] {
          Serve(fd);
          --live_;
        });
      }
    });
  }
  // The order matters. Shutting the listener ends the accept thread, and after that join fds_ and
  // conns_ no longer change, so they are read without mu_. Shutting each connection makes its recv
  // return 0 so Serve returns. Descriptors are closed only after every Serve thread has joined, so
  // no thread can use a number that was already closed.
  ~OneServer() {
    ::shutdown(lfd_, SHUT_RDWR);
    accept_.join();
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
  }
  int Port() const { return port_; }
  // The stand-in's own threads: one accepting, one per connection.
  int OwnThreads() const { return 1 + live_.load(); }

 private:
  // Counts complete commands (arrays of bulk strings) and answers each.
  static void Serve(int fd) {
    // buf keeps the tail of a command split across recv calls until the rest arrives.
    std::string buf;
    char tmp[1 << 16];
    for (;;) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<size_t>(n));
      size_t p = 0;
      std::string out;
      for (;;) {
        size_t q = p;
        // A command is "*<n>\r\n" followed by n parts "$<len>\r\n<data>\r\n". For
        // "*1\r\n$4\r\nPING\r\n": args=1, q=4, the part's header ends at e=6, so q=6+2+4+2=14,
        // which equals the size and the command is whole.
        if (q >= buf.size() || buf[q] != '*') break;
        size_t e = buf.find("\r\n", q);
        if (e == std::string::npos) break;
        long args = std::strtol(buf.c_str() + q + 1, nullptr, 10);
        q = e + 2;
        bool whole = true;
        for (long i = 0; i < args && whole; ++i) {
          e = buf.find("\r\n", q);
          if (e == std::string::npos) {
            whole = false;
            break;
          }
          long len = std::strtol(buf.c_str() + q + 1, nullptr, 10);
          // Skips the data by its stated length rather than searching it, so a CRLF inside a value
          // does not end the part early.
          q = e + 2 + static_cast<size_t>(len) + 2;
          // The command runs past what has arrived, so parsing stops and bytes from p on wait for
          // the next recv.
          if (q > buf.size()) whole = false;
        }
        if (!whole) break;
        p = q;
        out += ":1\r\n";
      }
      // Drops only whole commands. All their replies, one ":1" each, go out in a single send;
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
      buf.erase(0, p);
      if (!out.empty()) ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }
  int lfd_ = -1, port_ = 0;
  std::thread accept_;
  // Guards the accept thread's additions to fds_ and conns_.
  std::mutex mu_;
  // Atomic because connection threads decrement it while the main thread reads it in OwnThreads.
  std::atomic<int> live_{0};
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

// libcurl write callback that drops the response body; returning s * n reports every byte as
// handled, and any other count would abort the transfer.
size_t Discard(char*, size_t s, size_t n, void*) { return s * n; }

void InfluxBench(int runs, int batches, const std::string& dir) {
  testsupport::InfluxDB srv;
  Checkpoint();
  // An empty answer from Query is treated as failure.
  if (srv.Query("CREATE DATABASE bench").empty()) throw Failure("influxd: CREATE DATABASE failed");
  auto cfg = ConfigDb(dir + "/i.db", "INSERT INTO right_rdb_point VALUES ('dev0.tag0','influx1.x')");
  rdb::influx1Storage::Influx1Manager s;
  rdb::infos::StorageConfig row;
  row.Name = "influx1.x";
  row.Pattern = rdb::infos::Timer;
  row.Parameter = "100000";
  // Maps record fields onto InfluxDB tags and fields; the same text is decoded below so the plain
  // loop builds its bodies with the same layout.
  row.SQL = R"({"tag":{"id":"tagId"},"field":{"val":"value","status":"quality","timestamp":"ts"}})";
  row.ConnectionJson =
      R"({"ip":"127.0.0.1","port":)" + std::to_string(srv.Port()) + R"(,"dbname":"bench","measurement":"m"})";
  std::stop_source ctx;
  if (auto e = s.Start(ctx.get_token(), cfg, row)) throw Failure("influx1 start: " + *e);
  // Start returns before the first connection is made, and a write before it fails.
  WaitOnline(s, "influx1.x");
  rdb::influxdb::DataStruct map;
  rdb::influxdb::DecodeDataStruct(row.SQL, map);
  std::vector<model::Records> input;
  // Each batch holds 1000 records spread over dev0..dev99.
  for (int b = 0; b < batches; ++b) input.push_back(Batch(b, "dev", 100));
  // warm up
  for (size_t b = 0; b < std::min<size_t>(3, input.size()); ++b) s.commitRecords(input[b]);

  // One easy handle reused for every post, so libcurl keeps the connection open between writes.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  CURL* c = handle.get();
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/write?db=bench&precision=s";
  std::vector<double> ours, plain;
  for (int r = 0; r < runs; ++r) {
    Checkpoint();
    auto t0 = Clock::now();
    for (const auto& b : input)
      if (auto e = s.commitRecords(b)) throw Failure("write: " + *e);
    // Points per second over the run; for example 20 batches of 1000 in 0.5 s gives 40000.
    ours.push_back(batches * kBatch / std::chrono::duration<double>(Clock::now() - t0).count());
    // the plain loop: the same bodies, made beforehand
    std::vector<std::string> bodies;
    // Bodies are built before the clock starts, so the plain figure times only the HTTP posts.
    for (const auto& b : input) {
      std::string body;
      rdb::influxdb::AppendPoints(b, "m", map, std::time(nullptr), body);
      bodies.push_back(std::move(body));
    }
    t0 = Clock::now();
    for (const auto& body : bodies) {
      // CURLOPT_POSTFIELDS does not copy the data, so each body must outlive its perform; bodies
      // stays alive until after the loop.
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
      long code = 0;
      // influxd answers 204 to a successful write; a transport error or any other code ends the
      // run.
      if (curl_easy_perform(c) != CURLE_OK || (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code), code != 204))
        throw Failure("plain write failed");
    }
    plain.push_back(batches * kBatch / std::chrono::duration<double>(Clock::now() - t0).count());
  }
  s.Stop();
  const auto o = Summary(ours), p = Summary(plain);
  Print("(a) influx1.x commitRecords", o);
  Print("(a) plain libcurl loop, same bodies", p);
  // Ratio of the medians; for example 90000 against 100000 prints 90 %.
  std::printf("(a) influx1.x / plain (medians): %.0f %%\n", 100.0 * o.median / p.median);
}

void PelloqBench(int runs, int batches, const std::string& dir) {
  OneServer srv;
  // Registers the 1000 tag names Batch(b, "dev", 100) produces, each under its device dev<i %
  // 100>.
  for (int i = 0; i < kBatch; ++i)
    leftcache::structure::InsertTag({"dev" + std::to_string(i % 100) + ".tag" + std::to_string(i), "drv",
                                     "dev" + std::to_string(i % 100), model::AV});
  auto cfg = ConfigDb(dir + "/p.db", "INSERT INTO right_rdb_point VALUES ('dev0.tag0','pelloq')");
  rdb::infos::StorageConfig row;
  row.Name = "pelloq";
  row.Pattern = rdb::infos::Timer;
  row.Parameter = "100000";
  row.Connection = "redis://127.0.0.1:" + std::to_string(srv.Port());
  std::stop_source ctx;
  const int threads0 = static_cast<int>(testsupport::ThreadCount()) - srv.OwnThreads();
  rdb::pelloqStorage::PelloqManager s;
  if (auto e = s.Start(ctx.get_token(), cfg, row)) throw Failure("pelloq start: " + *e);
  WaitOnline(s, "pelloq");
  std::vector<model::Records> input;
  for (int b = 0; b < batches; ++b) input.push_back(Batch(b, "dev", 100));
  for (size_t b = 0; b < std::min<size_t>(3, input.size()); ++b) s.commitRecords(input[b]);

  std::unique_ptr<redisContext, decltype(&redisFree)> context(redisConnect("127.0.0.1", srv.Port()), redisFree);
  redisContext* c = context.get();
  if (!c || c->err) throw Failure(std::string("hiredis: ") + (c ? c->errstr : "no context"));
  std::vector<double> ours, plain;
  for (int r = 0; r < runs; ++r) {
    Checkpoint();
    auto t0 = Clock::now();
    for (const auto& b : input)
      if (auto e = s.commitRecords(b)) throw Failure("write: " + *e);
    ours.push_back(batches * kBatch / std::chrono::duration<double>(Clock::now() - t0).count());
    // the plain loop: the same commands, grouped beforehand
    std::vector<std::vector<std::string>> cmds;
    for (const auto& b : input) {
      // Record i goes to device i % 100, and each device becomes one TSADD dev<k> 1700000000000
      // followed by id/value pairs. With 1000 records each of the 100 commands carries 10 pairs,
      // so 23 arguments.
      std::vector<std::vector<std::string>> groups(100);
      for (size_t i = 0; i < b.size(); ++i) {
        auto& g = groups[i % 100];
        if (g.empty()) g = {"TSADD", "dev" + std::to_string(i % 100), "1700000000000"};
        g.push_back(b[i].Id);
        g.push_back(b[i].Val);
      }
      // Each batch gives 100 commands, so 20 batches make 2000 round trips a run.
      for (auto& g : groups) cmds.push_back(std::move(g));
    }
    t0 = Clock::now();
    for (const auto& g : cmds) {
      // Passing lengths alongside the pointers lets hiredis send each argument as is, without
      // formatting.
      std::vector<const char*> argv;
      std::vector<size_t> lens;
      for (const auto& a : g) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      auto* reply =
          static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
      const bool one = reply && reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
      if (reply) freeReplyObject(reply);
      if (!one) throw Failure("plain command failed");
    }
    plain.push_back(batches * kBatch / std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // Closes the plain loop's connection before the thread counts below.
  context.reset();
  const auto o = Summary(ours), p = Summary(plain);
  Print("(b) pelloq commitRecords, 100 devices", o);
  Print("(b) plain hiredis loop, same commands", p);
  std::printf("(b) pelloq / plain (medians): %.0f %%\n", 100.0 * o.median / p.median);

  // threads: one storage, then 20 more (each with its own connection)
  const int threads1 = static_cast<int>(testsupport::ThreadCount()) - srv.OwnThreads();
  std::vector<std::unique_ptr<rdb::pelloqStorage::PelloqManager>> more;
  for (int i = 0; i < 20; ++i) {
    more.push_back(std::make_unique<rdb::pelloqStorage::PelloqManager>());
    if (auto e = more.back()->Start(ctx.get_token(), cfg, row)) throw Failure("pelloq start: " + *e);
  }
  for (const auto& m : more) WaitOnline(*m, "pelloq");
  // A short pause before the third count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int threads21 = static_cast<int>(testsupport::ThreadCount()) - srv.OwnThreads();
  std::printf("threads (the stand-in's own left out): before %d, 1 pelloq storage %d, 21 storages %d (timer mode)\n",
              threads0, threads1, threads21);
  // Every storage is stopped before srv's destructor runs at the end of the function.
  for (auto& m : more) m->Stop();
  s.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 0, batches = 0;
  // Exit status 2 after printing the usage.
  if (!RunsAndBatches(argc, argv, "rdb_tsdb_bench", 5, runs, batches)) return 2;
  right::outputs::rdb::SetLogOutput(nullptr);
  return Main([&] {
    // Holds i.db and p.db; it is removed when the body returns or throws, before Main gives its
    // status.
    testsupport::TempDir dir;
    std::printf("batches of %d records, %d batches a run, %d runs: min / median / max\n", kBatch, batches, runs);
    InfluxBench(runs, batches, dir.path());
    PelloqBench(runs, batches, dir.path());
  });
}
