/*
 * Backs the handler provider registry with one process-wide utils::Registry of creators, used
 * through Add, Lookup and Keys.
 */
#include "left/leftdb/handlerSets/handlerSets.h"

#include "left/leftdb/leftdb.h"
#include "utils/registry.h"

namespace left::leftdb::handlerSets {
namespace {
utils::Registry<Creator>& Creators() {
  // Heap-allocated and never deleted, so it is not destroyed at exit.
  static auto* r = new utils::Registry<Creator>();
  return *r;
}
}  // namespace

void LogError(const std::string& text) { left::leftdb::Log().Error(text); }

void Add(const std::string& key, Creator creator) { Creators().Add(key, std::move(creator)); }

Creator Lookup(const std::string& key) { return Creators().Lookup(key); }

std::vector<std::string> Keys() { return Creators().Keys(); }

}  // namespace left::leftdb::handlerSets
