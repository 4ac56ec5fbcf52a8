/*
 * Keeps the process-wide output registry and the module logger, both created on first use.
 */
#include "right/outputs/outputs.h"

#include "utils/registry.h"

namespace right::outputs {
namespace {

utils::Registry<Creator>& OutputPlugins() {
  // Never deleted, so the registry stays usable by calls made during static destruction.
  static auto* r = new utils::Registry<Creator>();
  return *r;
}

}  // namespace

const logger::Logger& Log() {
  static const logger::Logger* log = new logger::Logger("outputs");
  return *log;
}

void Add(const std::string& key, Creator creator) { OutputPlugins().Add(key, std::move(creator)); }

Creator Find(const std::string& key) { return OutputPlugins().Lookup(key); }

// True when Find yields a non-empty creator.
bool Registered(const std::string& key) { return static_cast<bool>(Find(key)); }

std::vector<std::string> Keys() { return OutputPlugins().Keys(); }

void Remove(const std::string& key) { OutputPlugins().Remove(key); }

}  // namespace right::outputs
