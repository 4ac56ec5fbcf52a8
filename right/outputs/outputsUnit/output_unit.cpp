#include "right/outputs/outputsUnit/output_unit.h"

#include <exception>

#include "eventbus/eventbus.h"
#include "right/outputs/dll_output.h"
#include "utils/task.h"

namespace right::outputs::outputsUnit {
namespace {

// One plug-in's failure is reported and never ends the fan-out.
template <class F>
void Guarded(const std::string& name, const char* op, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    Log().Errorf("output plugin [%s] %s failure [%v]", name, op, e.what());
  } catch (...) {
    Log().Errorf("output plugin [%s] %s failure [%v]", name, op, "unknown exception");
  }
}

// Runs `f` when the scope ends, whichever way.
template <class F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <class F>
Defer(F) -> Defer<F>;

}  // namespace

OutputUnit::~OutputUnit() {
  link_.reset();
  stop_.request_stop();
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
}

void OutputUnit::Configure(const std::string& name, const std::string& dll_name, bool empty_dll_named,
                           const std::function<void(const PluginPtr&)>& configure,
                           const std::function<PluginPtr()>& fallback) {
  if (Creator creator = Find(name)) {
    PluginPtr p = creator();
    if (p) {
      if (auto d = std::dynamic_pointer_cast<IDllOutputPlugin>(p); d && (empty_dll_named || !dll_name.empty())) {
        d->SetDllName(dll_name);
      }
      configure(p);
      std::lock_guard lk(mu_);
      runningPlugins[name] = std::move(p);
      return;
    }
  } else if (fallback && !name.empty() && !dll_name.empty()) {
    PluginPtr p = fallback();
    Add(name, [p] { return p; });
    std::lock_guard lk(mu_);
    runningPlugins[name] = std::move(p);
    return;
  }
  Log().Warningf("output plugin [%s] not found in packages", name);
}

void OutputUnit::SetSimpleOutputConfigure(const std::string& name, const std::string& channel, sets::RowList tags,
                                          const std::string& dll_name) {
  Configure(
      name, dll_name, true,
      [&](const PluginPtr& p) {
        if (auto s = std::dynamic_pointer_cast<ISimplePlugin>(p)) s->SetConfigure(channel, tags);
      },
      [&]() -> PluginPtr {
        auto s = std::make_shared<SimpleOutput>();
        s->SetDllName(dll_name);
        s->SetConfigure(channel, tags);
        return s;
      });
}

void OutputUnit::SetComplexOutputConfigure(const std::string& name, std::shared_ptr<utils::sqldb::DB> db,
                                           const std::string& dll_name) {
  Configure(
      name, dll_name, true,
      [&](const PluginPtr& p) {
        if (auto c = std::dynamic_pointer_cast<IComplexPlugin>(p)) (void)c->SetConfigure(db);  // error ignored
      },
      nullptr);
}

void OutputUnit::SetMultiOutputConfigure(const std::string& name, std::vector<rightdb::StructChannel> channels,
                                         const std::string& dll_name) {
  Configure(
      name, dll_name, false,
      [&](const PluginPtr& p) {
        if (auto m = std::dynamic_pointer_cast<IMultiPlugin>(p)) m->SetConfigure(channels);
      },
      [&]() -> PluginPtr {
        auto m = std::make_shared<MultiOutput>();
        m->SetDllName(dll_name);
        m->SetConfigure(channels);
        return m;
      });
}

void OutputUnit::DriverLaunch() {
  std::map<std::string, PluginPtr> current;
  {
    std::lock_guard lk(mu_);
    current = runningPlugins;
  }
  std::map<std::string, PluginPtr> loaded;
  for (auto& [name, p] : current) {
    auto d = std::dynamic_pointer_cast<IDllOutputPlugin>(p);
    if (d && d->LoadDllDriver()) continue;  // the output logged the cause
    loaded[name] = p;
  }
  std::lock_guard lk(mu_);
  runningPlugins = std::move(loaded);
}

int OutputUnit::RunningProcessors() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(runningPlugins.size());
}

std::vector<std::string> OutputUnit::RunningNames() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : runningPlugins) out.push_back(k);
  return out;
}

int OutputUnit::ActiveFanOuts() const {
  std::lock_guard lk(mu_);
  return active_fanouts_;
}

void OutputUnit::Start(std::stop_token ctx) {
  std::map<std::string, PluginPtr> current;
  {
    std::lock_guard lk(mu_);
    current = runningPlugins;
  }
  std::map<std::string, PluginPtr> started;
  for (auto& [name, p] : current) {
    Error err;
    try {
      err = p->Start(ctx);
    } catch (const std::exception& e) {
      err = e.what();
    } catch (...) {
      err = "unknown exception";
    }
    if (err) {
      Log().Errorf("output plugin [%s] start failure [%v]", name, *err);
      continue;
    }
    started[name] = p;
  }
  std::vector<Entry<IReadUpdatePlugin>> reads;
  std::vector<Entry<ICOVUpdatePlugin>> covs;
  std::vector<Entry<IOutputAlarmPlugin>> alarms;
  for (auto& [name, p] : started) {
    if (auto r = std::dynamic_pointer_cast<IReadUpdatePlugin>(p)) reads.push_back({name, r});
    if (auto c = std::dynamic_pointer_cast<ICOVUpdatePlugin>(p)) covs.push_back({name, c});
    if (auto a = std::dynamic_pointer_cast<IOutputAlarmPlugin>(p)) alarms.push_back({name, a});
  }
  {
    std::lock_guard lk(mu_);
    runningPlugins = std::move(started);
    readPlugins = reads;
    covPlugins = covs;
    recvAlarmPlugins = alarms;
    active_fanouts_ = 3;
  }
  // A fan-out without plug-ins subscribes to nothing. The others subscribe
  // here, so every batch published after Start returns reaches them.
  std::shared_ptr<eventbus::CollectDataChannel> read_ch;
  std::shared_ptr<eventbus::COVDataChannel> cov_ch;
  std::shared_ptr<eventbus::AlarmChannel> alarm_ch;
  if (!reads.empty()) {
    read_ch = std::make_shared<eventbus::CollectDataChannel>(0);
    eventbus::SubscribeCollectRecordChannel(read_ch);
  }
  if (!covs.empty()) {
    cov_ch = std::make_shared<eventbus::COVDataChannel>(0);
    eventbus::SubscribeCOVRecordChannel(cov_ch);
  }
  if (!alarms.empty()) {
    alarm_ch = std::make_shared<eventbus::AlarmChannel>(0);
    eventbus::SubscribeAlarmChannel(alarm_ch);
  }
  link_.emplace(ctx, std::function<void()>([this] { stop_.request_stop(); }));
  std::stop_token st = stop_.get_token();
  tasks_.push_back(utils::Go("outputs-read", [this, st, reads, read_ch] { updateReadRecords(st, reads, read_ch); }));
  tasks_.push_back(utils::Go("outputs-cov", [this, st, covs, cov_ch] { updateCovRecords(st, covs, cov_ch); }));
  tasks_.push_back(utils::Go("outputs-alarm", [this, st, alarms, alarm_ch] { recvAlarm(st, alarms, alarm_ch); }));
  tasks_.push_back(utils::Go("outputs-stop", [this, st] { stop(st); }));
}

void OutputUnit::FanOutEnded() {
  {
    std::lock_guard lk(mu_);
    --active_fanouts_;
  }
  cv_.notify_all();
}

void OutputUnit::updateReadRecords(std::stop_token st, std::vector<Entry<IReadUpdatePlugin>> list,
                                   std::shared_ptr<eventbus::CollectDataChannel> ch) {
  Defer ended{[this] { FanOutEnded(); }};
  if (list.empty() || !ch) return;
  Defer unsubscribe{[&ch] {
    eventbus::UnSubscribeCollectRecordChannel(ch);
    ch->Close();
  }};
  while (auto batch = ch->Recv(st)) {
    if (!*batch) continue;
    const std::string text = model::MarshalRecords(**batch);  // once per batch, for every plug-in
    for (auto& e : list) Guarded(e.name, "UpdateReadRecords", [&] { e.plugin->UpdateReadRecords(text); });
  }
}

void OutputUnit::updateCovRecords(std::stop_token st, std::vector<Entry<ICOVUpdatePlugin>> list,
                                  std::shared_ptr<eventbus::COVDataChannel> ch) {
  Defer ended{[this] { FanOutEnded(); }};
  if (list.empty() || !ch) return;
  Defer unsubscribe{[&ch] {
    eventbus::UnSubscribeCOVRecordChannel(ch);
    ch->Close();
  }};
  while (auto batch = ch->Recv(st)) {
    if (!*batch) continue;
    const std::string text = model::MarshalRecords(**batch);
    for (auto& e : list) Guarded(e.name, "UpdateCOV", [&] { e.plugin->UpdateCOV(text); });
  }
}

void OutputUnit::recvAlarm(std::stop_token st, std::vector<Entry<IOutputAlarmPlugin>> list,
                           std::shared_ptr<eventbus::AlarmChannel> ch) {
  Defer ended{[this] { FanOutEnded(); }};
  if (list.empty() || !ch) return;
  Defer unsubscribe{[&ch] {
    eventbus::UnSubscribeAlarmChannel(ch);
    ch->Close();
  }};
  while (auto alarm = ch->Recv(st)) {
    for (auto& e : list) Guarded(e.name, "NotifyAlarm", [&] { e.plugin->NotifyAlarm(*alarm); });
  }
}

void OutputUnit::stop(std::stop_token st) {
  std::map<std::string, PluginPtr> running;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, st, [] { return false; });  // until the start context ends
    // No feed call may reach a library after it is closed: the fan-outs end
    // on the same context and are waited for first.
    cv_.wait(lk, [this] { return active_fanouts_ == 0; });
    running = runningPlugins;
  }
  for (auto& [name, p] : running) {
    if (auto d = std::dynamic_pointer_cast<IDllOutputPlugin>(p)) Guarded(name, "Stop", [&] { d->Stop(); });
  }
  std::lock_guard lk(mu_);
  runningPlugins.clear();
  covPlugins.clear();
  readPlugins.clear();
  recvAlarmPlugins.clear();
}

}  // namespace right::outputs::outputsUnit
