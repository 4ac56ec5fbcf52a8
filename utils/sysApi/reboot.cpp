/*
 * Routes machine restarts through one process-wide, replaceable IRebooter guarded by a mutex.
 * Reboot copies the current rebooter under the lock and calls it outside the lock, so a slow
 * restart never blocks SetRebooter. The default rebooter syncs disks twice around a two-second
 * pause, then asks the kernel to restart.
 */
#include "utils/sysApi/reboot.h"

#include <sys/reboot.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "logger/logger.h"

namespace utils::sysApi {
namespace {

const logger::Logger& Log() {
  static const logger::Logger& log = *new logger::Logger("sysApi");  // never destroyed: tasks may log at exit
  return log;
}

class System final : public IRebooter {
 public:
  void Reboot() override {
    ::sync();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ::sync();
    if (::reboot(RB_AUTOBOOT) != 0) {
      Log().Errorf("power off failed: %v", std::strerror(errno));
    }
  }
};

std::mutex g_mu;
std::shared_ptr<IRebooter>& Current() {
  static std::shared_ptr<IRebooter> r = SystemRebooter();
  return r;
}

}  // namespace

std::shared_ptr<IRebooter> SystemRebooter() { return std::make_shared<System>(); }

std::shared_ptr<IRebooter> SetRebooter(std::shared_ptr<IRebooter> r) {
  std::lock_guard lk(g_mu);
  auto old = Current();
  Current() = std::move(r);
  return old;
}

void Reboot() {
  std::shared_ptr<IRebooter> r;
  {
    std::lock_guard lk(g_mu);
    r = Current();
  }
  // Installing a null rebooter through SetRebooter makes Reboot do nothing.
  if (r) r->Reboot();
}

}  // namespace utils::sysApi
