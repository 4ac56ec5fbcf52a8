// Short busy waits for the hot paths of the channels and buses: handing a
// value to a thread that is already running costs far less than waking a
// sleeping one, so a waiter looks for its event briefly before it sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace utils {

// Tells the processor we are in a spin loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Polls `done` for up to `budget` (never past `deadline` when one is given),
// giving the processor away between polls after the first `relax_budget`:
// on a busy machine the thread we wait for may need this very processor.
// True as soon as `done` holds, false when the time is up.
template <class Pred>
bool SpinFor(Pred done, std::chrono::nanoseconds relax_budget, std::chrono::nanoseconds budget,
             const std::chrono::steady_clock::time_point* deadline = nullptr) {
  if (done()) return true;
  // with one processor the awaited thread cannot run while we look
  static const bool several = std::thread::hardware_concurrency() != 1;
  if (!several) return false;
  const auto start = std::chrono::steady_clock::now();
  auto relax_until = start + relax_budget;
  auto until = start + budget;
  if (deadline && *deadline < until) until = *deadline;
  bool relaxing = true;
  for (unsigned i = 1;; ++i) {
    if (relaxing) {
      CpuRelax();
    } else {
      std::this_thread::yield();
    }
    if (done()) return true;
    if (!relaxing || i % 32 == 0) {
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      relaxing = now < relax_until;
    }
  }
}

// A lock for sections of a few instructions (a push onto a vector). Waiters
// spin and, should the holder have been preempted, give way to it.
class SpinLock {
 public:
  void lock() {
    for (unsigned spins = 0;;) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < 256) {
          CpuRelax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  bool try_lock() {
    return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace utils
