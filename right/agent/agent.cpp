/*
 * Holds one process-wide output dispatcher behind a mutex; Start copies it under the lock and runs
 * the copy with the lock released.
 */
#include "right/agent/agent.h"

#include <mutex>

namespace right::agent {
namespace {

std::mutex g_mu;
OutputDispatcher& Dispatcher() {
  static OutputDispatcher d;
  return d;
}

}  // namespace

void SetOutputDispatcher(OutputDispatcher dispatcher) {
  std::lock_guard lk(g_mu);
  Dispatcher() = std::move(dispatcher);
}

void Start(std::stop_token ctx, const std::shared_ptr<utils::sqldb::DB>& db) {
  OutputDispatcher d;
  {
    std::lock_guard lk(g_mu);
    d = Dispatcher();
  }
  // An empty function, as after SetOutputDispatcher(nullptr), is skipped.
  if (d) d(ctx, db);
}

}  // namespace right::agent
