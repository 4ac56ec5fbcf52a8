/*
 * Connects a storage to an InfluxDB 2.x server over HTTP and writes batches of records to it as
 * line protocol. Start decodes the settings and then hands over to buildCrontab. connect probes
 * "/ready"; on a 200 it stores the write URL in db_ under client_mu_ and marks the storage online.
 * commitRecords copies that URL, turns the batch into points chunk by chunk and posts each chunk
 * through Write. Any error text that can carry the token passes through Mask first.
 */
#include "right/outputs/rdb/influx2Storage/influx2Storage.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "utils/httpclient/httpclient.h"
#include "utils/jsonparse/jsonparse.h"

namespace right::outputs::rdb::influx2Storage {

namespace http = utils::httpclient;

// Built once and never freed, so it outlives every storage. Each Influx2Manager hands it to its
// Storage base, so all of them share the one lock.
rdb::CommitLock& CommitLock() {
  static auto* l = new rdb::CommitLock();
  return *l;
}

namespace {

// The server's message of a failed request: the "message" of its JSON answer,
// else the answer itself, else the status. An answer too long to parse as
// JSON is taken as it is. Callers cut it for the log once it is masked.
std::string ServerMessage(const http::Response& resp) {
  std::string msg;
  nlohmann::json j;
  // The body is parsed only when http::CheckJSONAnswer reports no error for it; otherwise j stays
  // null and the raw body is used.
  if (!http::CheckJSONAnswer(resp.body)) j = utils::jsonparse::Parse(resp.body, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) {
    msg = j["message"].get<std::string>();
  } else {
    msg = resp.body;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  }
  // A 401 with {"message":"unauthorized access"} gives "HTTP 401: unauthorized access"; an empty
  // body gives just "HTTP 401".
  const std::string status = "HTTP " + std::to_string(resp.status);
  return msg.empty() ? status : status + ": " + msg;
}

}  // namespace

Influx2Manager::Influx2Manager() : Storage("influx2.x", Family{false, &CommitLock()}) {}

Influx2Manager::~Influx2Manager() { Stop(); }

std::string Influx2Manager::Mask(const std::string& text) const { return influxdb::MaskSecrets(connectInfo_, text); }

std::string Influx2Manager::MaskedConnection() const { return Mask(storageInfo_.Connection); }

Error Influx2Manager::Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db,
                            const infos::StorageConfig& cfg) {
  storageInfo_ = cfg;
  const auto& log = Log();
  if (Error e = influxdb::DecodeSettings(cfg.ConnectionJson, cfg.SQL, true, connectInfo_, dataInfo_)) {
    log.Error(*e);
    return e;
  }
  return buildCrontab(ctx, db);
}

bool Influx2Manager::connect() {
  const std::string address = "http://" + connectInfo_.IP + ":" + std::to_string(connectInfo_.Port);
  http::Request req;
  req.url = address + "/ready";
  // The connect timeout also bounds the whole exchange, so a server that accepts but never answers
  // fails after ConnectTimeout seconds.
  req.connectTimeout = influxdb::Millis(connectInfo_.ConnectTimeout);
  req.timeout = influxdb::Millis(connectInfo_.ConnectTimeout);
  http::Response resp;
  std::string err;
  if (Error e = http::Do(req, resp)) {
    err = *e;
  } else if (resp.status != 200) {
    err = ServerMessage(resp);
  }
  if (!err.empty()) {
    std::printf("influx2 connect fail：%s\n", http::BodyForLog(Mask(err)).c_str());
    std::fflush(stdout);
    return false;
  }
  {
    std::lock_guard lk(client_mu_);
    db_ = address + "/api/v2/write?org=" + influxdb::QueryEscape(connectInfo_.Org) +
          "&bucket=" + influxdb::QueryEscape(connectInfo_.DbName) + "&precision=ns";
  }
  connStatus_ = true;
  Log().Info("influx2 connect success");
  return true;
}

void Influx2Manager::checkStatus() {
  // An online storage is left alone. Otherwise the old URL is dropped first, so commitRecords
  // refuses to write until connect stores a new one.
  if (connStatus_.load()) return;
  {
    std::lock_guard lk(client_mu_);
    db_.reset();
  }
  connect();
}

Error Influx2Manager::Write(const std::string& url, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Authorization", "Token " + connectInfo_.Token}};
  req.connectTimeout = influxdb::Millis(connectInfo_.ConnectTimeout);
  req.timeout = influxdb::Millis(connectInfo_.WriteTimeout);
  http::Response resp;
  if (Error e = http::Do(req, resp)) return Mask(*e);
  if (resp.status < 200 || resp.status > 299) return http::BodyForLog(Mask(ServerMessage(resp)));
  return {};
}

Error Influx2Manager::commitRecords(const model::Records& batch) {
  std::string url;
  {
    std::lock_guard lk(client_mu_);
    // The URL is copied out under the lock, so the requests below run without holding it.
    if (!db_) return std::string("influx2 client is not connected");
    url = *db_;
  }
  // Every chunk is written; the run answers with the first failure.
  Error first;
  // 12000 records make the chunks [0,5000), [5000,10000) and [10000,12000), with one request each.
  for (size_t from = 0; from < batch.size(); from += kChunk) {
    const size_t to = std::min(batch.size(), from + kChunk);
    std::string body;
    Error e;
    // The first conversion error stops this chunk and it is not sent; later chunks are still built
    // and sent.
    for (size_t i = from; i < to && !e; ++i) {
      // Nanoseconds match precision=ns in the URL, and each record gets its own time.
      const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      e = influxdb::AppendPoints({batch[i]}, connectInfo_.Measurement, dataInfo_, now, body,
                                 [this](const model::GoRecord& r, const std::string& why) { skipped_.Note(r.Id, why); });
    }
    // A chunk whose records were all left out sends no request.
    if (!e && !body.empty()) e = Write(url, std::move(body));
    if (e && !first) first = e;
  }
  return first;
}

void Register() {
  Add("influx2.x", [] { return std::make_unique<Influx2Manager>(); });
}

}  // namespace right::outputs::rdb::influx2Storage
