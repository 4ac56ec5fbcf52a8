#include "left/leftdb/handlerSets/handlerSets.h"

#include <map>
#include <mutex>

namespace left::leftdb::handlerSets {
namespace {
std::mutex g_mu;
std::map<std::string, Creator>& Map() {
  static auto* m = new std::map<std::string, Creator>();
  return *m;
}
}  // namespace

void Add(const std::string& key, Creator creator) {
  std::lock_guard lk(g_mu);
  Map()[key] = std::move(creator);
}

Creator Lookup(const std::string& key) {
  std::lock_guard lk(g_mu);
  auto it = Map().find(key);
  return it == Map().end() ? Creator{} : it->second;
}

std::vector<std::string> Keys() {
  std::lock_guard lk(g_mu);
  std::vector<std::string> out;
  for (const auto& [k, v] : Map()) out.push_back(k);
  return out;
}

}  // namespace left::leftdb::handlerSets
