#include "left/inputs/inputUnit/inputUnit.h"

#include "left/inputs/dllDynamicLoad/dllDynamicLoad.h"
#include "utils/task.h"

namespace left::inputs::inputUnit {

void InputUnit::SetTask(const std::string& key, std::string task, const std::string& dll_name) {
  std::unique_lock lk(mu_);
  if (IsRegistered(key)) {
    // A registered key always wins; a library named with it is never loaded.
    config_[key] = std::move(task);
    dllMap_[key] = dll_name;
    return;
  }
  if (!key.empty() && !dll_name.empty()) {
    auto [plugin, err] = dllDynamicLoad::RegisterDynamicDriver(dll_name);
    if (err) {
      Log().Errorf("input plugin [%s] not found in packages:%v", key, *err);
      return;
    }
    // Every later creation under this key gives the same library object.
    Add(key, [plugin = plugin] { return plugin; });
    config_[key] = std::move(task);
    dllMap_[key] = dll_name;
    return;
  }
  Log().Errorf("input plugin [%s] not found in packages", key);
}

void InputUnit::SetHandOver(std::shared_ptr<HandOver> h) {
  std::unique_lock lk(mu_);
  handOver_ = std::move(h);
}

void InputUnit::DriverLaunch() {
  std::unique_lock lk(mu_);
  for (const auto& [key, task] : config_) {
    if (task.empty()) continue;
    Creator create = Lookup(key);
    if (!create) continue;
    std::shared_ptr<IInputPlugin> plugin = create();
    if (!plugin) continue;
    plugin->SetHandOver(handOver_);
    if (auto* dll = dynamic_cast<IDllInputPlugin*>(plugin.get())) {
      auto it = dllMap_.find(key);
      if (it == dllMap_.end() || it->second.empty()) continue;
      if (dll->DllDriverLoad(it->second)) continue;  // the loader has logged why
    }
    runningPlugins_[key] = std::move(plugin);
  }
}

void InputUnit::StartWriteResultProducer(std::stop_token) {
  std::shared_lock lk(mu_);
  for (const auto& [key, plugin] : runningPlugins_) {
    if (auto* w = dynamic_cast<IInputWritePlugin*>(plugin.get())) w->EnableWriteCallBack();
  }
}

std::shared_ptr<IInputPlugin> InputUnit::Running(const std::string& key) const {
  std::shared_lock lk(mu_);
  auto it = runningPlugins_.find(key);
  return it == runningPlugins_.end() ? nullptr : it->second;
}

void InputUnit::HandleWrite(const model::GoWrite& w) {
  std::lock_guard work(work_mu_);
  auto plugin = Running(w.Name);
  if (!plugin) {
    Log().Warningf("not found this plugin [%s]", w.Name);
    PublishResults(FailedResults(w.WriteItems));
    return;
  }
  auto* writer = dynamic_cast<IInputWritePlugin*>(plugin.get());
  if (!writer) {
    Log().Warningf("this plugin [%s] is not support write interface", w.Name);
    PublishResults(FailedResults(w.WriteItems));
    return;
  }
  // One input's failure answers its own write and leaves the others working.
  if (!utils::RunGuarded("input write " + w.Name, [&] { writer->Write(w.WriteItems); })) {
    Log().Errorf("input plugin [%s] write failure", w.Name);
    PublishResults(FailedResults(w.WriteItems));
  }
}

void InputUnit::StartReadRecordsProducer(std::stop_token ctx) {
  std::map<std::string, std::shared_ptr<IInputPlugin>> running;
  std::map<std::string, std::string> config;
  {
    // The tasks are taken, not copied (the table is emptied below anyway):
    // a large configuration's task is megabytes.
    std::unique_lock lk(mu_);
    running = runningPlugins_;
    config.swap(config_);
  }
  std::map<std::string, std::shared_ptr<IInputPlugin>> kept;
  for (auto& [key, plugin] : running) {
    auto it = config.find(key);
    if (it == config.end()) continue;
    auto err = plugin->Start(it->second);
    std::string().swap(it->second);  // the input keeps what it needs of its task
    if (err) {
      Log().Errorf("input plugin [%s] start failure [%v]", key, *err);
      continue;
    }
    kept[key] = plugin;
  }
  {
    std::unique_lock lk(mu_);
    runningPlugins_ = std::move(kept);
    config_.clear();
    dllMap_.clear();
  }
  // On the thread that ends the context (at once when it has ended).
  stops_.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx, std::function<void()>([this] { StopInputs(); })));
}

void InputUnit::StopInputs() {
  // Wake every input still waiting to hand over readings before stopping them.
  std::shared_ptr<HandOver> out;
  {
    std::shared_lock lk(mu_);
    out = handOver_;
  }
  if (out) out->Close();
  std::lock_guard work(work_mu_);
  std::map<std::string, std::shared_ptr<IInputPlugin>> running;
  {
    std::unique_lock ul(mu_);
    running.swap(runningPlugins_);
    config_.clear();
    dllMap_.clear();
  }
  for (auto& [key, plugin] : running) {
    utils::RunGuarded("input stop " + key, [&] { plugin->Stop(); });
  }
}

std::vector<std::string> InputUnit::RunningKeys() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : runningPlugins_) out.push_back(k);
  return out;
}

size_t InputUnit::ConfiguredCount() const {
  std::shared_lock lk(mu_);
  return config_.size();
}

}  // namespace left::inputs::inputUnit
