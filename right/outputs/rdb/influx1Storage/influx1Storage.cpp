/*
 * Implements the "influx1.x" storage. Start decodes the row's connection JSON and mapping, connect
 * builds the write URL, and commitRecords renders each batch as line protocol and POSTs it.
 * `client_mu_` guards the optional client, which checkStatus drops and rebuilds while
 * `connStatus_` is false. Every failure in commitRecords clears `connStatus_`, so the next check
 * builds a new client. Errors are passed through Mask before they are returned, and Register adds
 * a factory for the kind.
 */
#include "right/outputs/rdb/influx1Storage/influx1Storage.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "utils/httpclient/httpclient.h"
#include "utils/jsonparse/jsonparse.h"

namespace right::outputs::rdb::influx1Storage {

namespace http = utils::httpclient;

rdb::CommitLock& CommitLock() {
  // The lock is allocated once and never deleted, so it is not destroyed at exit. Every
  // Influx1Manager gets this same lock through its Family.
  static auto* l = new rdb::CommitLock();
  return *l;
}

namespace {

// The server's message of a failed write: the "error" of its JSON answer,
// else the answer itself, else the status. An answer too long to parse as
// JSON is taken as it is. Callers cut it for the log once it is masked.
std::string ServerMessage(const http::Response& resp) {
  nlohmann::json j;
  // The body is parsed only when CheckJSONAnswer reports nothing; otherwise `j` stays null and the
  // fallbacks below apply.
  if (!http::CheckJSONAnswer(resp.body)) j = utils::jsonparse::Parse(resp.body, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
  std::string b = resp.body;
  while (!b.empty() && (b.back() == '\n' || b.back() == '\r')) b.pop_back();
  if (!b.empty()) return b;
  return "server answered HTTP " + std::to_string(resp.status);
}

}  // namespace

Influx1Manager::Influx1Manager() : Storage("influx1.x", Family{false, &CommitLock()}) {}

Influx1Manager::~Influx1Manager() { Stop(); }

std::string Influx1Manager::Mask(const std::string& text) const { return influxdb::MaskSecrets(connectInfo_, text); }

std::string Influx1Manager::MaskedConnection() const { return Mask(storageInfo_.Connection); }

Error Influx1Manager::Start(std::stop_token ctx, std::shared_ptr<utils::sqldb::DB> db,
                            const infos::StorageConfig& cfg) {
  storageInfo_ = cfg;
  const auto& log = Log();
  // A bad connection JSON or mapping fails the start before buildCrontab runs.
  if (Error e = influxdb::DecodeSettings(cfg.ConnectionJson, cfg.SQL, false, connectInfo_, dataInfo_)) {
    log.Error(*e);
    return e;
  }
  if (!dataInfo_.HasIdTag() && !dataInfo_.Field.empty())
    log.Warning(
        "influx1.x mapping has no tag for \"id\": the points of one batch share measurement, tag set and second, "
        "so InfluxDB keeps one point per batch, with the fields of its last record");
  return buildCrontab(ctx, db);
}

std::string Influx1Manager::Address() {
  std::lock_guard lk(client_mu_);
  return db_ ? db_->address : "";
}

bool Influx1Manager::connect() {
  Client c;
  c.address = "http://" + connectInfo_.IP + ":" + std::to_string(connectInfo_.Port);
  // The database name is query-escaped. `precision=s` has the server read point times as seconds,
  // matching the `std::time(nullptr)` passed to AppendPoints.
  c.writeUrl = c.address + "/write?db=" + influxdb::QueryEscape(connectInfo_.DbName) + "&precision=s";
  {
    std::lock_guard lk(client_mu_);
    // Only the swap is under the lock, because Address and commitRecords read `db_` from other
    // threads.
    db_ = std::move(c);
  }
  connStatus_ = true;
  Log().Info("influx1 connect success");
  return true;
}

void Influx1Manager::checkStatus() {
  // A healthy storage keeps its client. After a failure the old client is dropped, then connect
  // makes a new one, which never touches the network and always succeeds.
  if (connStatus_.load()) return;
  {
    std::lock_guard lk(client_mu_);
    db_.reset();
  }
  connect();
}

Error Influx1Manager::commitRecords(const model::Records& batch) {
  http::Request req;
  {
    // Only the URL is copied out under the lock, so the HTTP call below runs without holding
    // `client_mu_`.
    std::lock_guard lk(client_mu_);
    if (!db_) {
      connStatus_ = false;
      return std::string("influx1 client is not connected");
    }
    req.url = db_->writeUrl;
  }
  std::string body;
  // A record that cannot become a point is reported to `skipped_` through the callback and left
  // out, while the rest of the batch is still written.
  if (Error e = influxdb::AppendPoints(batch, connectInfo_.Measurement, dataInfo_, std::time(nullptr), body,
                                       [this](const model::GoRecord& r, const std::string& why) {
                                         skipped_.Note(r.Id, why);
                                       })) {
    connStatus_ = false;
    return e;
  }
  if (body.empty()) return {};  // every record left out
  req.method = "POST";
  req.body = std::move(body);
  req.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  req.username = connectInfo_.Username;
  req.password = connectInfo_.Password;
  req.connectTimeout = influxdb::Millis(connectInfo_.ConnectTimeout);
  req.timeout = influxdb::Millis(connectInfo_.WriteTimeout);
  http::Response resp;
  if (Error e = http::Do(req, resp)) {
    connStatus_ = false;
    // The transport error is masked before it is returned, just like the server message below.
    return Mask(*e);
  }
  // Any status other than 204, even 200, fails the batch.
  if (resp.status != 204) {
    connStatus_ = false;
    return http::BodyForLog(Mask(ServerMessage(resp)));
  }
  return {};
}

void Register() {
  Add("influx1.x", [] { return std::make_unique<Influx1Manager>(); });
}

}  // namespace right::outputs::rdb::influx1Storage
