#include "right/outputs/outputs.h"

#include <map>
#include <mutex>

namespace right::outputs {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Creator> creators;
};

Registry& OutputPlugins() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

const logger::Logger& Log() {
  static const logger::Logger* log = new logger::Logger("outputs");
  return *log;
}

void Add(const std::string& key, Creator creator) {
  auto& r = OutputPlugins();
  std::lock_guard lk(r.mu);
  r.creators[key] = std::move(creator);
}

Creator Find(const std::string& key) {
  auto& r = OutputPlugins();
  std::lock_guard lk(r.mu);
  auto it = r.creators.find(key);
  return it == r.creators.end() ? Creator{} : it->second;
}

bool Registered(const std::string& key) { return static_cast<bool>(Find(key)); }

std::vector<std::string> Keys() {
  auto& r = OutputPlugins();
  std::lock_guard lk(r.mu);
  std::vector<std::string> out;
  for (const auto& [k, v] : r.creators) out.push_back(k);
  return out;
}

void Remove(const std::string& key) {
  auto& r = OutputPlugins();
  std::lock_guard lk(r.mu);
  r.creators.erase(key);
}

}  // namespace right::outputs
