// A benchmark's way out on Ctrl-C, SIGTERM or SIGHUP: the signal only asks
// the run to end, so the run can stop the servers and processes it started
// (their destructors run), and the program then ends by that same signal.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdio>

namespace testsupport {

// The signal that asked the run to end; 0 while none has.
inline std::atomic<int> stop_signal{0};

// From now on SIGINT, SIGTERM and SIGHUP set stop_signal and nothing else.
inline void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = [](int sig) { stop_signal.store(sig); };
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

// Once everything the run made is gone: ends the process by the signal that
// asked it to end, if one did; else gives `status` back.
inline int EndByStopSignal(int status) {
  if (const int sig = stop_signal.load()) {
    std::fflush(nullptr);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  return status;
}

}  // namespace testsupport
