/*
 * Builds outputs from configuration rows, loads their libraries, starts them and wires them to the
 * event bus. Configure resolves each name through the output registry, falling back to a generic
 * simple or multi output that is then registered under that name; DriverLaunch and Start each
 * prune the running map to the outputs that loaded and started. Start sorts the started outputs
 * into read, change and alarm lists, subscribes one bus fan-out per non-empty list, and ties the
 * start context to the unit's own stop source so that stop runs once, either when the context
 * stops or when the unit is destroyed.
 */
#include "right/outputs/outputsUnit/output_unit.h"

#include <exception>

#include "eventbus/eventbus.h"
#include "right/outputs/dll_output.h"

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

}  // namespace

// Dropping the link first keeps a context stop from racing the destructor; resetting a stop
// callback waits for one already running on another thread.
OutputUnit::~OutputUnit() {
  link_.reset();
  stop_.request_stop();  // stops here unless the start context did
  on_stop_.reset();
}

void OutputUnit::Configure(const std::string& name, const std::string& dll_name, bool empty_dll_named,
                           const std::function<void(const PluginPtr&)>& configure,
                           const std::function<PluginPtr()>& fallback) {
  if (Creator creator = Find(name)) {
    PluginPtr p = creator();
    if (p) {
      // The library name is set only on library-backed outputs, and an empty name only when the
      // caller allows it: simple and complex rows pass true, multi rows false, so a multi row with
      // no name never calls SetDllName.
      if (auto d = std::dynamic_pointer_cast<IDllOutputPlugin>(p); d && (empty_dll_named || !dll_name.empty())) {
        d->SetDllName(dll_name);
      }
      configure(p);
      std::lock_guard lk(mu_);
      // A later row with the same name replaces the earlier output.
      runningPlugins[name] = std::move(p);
      return;
    }
  } else if (fallback && !name.empty() && !dll_name.empty()) {
    PluginPtr p = fallback();
    // The creator hands back this same instance, so later lookups of the name return the
    // configured output.
    Add(name, [p] { return p; });
    std::lock_guard lk(mu_);
    runningPlugins[name] = std::move(p);
    return;
  }
  // Reached when no creator is registered and no fallback applies, or when the registered creator
  // returned null.
  Log().Warningf("output plugin [%s] not found in packages", name);
}

void OutputUnit::SetSimpleOutputConfigure(const std::string& name, const std::string& channel, sets::RowList tags,
                                          const std::string& dll_name) {
  // The lambdas capture by reference, which holds because Configure calls them before it returns.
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
    // Works on a copy so libraries load without holding the lock.
    current = runningPlugins;
  }
  std::map<std::string, PluginPtr> loaded;
  for (auto& [name, p] : current) {
    auto d = std::dynamic_pointer_cast<IDllOutputPlugin>(p);
    if (d && d->LoadDllDriver()) continue;  // the output logged the cause
    // Outputs without the library contract are kept as they are.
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
    // An exception from Start counts as a failure, the same as a returned error.
    try {
      err = p->Start(ctx);
    } catch (const std::exception& e) {
      err = e.what();
    } catch (...) {
      err = "unknown exception";
    }
    if (err) {
      Log().Errorf("output plugin [%s] start failure [%v]", name, *err);
      // A failed output is dropped: it is never fed and never stopped.
      continue;
    }
    started[name] = p;
  }
  std::vector<Entry<IReadUpdatePlugin>> reads;
  std::vector<Entry<ICOVUpdatePlugin>> covs;
  std::vector<Entry<IOutputAlarmPlugin>> alarms;
  // The map iterates in name order, so each fan-out calls its outputs alphabetically; one output
  // can sit in several lists.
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
  }
  // A fan-out without plug-ins subscribes to nothing. The others subscribe
  // here, so every batch published after Start returns reaches them.
  int fanouts = 0;
  if (!reads.empty()) {
    // Each callback captures its own copy of the list, so bus delivery never touches the unit's
    // members or its lock.
    read_sub_ = eventbus::SubscribeCollectRecords(
        [reads](const model::RecordsPtr& batch) { updateReadRecords(reads, batch); }, 0, "outputs-read");
    ++fanouts;
  }
  if (!covs.empty()) {
    cov_sub_ = eventbus::SubscribeCOVRecords([covs](const model::RecordsPtr& batch) { updateCovRecords(covs, batch); },
                                             0, "outputs-cov");
    ++fanouts;
  }
  if (!alarms.empty()) {
    alarm_sub_ = eventbus::SubscribeAlarm([alarms](const model::AlarmHistory& a) { recvAlarm(alarms, a); }, 0,
                                          "outputs-alarm");
    ++fanouts;
  }
  {
    std::lock_guard lk(mu_);
    active_fanouts_ = fanouts;
  }
  // This must exist before link_: if ctx is already stopped, link_'s constructor runs its callback
  // at once, and that request must then reach stop().
  on_stop_.emplace(stop_.get_token(), std::function<void()>([this] { stop(); }));
  link_.emplace(ctx, std::function<void()>([this] { stop_.request_stop(); }));
}

void OutputUnit::updateReadRecords(const std::vector<Entry<IReadUpdatePlugin>>& list, const model::RecordsPtr& batch) {
  // A null batch is ignored.
  if (!batch) return;
  const std::string text = model::MarshalRecords(*batch);  // once per batch, for every plug-in
  for (auto& e : list) Guarded(e.name, "UpdateReadRecords", [&] { e.plugin->UpdateReadRecords(text); });
}

void OutputUnit::updateCovRecords(const std::vector<Entry<ICOVUpdatePlugin>>& list, const model::RecordsPtr& batch) {
  if (!batch) return;
  const std::string text = model::MarshalRecords(*batch);
  for (auto& e : list) Guarded(e.name, "UpdateCOV", [&] { e.plugin->UpdateCOV(text); });
}

void OutputUnit::recvAlarm(const std::vector<Entry<IOutputAlarmPlugin>>& list, const model::AlarmHistory& alarm) {
  // The same alarm object reaches each output in list order.
  for (auto& e : list) Guarded(e.name, "NotifyAlarm", [&] { e.plugin->NotifyAlarm(alarm); });
}

void OutputUnit::stop() {
  // No feed call may reach a library after it is closed: the fan-outs end
  // first (a feed call that runs is waited for).
  read_sub_.Cancel();
  cov_sub_.Cancel();
  alarm_sub_.Cancel();
  std::map<std::string, PluginPtr> running;
  {
    std::lock_guard lk(mu_);
    active_fanouts_ = 0;
    running = runningPlugins;
  }
  for (auto& [name, p] : running) {
    // Only library-backed outputs are stopped, outside the lock, and one failing stop does not
    // keep the others from theirs.
    if (auto d = std::dynamic_pointer_cast<IDllOutputPlugin>(p)) Guarded(name, "Stop", [&] { d->Stop(); });
  }
  std::lock_guard lk(mu_);
  // Afterwards RunningNames is empty and ActiveFanOuts is zero.
  runningPlugins.clear();
  covPlugins.clear();
  readPlugins.clear();
  recvAlarmPlugins.clear();
}

}  // namespace right::outputs::outputsUnit
