/*
 * Turns a device's point rows into a packet builder and a list of tag ids, then uploads one frame
 * of those tags' current values each period over a client. BuildTask must succeed before
 * StartUpload, because each tick uses tags and packeter. StartUpload creates the steady timer on
 * the client's executor, and Arm re-arms it after every upload. The loop ends when the upload
 * context stops, the wait is cancelled or the client is gone.
 */
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>

#include "leftcache/leftcache.h"
#include "right/outputs/hj212pusher/clientapp/clientapp.h"
#include "right/outputs/hj212pusher/uitls/mask.h"

namespace right::outputs::hj212pusher::clientapp {

namespace {
constexpr Millis kDefaultPeriod{10000};

// A text cell of a point row; nullopt when absent, null or not text.
std::optional<std::string> Text(const sets::Row& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}
}  // namespace

Device::Device(infos::Hj212DeviceInfo c, TagReader reader) : conf(std::move(c)), reader_(std::move(reader)) {
  // Without a given reader, tag values come from leftcache's cache.
  if (!reader_) reader_ = [](const std::vector<std::string>& ids) { return leftcache::cache::GetCacheTags(ids); };
}

Err Device::BuildTask(const sets::RowList& rows, const infos::Hj212PacketInfo& packet) {
  if (rows.empty()) {
    Log().Warning("build device is no cp points in right_HJ212_Service_Points");
    return std::string("no cp points in right_HJ212_Service_Points");
  }
  infos::Hj212CPMap cp;
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    auto code = Text(row, "code");
    auto tagid = Text(row, "tagid");
    auto mask = Text(row, "datatype");
    // A row lacking any of these three text cells is skipped, while a missing or non-text suffix
    // just becomes empty.
    if (!code || !tagid || !mask) {
      Log().Warningf("point row of device %s without text code, tagid or datatype is skipped", conf.MN);
      continue;
    }
    auto suffix_it = row.find("suffix");
    std::string suffix;
    if (suffix_it != row.end() && suffix_it->second.is_string()) suffix = suffix_it->second.get<std::string>();
    // Items are grouped by code, so rows with code a01 and suffixes -Rtd and -Avg share one list.
    cp[*code].push_back({suffix, *tagid, *mask});
    // Each tag is read once, however many items name it.
    if (std::find(ids.begin(), ids.end(), *tagid) == ids.end()) ids.push_back(*tagid);
  }
  // Rows that were all skipped leave nothing to upload: the device is left
  // out as one without rows.
  if (cp.empty()) {
    Log().Errorf("device %s has no usable point row in right_HJ212_Service_Points and is left out", conf.MN);
    return std::string("no cp points in right_HJ212_Service_Points");
  }
  cpKVMap = cp;
  tags = std::move(ids);
  packeter = std::make_unique<packets::HjPacketDirector>(std::move(cp), packet, conf);
  return std::nullopt;
}

// TimerParam is in seconds: "1" gives 1000 ms, "0" or "-5" gives the 10 s default with a warning,
// and unparsable text gives the default silently.
Millis Device::Period() const {
  int64_t secs = 0;
  if (!uitls::ParseInteger(conf.TimerParam, secs)) return kDefaultPeriod;
  if (secs <= 0) {
    Log().Warningf("TimerParam %s of device %s is no period, uploading every 10 seconds", conf.TimerParam, conf.MN);
    return kDefaultPeriod;
  }
  // Periods above one year are capped at 31536000 s.
  if (secs > 86400 * 365) secs = 86400 * 365;
  return Millis(secs * 1000);
}

Err Device::StartUpload(std::shared_ptr<IClient> client, UploadContextPtr ctx) {
  if (!timer_) timer_ = std::make_shared<asio::steady_timer>(client->Executor());
  auto timer = timer_;
  // The stop callback runs on whichever thread stops the context, so the cancel is dispatched to
  // the timer's executor.
  ctx->OnStop([timer, ex = client->Executor()] { asio::dispatch(ex, [timer] { timer->cancel(); }); });
  next_ = std::chrono::steady_clock::now() + Period();
  Arm(client, std::move(ctx));
  return std::nullopt;
}

// The handler keeps the device and context alive but holds only a weak client, so a released
// client ends the loop.
void Device::Arm(std::weak_ptr<IClient> client, UploadContextPtr ctx) {
  auto self = shared_from_this();
  timer_->expires_at(next_);
  timer_->async_wait([self, client, ctx](boost::system::error_code ec) {
    if (ec || ctx->Stopped()) return;
    auto c = client.lock();
    if (!c) return;
    self->autoUpload(*c);
    // Ticks missed while an upload ran are dropped; one follows at once.
    auto now = std::chrono::steady_clock::now();
    // With a 1 s period, next_ at t+1 and an upload ending at t+3.5, next_ becomes t+2, which is
    // behind, so the next tick fires at t+3.5.
    self->next_ += self->Period();
    if (self->next_ < now) self->next_ = now;
    self->Arm(client, ctx);
  });
}

void Device::autoUpload(IClient& client) {
  model::Records records = reader_(tags);
  if (records.empty()) {
    Log().Warning("can not found real data in dataCache");
    return;
  }
  std::string id, frame;
  // A truthy result from PacketRecords sends no frame this tick; the lowest bit of Flag is passed
  // as the third upload argument.
  if (packeter->PacketRecords(records, id, frame)) return;
  client.UploadPdu(id, std::move(frame), (conf.Flag & 1) != 0);
}

}  // namespace right::outputs::hj212pusher::clientapp
