// A registry of creators by key, safe to use from any thread, for the
// plug-in packages that add themselves at start-up. A later creator under a
// key replaces the first; a missing key gives an empty creator.
#pragma once

#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace utils {

template <class Creator>
class Registry {
 public:
  Registry() = default;
  // A registry that holds `entries` from the start.
  Registry(std::initializer_list<std::pair<const std::string, Creator>> entries) : map_(entries) {}

  void Add(const std::string& key, Creator creator) {
    std::lock_guard lk(mu_);
    map_[key] = std::move(creator);
  }

  void Remove(const std::string& key) {
    std::lock_guard lk(mu_);
    map_.erase(key);
  }

  Creator Lookup(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? Creator{} : it->second;
  }

  // The keys in order.
  std::vector<std::string> Keys() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(k);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Creator> map_;
};

}  // namespace utils
