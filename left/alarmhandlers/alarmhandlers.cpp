/*
 * Holds one process-wide registry of notifier creators: Add stores a creator under a key and
 * Lookup returns it. Both go through a lazily made Registry that is never freed.
 */
#include "left/alarmhandlers/alarmhandlers.h"

#include "utils/registry.h"

namespace left::alarmhandlers {
namespace {
utils::Registry<Creator>& Creators() {
  static auto* r = new utils::Registry<Creator>();
  return *r;
}
}  // namespace

void Add(const std::string& key, Creator creator) { Creators().Add(key, std::move(creator)); }

Creator Lookup(const std::string& key) { return Creators().Lookup(key); }

}  // namespace left::alarmhandlers
