/*
 * Serves configured devices as an IEC 60870-5-104 station. Agent::Start reads the link settings,
 * and IEC104Server builds IEC104Device objects from the database; each device reads its DI and AI
 * points from the left cache and turns every record into a point with a quality. For each
 * connection a ConnCtx runs timed steps on the session's strand: periodic AI passes, spontaneous
 * DI changes, and general interrogations queued one at a time. Single commands and float setpoints
 * are checked against the device's DO and AO addresses and published as writes on the event bus.
 */
#include "right/outputs/iec104service/agent/agent.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>

#include "eventbus/eventbus.h"
#include "leftcache/leftcache.h"
#include "right/outputs/iec104service/asdu/cproc.h"
#include "right/outputs/iec104service/asdu/mproc.h"
#include "right/outputs/iec104service/configs/configs.h"
#include "utils/heldlines.h"
#include "utils/lane.h"
#include "utils/runtime.h"
#include "utils/task.h"

namespace right::outputs::iec104service::agent {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using logger::Sprintf;
using Millis = std::chrono::milliseconds;

const logger::Logger& Log() {
  static const logger::Logger& l = *new logger::Logger("IEC104Agent");  // never destroyed: tasks may log at exit
  return l;
}

// A fixed offset of eight hours with no daylight saving. Start installs it as the info object time
// zone, and ClockSyncHandler prints times in it.
const asdu::TimeZone& CSTZone() {
  static const asdu::TimeZone z = asdu::FixedZone("CST", 8 * 3600);
  return z;
}

namespace {

class UnhandledCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "IEC104Agent"; }
  std::string message(int) const override { return "unhandled function "; }
};

std::error_code ErrUnhandled() {
  static const UnhandledCategory cat;
  return std::error_code(1, cat);
}

// Record timestamps are whole seconds since the epoch, and NowSeconds cuts the clock to the same
// unit.
asdu::SysTime Seconds(std::int64_t s) { return asdu::SysTime(std::chrono::seconds(s)); }
asdu::SysTime NowSeconds() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

// The part before the first "." as a decimal integer (optional sign).
std::optional<std::int64_t> IntegerPart(const std::string& text) {
  std::string_view s(text);
  // Everything from the point on is ignored: "-3.9" gives -3 and "0.9" gives 0. An exponent such
  // as "1e3" stays in the text and fails below, because from_chars stops at "e".
  s = s.substr(0, s.find('.'));
  // from_chars takes no plus sign, so one is dropped here; a lone sign is no number.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || (s[0] == '-' && s.size() == 1)) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The whole text as a finite number within the 32-bit float range.
std::optional<float> Float32(const std::string& text) {
  std::string_view s(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // A second plus, as in "++1", is refused.
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  // The text is read as a double first, so "1e39" is finite up to here and is refused only because
  // its float is infinite.
  const float f = static_cast<float>(v);
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

std::optional<model::GoRecord> Cached(const std::string& tag) {
  model::GoRecord r;
  if (!leftcache::cache::GetCacheTag(tag, r)) return std::nullopt;
  return r;
}

}  // namespace

// Without a record the point is invalid and stamped now. With a record it takes the record's time,
// and it becomes valid only with good quality and a readable integer part; any nonzero part means
// on.
asdu::SinglePointInfo ConvertDI(std::uint32_t ioa, const std::optional<model::GoRecord>& rec, asdu::SysTime now) {
  asdu::SinglePointInfo p{ioa, false, QDSInvalid, now};
  if (!rec) return p;
  p.Time = Seconds(rec->Timestamp);
  if (rec->Status != model::QUALITY_GOOD) return p;
  if (auto v = IntegerPart(rec->Val)) {
    p.Value = *v != 0;
    p.Qds = 0;
  }
  return p;
}

// Works like ConvertDI, but the whole text must read as a float; a bad value keeps 0 and the
// invalid flag.
asdu::MeasuredValueFloatInfo ConvertAI(std::uint32_t ioa, const std::optional<model::GoRecord>& rec,
                                       asdu::SysTime now) {
  asdu::MeasuredValueFloatInfo p{ioa, 0, QDSInvalid, now};
  if (!rec) return p;
  p.Time = Seconds(rec->Timestamp);
  if (rec->Status != model::QUALITY_GOOD) return p;
  if (auto v = Float32(rec->Val)) {
    p.Value = *v;
    p.Qds = 0;
  }
  return p;
}

// ---- devices ----

utils::Error IEC104Device::BuildTask(const std::shared_ptr<utils::sqldb::DB>& db) {
  std::vector<infos::IEC104PointInfo> points;
  if (auto err = configs::GetPointsConfig(db, DeviceInfo.DId, points)) {
    Log().Errorf("build device %s query points occur error: %s", DeviceInfo.Name, *err);
    return err;
  }
  // An empty list is an error, so BuilderDevices leaves the device out.
  if (points.empty()) {
    Log().Warningf("build device %s is no points in IEC104_Service_Points", DeviceInfo.Name);
    return "no points in IEC104_Service_Points";
  }
  AddPoints(points);
  return std::nullopt;
}

// DI and AI points are kept in order, duplicates included. DO and AO points go into maps by
// address, so a later point on the same address replaces the earlier tag. The 3-byte check applies
// only to the DI and AI areas that are sent.
void IEC104Device::AddPoints(const std::vector<infos::IEC104PointInfo>& points) {
  for (const auto& p : points) {
    const bool sent = p.IEC104DataArea == infos::DI || p.IEC104DataArea == infos::AI;
    if (sent && p.IOA > 0xFFFFFF) {
      // It would make every data unit it lands in fail to encode.
      Log().Errorf("device %s point %s address %d does not fit 3 bytes, point skipped", DeviceInfo.Name, p.TagId,
                   p.IOA);
      continue;
    }
    switch (p.IEC104DataArea) {
      case infos::DI:
        DIPoints.push_back(p);
        break;
      case infos::AI:
        AIPoints.push_back(p);
        break;
      case infos::DO:
        DOIoa2TagId[p.IOA] = p.TagId;
        break;
      case infos::AO:
        AOIoa2TagId[p.IOA] = p.TagId;
        break;
      default:
        break;
    }
  }
}

std::vector<asdu::SinglePointInfo> IEC104Device::GetDIPoints() {
  std::vector<asdu::SinglePointInfo> v;
  v.reserve(DIPoints.size());
  // One time serves all points, and it is used only where a point has no record.
  const asdu::SysTime now = NowSeconds();
  for (const auto& p : DIPoints) v.push_back(ConvertDI(p.IOA, Cached(p.TagId), now));
  return v;
}

// Leaves out records that are missing or unchanged since this connection last saw them.
std::vector<asdu::SinglePointInfo> IEC104Device::GetDIChanges(ChangeMemory& conn) {
  std::vector<asdu::SinglePointInfo> v;
  const asdu::SysTime now = NowSeconds();
  for (const auto& p : DIPoints) {
    auto rec = Cached(p.TagId);
    if (!rec || !valueChanged(*rec, conn)) continue;
    v.push_back(ConvertDI(p.IOA, rec, now));
  }
  return v;
}

std::vector<asdu::MeasuredValueFloatInfo> IEC104Device::GetAIPoints() {
  std::vector<asdu::MeasuredValueFloatInfo> v;
  v.reserve(AIPoints.size());
  const asdu::SysTime now = NowSeconds();
  for (const auto& p : AIPoints) v.push_back(ConvertAI(p.IOA, Cached(p.TagId), now));
  return v;
}

// Good values update the device-wide memory, which new connections copy, and then this
// connection's memory. A first good sight is stored without being reported; a bad value is never
// reported and leaves the stored one. With "1" remembered, a good "0" reports once and stores "0",
// and a later bad "1" reports nothing.
bool IEC104Device::valueChanged(const model::GoRecord& rec, ChangeMemory& conn) {
  const bool good = rec.Status == model::QUALITY_GOOD;
  if (good) {
    std::lock_guard lk(mu_);
    cacheSingleRecord_[rec.Id] = rec.Val;
  }
  auto it = conn.find(rec.Id);
  if (it == conn.end()) {
    if (good) conn.emplace(rec.Id, rec.Val);
    return false;
  }
  if (!good || it->second == rec.Val) return false;
  it->second = rec.Val;
  return true;
}

// The copy is taken under mu_, the same lock valueChanged writes under.
ChangeMemory IEC104Device::MemorySnapshot() const {
  std::lock_guard lk(mu_);
  return cacheSingleRecord_;
}

// An unknown address returns the logged message as the error. Otherwise the tag is published on
// the event bus as "1" or "0".
utils::Error IEC104Device::WriteSingle(const asdu::SingleCommandInfo& cmd) {
  Log().Infof("Device comm address %d recv single command ioa %d value %t", DeviceInfo.CommAddr, cmd.Ioa, cmd.Value);
  auto it = DOIoa2TagId.find(cmd.Ioa);
  if (it == DOIoa2TagId.end()) {
    const std::string msg = Sprintf("Device comm address %d can't find this ioa  %d", DeviceInfo.CommAddr, cmd.Ioa);
    Log().Warning(msg);
    return msg;
  }
  const std::string value = cmd.Value ? "1" : "0";
  Log().Infof("write tag %s value %s", it->second, value);
  eventbus::PublishWrite(model::WriteItemList{{it->second, value}});
  return std::nullopt;
}

utils::Error IEC104Device::WriteFloatCmd(const asdu::SetpointCommandFloatInfo& cmd) {
  Log().Infof("Device comm address %d recv set point float command ioa %d value %f", DeviceInfo.CommAddr, cmd.Ioa,
              cmd.Value);
  auto it = AOIoa2TagId.find(cmd.Ioa);
  if (it == AOIoa2TagId.end()) {
    const std::string msg = Sprintf("Device comm address %d can't find this ioa  %d", DeviceInfo.CommAddr, cmd.Ioa);
    Log().Warning(msg);
    return msg;
  }
  // %f gives six decimals, so 2.5 is written as "2.500000".
  const std::string value = Sprintf("%f", cmd.Value);
  Log().Infof("write tag %s value %s", it->second, value);
  eventbus::PublishWrite(model::WriteItemList{{it->second, value}});
  return std::nullopt;
}

// ---- per-connection transmission ----

namespace {
// Empty when the session has no underlying connection.
std::string Remote(asdu::Connect& c) { return c.UnderlyingConn() ? c.UnderlyingConn()->RemoteAddr() : ""; }
}  // namespace

// One connection's timers, all on its strand.
struct ConnCtx : std::enable_shared_from_this<ConnCtx> {
  // remote reads session, which is declared and so initialized before it. Both HeldLines run on
  // the strand, and their callbacks get the count of lines they held back.
  ConnCtx(std::shared_ptr<cs104::SrvSession> s, const infos::IEC104LinkParams& p)
      : session(std::move(s)),
        params(p),
        remote(Remote(*session)),
        giRefusedLog(session->Strand(),
                     [this](std::uint64_t n) {
                       Log().Warningf("%d more interrogation requests from %s refused while one was waiting", n,
                                      remote);
                     }),
        giUnsentLog(session->Strand(), [this](std::uint64_t n) {
          Log().Errorf("%d more interrogation refusals to %s not sent, its queue full", n, remote);
        }) {}

  // A repeating step: it returns the pause before its next call, or nothing
  // to end. `onStop` runs when the connection's tasks are stopped.
  void Every(std::function<std::optional<Millis>()> step, std::function<void()> onStop) {
    // The timer is kept in timers so that Cancel can reach it; the first step runs through
    // dispatch on the strand.
    auto timer = std::make_shared<asio::steady_timer>(session->Strand());
    timers.push_back(timer);
    asio::dispatch(session->Strand(), [self = shared_from_this(), timer, step = std::move(step),
                                       onStop = std::move(onStop)] { self->Step(timer, step, onStop); });
  }

  void Step(const std::shared_ptr<asio::steady_timer>& timer, const std::function<std::optional<Millis>()>& step,
            const std::function<void()>& onStop) {
    // The wait's error code is not read, so a wait ended by Cancel still arrives here. It finds
    // stopped and runs onStop, while a task that ended by returning no pause never calls onStop.
    // Each pending wait holds the context.
    if (stopped || session->StopToken().stop_requested()) {
      if (onStop) onStop();
      return;
    }
    std::optional<Millis> pause;
    utils::RunGuarded("IEC104Agent task", [&] { pause = step(); });
    // A step that leaves no pause ends its task: its timer leaves timers and no new wait is set.
    if (!pause) {
      std::erase(timers, timer);
      return;
    }
    timer->expires_after(*pause);
    timer->async_wait([self = shared_from_this(), timer, step, onStop](const boost::system::error_code&) {
      self->Step(timer, step, onStop);
    });
  }

  // General interrogations of this connection run one after another. For
  // each common address at most one waits behind the one being answered: a
  // request that finds one waiting for its address is refused at once, its
  // confirmation negative with the request's address and qualifier, so what
  // a master sends never piles up here.
  using GIJob = std::function<void(std::function<void()> done)>;
  // The job being answered has already left giQueue, so it does not count. With one interrogation
  // for address 5 running and another waiting, a third for 5 is refused.
  void Interrogation(asdu::CommonAddr ca, asdu::QualifierOfInterrogation q, GIJob job) {
    asio::dispatch(session->Strand(), [self = shared_from_this(), ca, q, job = std::move(job)]() mutable {
      if (self->stopped) return;
      for (const auto& waiting : self->giQueue) {
        if (waiting.ca == ca) return self->RefuseInterrogation(ca, q);
      }
      self->giQueue.push_back({ca, std::move(job)});
      self->NextInterrogation();
    });
  }
  // giRunning keeps a second job from starting. The done callback a job receives clears it and
  // starts the next, so the queue moves only when a job calls done.
  void NextInterrogation() {
    if (giRunning || giQueue.empty() || stopped) return;
    giRunning = true;
    auto job = std::move(giQueue.front().job);
    giQueue.pop_front();
    job([self = shared_from_this()] {
      self->giRunning = false;
      self->NextInterrogation();
    });
  }

  // On the strand: a refusal of an interrogation, its line rate-limited and
  // the last of a burst told a second later.
  void RefuseInterrogation(asdu::CommonAddr ca, asdu::QualifierOfInterrogation q) {
    giRefusedLog.Warningf(shared_from_this(), Log(),
                          "Interrogation request comm address %d from %s refused: one is waiting already", ca, remote);
    // A negative activation confirmation that carries the request's address and qualifier. If it
    // fails, the error only reaches the log.
    if (auto err = asdu::InterrogationCmd(*session, asdu::CauseOfTransmission{false, true, asdu::ActivationCon}, ca,
                                          q)) {
      // The master takes answers slower than it asks: its queue is full.
      giUnsentLog.Errorf(shared_from_this(), Log(),
                         "Interrogation request comm address %d from %s: refusal not sent, %s", ca, remote,
                         err.message());
    }
  }

  // From any thread: ends every timer of the connection.
  void Cancel() {
    // Dispatched so that stopped, the queue and the timers change only on the strand. Cancelling
    // the timers wakes their pending waits, which then run onStop through Step.
    asio::dispatch(session->Strand(), [self = shared_from_this()] {
      self->stopped = true;
      self->giRefusedLog.Finish();
      self->giUnsentLog.Finish();
      self->giQueue.clear();
      for (auto& t : self->timers) t->cancel();
    });
  }

  std::shared_ptr<cs104::SrvSession> session;
  const infos::IEC104LinkParams params;
  const std::string remote;
  // strand only:
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  std::vector<ChangeMemory> memories;  // per device, this connection's copy
  struct WaitingGI {
    asdu::CommonAddr ca;
    GIJob job;
  };
  std::deque<WaitingGI> giQueue;  // at most one per common address
  // True from a job's start until it calls done.
  bool giRunning = false;
  // interrogations refused while one waits, and refusals that found the
  // send queue full
  utils::HeldLines giRefusedLog, giUnsentLog;
  // Set once by Cancel, and checked before any step, queued job or new interrogation.
  bool stopped = false;
};

namespace {

// Sends `items` in runs of `per` through `send`, one run per call; the
// pause after each run and after the pass.
template <class Info>
struct Pass {
  // A snapshot taken when a pass starts; later cache changes wait for the next pass.
  std::vector<Info> items;
  // The index of the first item not yet sent.
  std::size_t pos = 0;
  // False between passes; the next step then takes a fresh snapshot.
  bool active = false;
};

}  // namespace

// ---- the server ----

IEC104Server::~IEC104Server() { Stop(); }

// Returns the first device with the address, or null when none matches; the handlers answer null
// with an unknown common address.
std::shared_ptr<IEC104Device> IEC104Server::foundIECDevice(asdu::CommonAddr ca) const {
  for (const auto& d : deviceSlice) {
    if (d->CommAddr() == ca) return d;
  }
  return nullptr;
}

// A device whose points fail to load is logged and left out. Only an empty list, before or after
// building, is an error.
utils::Error IEC104Server::BuilderDevices(const std::shared_ptr<utils::sqldb::DB>& db) {
  std::vector<infos::IEC104DeviceInfo> rows;
  if (auto err = configs::GetDeviceConfig(db, rows)) {
    Log().Errorf("query IEC104_Service_Device occur error:%s", *err);
    return err;
  }
  if (rows.empty()) return "IEC104 Server device is not exist";
  for (auto& row : rows) {
    auto dev = std::make_shared<IEC104Device>(row);
    if (auto err = dev->BuildTask(db)) {
      Log().Errorf("device: %s build task occur error: %s", row.Name, *err);
      continue;
    }
    deviceSlice.push_back(dev);
    Log().Infof("device: %s build task success", row.Name);
  }
  if (deviceSlice.empty()) {
    Log().Error("no device in IEC104 Server");
    return "no device in this link";
  }
  return std::nullopt;
}

utils::Error IEC104Server::Start() {
  if (deviceSlice.empty()) return "device is not exist";
  {
    std::lock_guard lk(mu_);
    // Contexts from an earlier start are dropped.
    session2Ctx_.clear();
  }
  link_ = std::make_unique<cs104::Server>(this, utils::Loop());
  // A lane for each session: a session hands over its next unit only after
  // the previous handler returned, and one station's stalled command holds
  // up only its own session.
  link_->SetHandlerExecutor([] {
    auto lane = std::make_shared<utils::Lane>("IEC104Server handler", utils::Kind::Server);
    return cs104::Executor([lane](std::function<void()> f) { lane->Post(std::move(f)); });
  });
  // The time zone is set on asdu::ParamsWide itself before the link takes its parameters.
  asdu::ParamsWide.InfoObjTimeZone = CSTZone();
  link_->SetParams(asdu::ParamsWide);
  cs104::Config cfg{};
  const auto& a = linkInfo.Advance;
  // T0 to T3 come from the configuration in seconds; K and W are counts of unacknowledged units.
  cfg.ConnectTimeout0 = std::chrono::seconds(a.T0);
  cfg.SendUnAckTimeout1 = std::chrono::seconds(a.T1);
  cfg.RecvUnAckTimeout2 = std::chrono::seconds(a.T2);
  cfg.IdleTimeout3 = std::chrono::seconds(a.T3);
  cfg.SendUnAckLimitK = a.K;
  cfg.RecvUnAckLimitW = a.W;
  link_->SetConfig(cfg);
  // Without a configured limit the link's default applies.
  link_->SetMaxConnections(linkInfo.Params.MaxConnections.value_or(cs104::kDefaultMaxConnections));
  link_->SetOnConnectionHandler([this](asdu::Connect& c) { OnConnectionHandler(c); });
  link_->SetConnectionLostHandler([this](asdu::Connect& c) { OnLostHandler(c); });
  // The listening socket opens here so that a port in use fails the start
  // (the link layer logs "server run failed, %v").
  if (linkInfo.Port > 65535) {
    const std::string msg = Sprintf("listen tcp :%d: invalid port", linkInfo.Port);
    Log().Errorf("server run failed, %v", msg);
    return msg;
  }
  // Serve is reached only after a successful Listen.
  if (auto err = link_->Listen(Sprintf(":%d", linkInfo.Port))) {
    return Sprintf("listen tcp :%d: %s", linkInfo.Port, err.message());
  }
  link_->Serve();
  return std::nullopt;
}

// Contexts are cancelled under mu_, then mu_ is released before Close; OnLostHandler, which the
// link calls on lost connections, locks it too. The map is cleared afterwards. The destructor also
// runs this.
void IEC104Server::Stop() {
  {
    std::lock_guard lk(mu_);
    for (auto& [id, ctx] : session2Ctx_) ctx->Cancel();
  }
  if (link_) link_->Close();
  std::lock_guard lk(mu_);
  session2Ctx_.clear();
}

// 0 until Start has made the link.
std::uint16_t IEC104Server::Port() const { return link_ ? link_->Port() : 0; }

std::size_t IEC104Server::Connections() {
  std::lock_guard lk(mu_);
  return session2Ctx_.size();
}

// Null for a connection that is not a server session or has no context, as after it was lost.
std::shared_ptr<ConnCtx> IEC104Server::Ctx(asdu::Connect& c) {
  auto* s = dynamic_cast<cs104::SrvSession*>(&c);
  if (!s) return nullptr;
  std::lock_guard lk(mu_);
  auto it = session2Ctx_.find(s->Id());
  return it == session2Ctx_.end() ? nullptr : it->second;
}

// Memories are copied before the context is registered, one per device in deviceSlice order, so
// ctx->memories[i] belongs to deviceSlice[i]. A new connection therefore reports a value only if
// it differs from the last good value any connection saw.
void IEC104Server::OnConnectionHandler(asdu::Connect& c) {
  Log().Infof("on connect %s", Remote(c));
  auto* s = dynamic_cast<cs104::SrvSession*>(&c);
  if (!s) return;
  auto ctx = std::make_shared<ConnCtx>(s->Shared(), linkInfo.Params);
  for (const auto& d : deviceSlice) ctx->memories.push_back(d->MemorySnapshot());
  std::lock_guard lk(mu_);
  session2Ctx_[s->Id()] = ctx;
  const auto& p = linkInfo.Params;
  for (std::size_t i = 0; i < deviceSlice.size(); ++i) {
    std::shared_ptr<IEC104Device> dev = deviceSlice[i];
    std::weak_ptr<ConnCtx> weak = ctx;
    if (p.UseCycle) {
      // The interval is in milliseconds; 0 becomes 1.
      const Millis interval(p.CycleInterval ? p.CycleInterval : 1);
      auto pass = std::make_shared<Pass<asdu::MeasuredValueFloatInfo>>();
      ctx->Every(
          [dev, pass, weak, interval]() -> std::optional<Millis> {
            auto ctx = weak.lock();
            // A step whose context is gone returns nothing, which ends its task.
            if (!ctx) return std::nullopt;
            if (!pass->active) {
              pass->items = dev->GetAIPoints();
              pass->pos = 0;
              pass->active = true;
            }
            if (pass->items.empty()) {
              pass->active = false;
              return interval;
            }
            // Each unit holds 16 float values. Units are 100 ms apart, and the next pass starts
            // interval + 100 ms after the last unit. Example: 40 points with interval 5000 go out
            // as 16, 16 and 8 at 0, 100 and 200 ms, and the next pass starts at 5300 ms.
            const std::size_t n = std::min<std::size_t>(16, pass->items.size() - pass->pos);
            const auto err = asdu::MeasuredValueFloatCP56Time2a(
                *ctx->session, asdu::CauseOfTransmission{false, false, asdu::Periodic}, dev->CommAddr(),
                std::span(pass->items).subspan(pass->pos, n));
            if (err) {
              Log().Errorf("Device %s periodic send  failed %s", dev->DeviceInfo.Name, err.message());
            } else {
              Log().Infof("Device %s periodic send success", dev->DeviceInfo.Name);
            }
            // The position advances even after a failed send, so a failed unit is not repeated.
            pass->pos += n;
            if (pass->pos < pass->items.size()) return 100ms;
            pass->active = false;
            return 100ms + interval;
          },
          [dev] { Log().Infof("Device %s stop loop upload", dev->DeviceInfo.Name); });
    }
    if (p.UseSpont) {
      auto pass = std::make_shared<Pass<asdu::SinglePointInfo>>();
      ctx->Every(
          [dev, pass, weak, i]() -> std::optional<Millis> {
            auto ctx = weak.lock();
            if (!ctx) return std::nullopt;
            if (!pass->active) {
              // Only values that changed against this connection's memory for device i are taken.
              pass->items = dev->GetDIChanges(ctx->memories[i]);
              pass->pos = 0;
              pass->active = true;
            }
            if (pass->items.empty()) {
              pass->active = false;
              return 1000ms;
            }
            // Each unit holds 22 single points, 100 ms apart. The next look at changes comes 1100
            // ms after the last unit, or 1000 ms later when there were none.
            const std::size_t n = std::min<std::size_t>(22, pass->items.size() - pass->pos);
            const auto err = asdu::SingleCP56Time2a(*ctx->session,
                                                    asdu::CauseOfTransmission{false, false, asdu::Spontaneous},
                                                    dev->CommAddr(), std::span(pass->items).subspan(pass->pos, n));
            if (err) {
              Log().Errorf("Device %s Spontaneous send failed %s", dev->DeviceInfo.Name, err.message());
            } else {
              Log().Infof("Device %s Spontaneous send success", dev->DeviceInfo.Name);
            }
            pass->pos += n;
            if (pass->pos < pass->items.size()) return 100ms;
            pass->active = false;
            return 1100ms;
          },
          [dev] { Log().Infof("Device %s stop spont upload", dev->DeviceInfo.Name); });
    }
  }
}

// Cancels and forgets the connection's context; a connection without one is only logged.
void IEC104Server::OnLostHandler(asdu::Connect& c) {
  const std::string remote = Remote(c);
  Log().Errorf("connect lost %s", remote);
  auto* s = dynamic_cast<cs104::SrvSession*>(&c);
  if (!s) return;
  std::lock_guard lk(mu_);
  auto it = session2Ctx_.find(s->Id());
  if (it == session2Ctx_.end()) return;
  if (linkInfo.Params.UseCycle || linkInfo.Params.UseSpont) {
    Log().Errorf("remote address :%s stop loop upload and spont upload ", remote);
  }
  it->second->Cancel();
  session2Ctx_.erase(it);
}

// An unknown address and a deactivation are answered here at once. An activation is queued on the
// connection's context, and the handler returns success before any data goes out; without a
// context nothing is sent.
std::error_code IEC104Server::InterrogationHandler(asdu::Connect& c, asdu::ASDU& a, asdu::QualifierOfInterrogation q) {
  const asdu::CommonAddr ca = a.CommonAddr;
  Log().Infof("recv Interrogation request comm address %d from %s", ca, Remote(c));
  auto dev = foundIECDevice(ca);
  if (!dev) {
    Log().Warningf("not found device comm address [%d] ", ca);
    return a.SendReplyMirror(c, asdu::UnknownCA);
  }
  // Deactivation is only mirrored; queued or running interrogations go on.
  if (a.Coa.Cause == asdu::Deactivation) return a.SendReplyMirror(c, asdu::DeactivationCon);
  auto ctx = Ctx(c);
  if (!ctx) return {};
  // The job sends its confirmation first, then point units from a timed step, and ends with a
  // termination and done.
  ctx->Interrogation(ca, q, [ctx, dev, ca, q](std::function<void()> done) {
    asdu::InterrogationCmd(*ctx->session, asdu::CauseOfTransmission{false, false, asdu::ActivationCon}, ca, q);
    struct State {
      std::vector<asdu::SinglePointInfo> di;
      std::vector<asdu::MeasuredValueFloatInfo> ai;
      std::size_t pos = 0;
      int phase = 0;  // 0 DI, 1 AI, 2 done
    };
    auto st = std::make_shared<State>();
    // DI values are read when the job starts and AI values only when the DI phase ends, so each
    // reflects the cache at its own time.
    st->di = dev->GetDIPoints();
    if (st->di.empty()) Log().Warningf(" device comm address [%d] have no DI point", ca);
    std::weak_ptr<ConnCtx> weak = ctx;
    auto finish = [weak, ca, q, done] {
      if (auto ctx = weak.lock()) {
        asdu::InterrogationCmd(*ctx->session, asdu::CauseOfTransmission{false, false, asdu::ActivationTerm}, ca, q);
      }
      done();
    };
    // Example: 100 DI and 50 AI points go out as 60 and 40 DI at 0 and 300 ms, then 30 and 20 AI
    // at 600 and 900 ms, and the termination at 1200 ms. With no DI points the first step goes
    // straight to AI.
    ctx->Every(
        [weak, dev, ca, st, finish]() -> std::optional<Millis> {
          auto ctx = weak.lock();
          if (!ctx) return std::nullopt;
          const asdu::CauseOfTransmission cot{false, false, asdu::InterrogatedByStation};
          if (st->phase == 0 && st->pos >= st->di.size()) {
            Log().Infof("device comm address [%d] single value send over, begin send measure value", ca);
            st->phase = 1;
            st->pos = 0;
            st->ai = dev->GetAIPoints();
            if (st->ai.empty()) Log().Warningf(" device comm address [%d] have no AI point", ca);
          }
          if (st->phase == 0) {
            const std::size_t n = std::min<std::size_t>(60, st->di.size() - st->pos);
            if (asdu::Single(*ctx->session, false, cot, ca, std::span(st->di).subspan(st->pos, n))) {
              Log().Error("single send failed");
            } else {
              Log().Debug("single send success");
            }
            st->pos += n;
            return 300ms;
          }
          if (st->pos < st->ai.size()) {
            const std::size_t n = std::min<std::size_t>(30, st->ai.size() - st->pos);
            if (auto err = asdu::MeasuredValueFloat(*ctx->session, false, cot, ca, std::span(st->ai).subspan(st->pos, n))) {
              Log().Errorf("device comm address [%d] measure value send failed %s", ca, err.message());
            } else {
              Log().Infof("device comm address [%d] measure value send success", ca);
            }
            st->pos += n;
            return 300ms;
          }
          // finish sends the termination and calls done, which lets the next queued interrogation
          // start.
          finish();
          return std::nullopt;
        },
        nullptr);
  });
  return {};
}

// With clock use off, the command gets no answer from here and success is returned. With it on,
// the received time is confirmed as it came and logged in CST.
std::error_code IEC104Server::ClockSyncHandler(asdu::Connect& c, asdu::ASDU& a, asdu::SysTime t) {
  if (!linkInfo.Params.UseClock) return {};
  asdu::ClockSynchronizationCmd(c, asdu::CauseOfTransmission{false, false, asdu::ActivationCon}, a.CommonAddr, t);
  const asdu::CivilTime ct = asdu::ToCivil(t, &CSTZone());
  Log().Infof("clock sync: %s", Sprintf("%04d-%02d-%02d %02d:%02d:%02d", ct.Year, ct.Month, ct.Day, ct.Hour,
                                        ct.Minute, ct.Second));
  return {};
}

// Only single commands and float setpoints are handled; any other type returns ErrUnhandled.
std::error_code IEC104Server::ASDUHandler(asdu::Connect& c, asdu::ASDU& a) {
  switch (a.Type) {
    case asdu::C_SC_NA_1:
      return SingleCommand(c, a);
    case asdu::C_SE_NC_1:
      return SetpointCommand(c, a);
    default:
      Log().Errorf("unhandled type %s", asdu::String(a.Type));
      return ErrUnhandled();  // the link layer answers with cause 44
  }
}

// Unlike the default case in ASDUHandler, this answers directly with an unknown-type mirror.
std::error_code IEC104Server::Unserved(asdu::Connect& c, asdu::ASDU& a) {
  Log().Errorf("unhandled type %s", asdu::String(a.Type));
  return a.SendReplyMirror(c, asdu::UnknownTypeID);
}

// Commands: the common address (46), the cause (activation 6; deactivation
// 8 is confirmed with 9, any other cause refused with 45), the object
// address (47 negative); only an executing activation is written. A command
// with the test bit set is answered as usual, every reply carrying the test
// bit, and never written.
std::error_code IEC104Server::SingleCommand(asdu::Connect& c, asdu::ASDU& a) {
  auto dev = foundIECDevice(a.CommonAddr);
  if (!dev) {
    Log().Warningf("single write not found device comm address [%d] ", a.CommonAddr);
    return a.SendReplyMirror(c, asdu::UnknownCA);
  }
  const asdu::Cause cause = a.Coa.Cause;
  if (cause == asdu::Deactivation) return a.SendReplyMirror(c, asdu::DeactivationCon);
  if (cause != asdu::Activation) return a.SendReplyMirror(c, asdu::UnknownCOT);
  const asdu::SingleCommandInfo cmd = a.GetSingleCmd();
  // Replies echo the command and its type and carry the request's test bit; they are negative only
  // when asked.
  auto reply = [&](asdu::Cause cot, bool negative) {
    return asdu::SingleCmd(c, a.Type, asdu::CauseOfTransmission{a.Coa.IsTest, negative, cot}, a.CommonAddr, cmd);
  };
  // An unknown address still goes to WriteSingle, which only logs it, and is answered negatively.
  // This check comes before the test bit, so a test command to an unknown address is refused too.
  if (!dev->DOIoa2TagId.count(cmd.Ioa)) {
    dev->WriteSingle(cmd);  // logs the command and the unknown address
    return reply(asdu::UnknownIOA, true);
  }
  if (a.Coa.IsTest) {
    Log().Infof("Device comm address %d test single command ioa %d value %t confirmed, nothing written",
                dev->CommAddr(), cmd.Ioa, cmd.Value);
    return reply(asdu::ActivationCon, false);
  }
  // A select is confirmed without writing; only an execute reaches WriteSingle.
  if (cmd.Qoc.InSelect) {
    Log().Infof("Device comm address %d select single command ioa %d confirmed, nothing written", dev->CommAddr(),
                cmd.Ioa);
    return reply(asdu::ActivationCon, false);
  }
  if (dev->WriteSingle(cmd)) return reply(asdu::UnknownIOA, true);
  return reply(asdu::ActivationCon, false);
}

// Follows the same order as SingleCommand with one more check. After the address check, a NaN or
// infinite value gets a negative confirmation even when the test bit is set.
std::error_code IEC104Server::SetpointCommand(asdu::Connect& c, asdu::ASDU& a) {
  auto dev = foundIECDevice(a.CommonAddr);
  if (!dev) {
    Log().Warningf("set point float command not found device comm address [%d] ", a.CommonAddr);
    return a.SendReplyMirror(c, asdu::UnknownCA);
  }
  const asdu::Cause cause = a.Coa.Cause;
  if (cause == asdu::Deactivation) return a.SendReplyMirror(c, asdu::DeactivationCon);
  if (cause != asdu::Activation) return a.SendReplyMirror(c, asdu::UnknownCOT);
  const asdu::SetpointCommandFloatInfo cmd = a.GetSetpointFloatCmd();
  auto reply = [&](asdu::Cause cot, bool negative) {
    return asdu::SetpointCmdFloat(c, a.Type, asdu::CauseOfTransmission{a.Coa.IsTest, negative, cot}, a.CommonAddr, cmd);
  };
  if (!dev->AOIoa2TagId.count(cmd.Ioa)) {
    dev->WriteFloatCmd(cmd);
    return reply(asdu::UnknownIOA, true);
  }
  if (!std::isfinite(cmd.Value)) {
    Log().Warningf("Device comm address %d set point float command ioa %d value %f is no number, nothing written",
                   dev->CommAddr(), cmd.Ioa, cmd.Value);
    return reply(asdu::ActivationCon, true);
  }
  if (a.Coa.IsTest) {
    Log().Infof("Device comm address %d test set point float command ioa %d value %f confirmed, nothing written",
                dev->CommAddr(), cmd.Ioa, cmd.Value);
    return reply(asdu::ActivationCon, false);
  }
  if (cmd.Qos.InSelect) {
    Log().Infof("Device comm address %d select set point command ioa %d confirmed, nothing written", dev->CommAddr(),
                cmd.Ioa);
    return reply(asdu::ActivationCon, false);
  }
  if (dev->WriteFloatCmd(cmd)) return reply(asdu::UnknownIOA, true);
  return reply(asdu::ActivationCon, false);
}

// ---- agent ----

utils::Error Agent::Start(const std::shared_ptr<utils::sqldb::DB>& db) {
  // Reads the link row, builds the server and its devices, then starts listening. Any error ends
  // the start, and server stays set even when a later step fails.
  infos::IEC104LinkInfo info;
  if (auto err = configs::GetServiceConfig(db, info)) {
    Log().Errorf("parser IEC104_Service table occur error: %s", *err);
    return err;
  }
  Log().Infof("IEC104 Server Version %s", "1.0");
  server = std::make_shared<IEC104Server>(std::move(info));
  if (auto err = server->BuilderDevices(db)) return err;
  return server->Start();
}

}  // namespace right::outputs::iec104service::agent
