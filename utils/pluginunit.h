// The running side of a unit of plug-ins: the configurations waiting to
// start, the plug-ins started from them by name, and a stop callback that
// stops them all when the start context ends (on the thread that ends it). A `Plugin` has
// `std::optional<std::string> Start(std::stop_token, const Conf&)` and `Stop()`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "utils/task.h"

namespace utils {

template <class Plugin, class Conf>
class PluginUnit {
 public:
  using Creator = std::function<std::shared_ptr<Plugin>()>;

  // `kind` names one plug-in in the task names ("<kind>s stop",
  // "<kind> stop <name>"); `lookup` gives the creator registered under a type.
  PluginUnit(std::string kind, Creator (*lookup)(const std::string&)) : kind_(std::move(kind)), lookup_(lookup) {}
  PluginUnit(const PluginUnit&) = delete;
  PluginUnit& operator=(const PluginUnit&) = delete;

  // Keeps `conf` to start `name` with the creator of `type`.
  void Put(const std::string& name, const std::string& type, Conf conf) {
    std::lock_guard lk(mu_);
    config_[name] = Waiting{type, std::move(conf)};
  }

  // Starts every waiting configuration that `runnable(conf)` accepts and
  // whose type has a creator; a start error other than "no item" goes to
  // `failed(name, error)`. The started plug-ins stop when `ctx` ends.
  template <class Runnable, class Failed>
  void Start(std::stop_token ctx, Runnable&& runnable, Failed&& failed) {
    std::map<std::string, Waiting> config;
    {
      std::lock_guard lk(mu_);
      config.swap(config_);
    }
    for (auto& [name, w] : config) {
      if (!runnable(w.conf)) continue;
      Creator create = lookup_(w.type);
      if (!create) continue;
      auto p = create();
      if (!p) continue;
      if (auto err = p->Start(ctx, w.conf)) {
        if (err->find("no item") == std::string::npos) failed(name, *err);
        continue;
      }
      std::lock_guard lk(mu_);
      running_[name] = std::move(p);
    }
    // Runs at once when the context has already ended.
    stops_.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        ctx, std::function<void()>([this] { StopAll(); })));
  }

  std::vector<std::string> RunningKeys() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : running_) out.push_back(k);
    return out;
  }

 private:
  void StopAll() {
    std::map<std::string, std::shared_ptr<Plugin>> running;
    {
      std::lock_guard g(mu_);
      running.swap(running_);
      config_.clear();
    }
    for (auto& [name, p] : running) RunGuarded(kind_ + " stop " + name, [&] { p->Stop(); });
  }

  struct Waiting {
    std::string type;
    Conf conf;
  };

  const std::string kind_;
  Creator (*const lookup_)(const std::string&);
  mutable std::mutex mu_;
  std::map<std::string, Waiting> config_;
  std::map<std::string, std::shared_ptr<Plugin>> running_;
  // last: gone (and a stop that runs waited for) before the maps go
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> stops_;
};

}  // namespace utils
