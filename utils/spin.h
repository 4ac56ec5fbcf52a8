// Short busy waits for the hot paths of the channels and buses: handing a
// value to a thread that is already running costs far less than waking a
// sleeping one, so a waiter looks for its event briefly before it sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#ifdef __linux__
#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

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

// Sleeps while `word` holds `seen` (a wake-up may also come for nothing);
// WakeAll wakes every sleeper of `word`. As std::atomic wait and notify_all,
// but on Linux straight to the futex: no spinning and yielding first, which
// a caller that has already looked (SpinFor) does not want.
inline void WaitChange(std::atomic<uint32_t>& word, uint32_t seen) {
#ifdef __linux__
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  if (word.load(std::memory_order_acquire) != seen) return;
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
  word.wait(seen, std::memory_order_acquire);
#endif
}
inline void WakeAll(std::atomic<uint32_t>& word) {
#ifdef __linux__
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
  word.notify_all();
#endif
}

// Learns whether looking before sleeping pays for one waiter. While values
// follow each other closely the look finds them; when they come one at a
// time with long gaps (a thousand a second), every look runs its full budget
// for nothing and then sleeps anyway. The gate keeps a score: a look that
// found its value raises it, one that did not lowers it, and the waiter
// looks only while it is above zero - so it looks while most looks pay.
// With the score at zero it looks now and then, and a sleeper that wakes to
// find values queued up counts as a find (traffic is dense again).
// Relaxed counters: a wrong guess costs a look or a wake-up, never a value.
class SpinGate {
 public:
  // Whether to look this time.
  bool Open() {
    if (score_.load(std::memory_order_relaxed) > 0) return true;
    return probe_.fetch_add(1, std::memory_order_relaxed) % kProbe == 0;
  }
  // The look found what it waited for, or a sleeper woke to a queue.
  void Hit() {
    const uint32_t s = score_.load(std::memory_order_relaxed);
    if (s < kMax) score_.store(s + 1, std::memory_order_relaxed);
  }
  void Miss() {
    const uint32_t s = score_.load(std::memory_order_relaxed);
    if (s > 0) score_.store(s - 1, std::memory_order_relaxed);
  }

 private:
  static constexpr uint32_t kMax = 8;
  static constexpr uint32_t kProbe = 16;
  std::atomic<uint32_t> score_{kMax};
  std::atomic<uint32_t> probe_{0};
};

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
