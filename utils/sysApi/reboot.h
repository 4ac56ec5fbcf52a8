// Machine-wide actions go through one replaceable interface: tests install a
// recording stand-in and never restart the machine they run on.
#pragma once

#include <memory>

namespace utils::sysApi {

class IRebooter {
 public:
  virtual ~IRebooter() = default;
  // Restarts the machine; returns only when the restart was refused.
  virtual void Reboot() = 0;
};

// The real one: sync, 2 s, sync, then the kernel's restart; "power off
// failed: %v" at ERROR when refused.
std::shared_ptr<IRebooter> SystemRebooter();

// Installs the rebooter used by Reboot(); returns the previous one.
std::shared_ptr<IRebooter> SetRebooter(std::shared_ptr<IRebooter> r);

void Reboot();

}  // namespace utils::sysApi
