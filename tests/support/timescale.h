// How much more time a test gives what it bounds in time in the sanitizer
// builds (AddressSanitizer with UndefinedBehaviorSanitizer, ThreadSanitizer;
// g++ defines __SANITIZE_ADDRESS__ or __SANITIZE_THREAD__ there).
//
// The waits tests poll with scale the limits they are given themselves:
// testsupport::WaitFor (loopback.h), Recorder and BusTap (bustap.h),
// MosquittoSub's waits (mosquitto.h) and WaitForFileText (appfolder.h). A
// test that measures a time itself bounds it with Scaled(). What the product
// is configured to wait (a time-out the test sets, a pause a script asks
// for) is not scaled, and neither is a lower bound on the product's own
// delays: "the line comes after 800 ms" holds in every build.
#pragma once

#include <chrono>

namespace testsupport {

// The instrumented code runs several times slower, and on a loaded machine
// its threads wait all the longer for a CPU: a wait, a deadline or a bound
// on a delay is this many times as long there; 1 in the normal build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 4;
#else
inline constexpr int kTimeScale = 1;
#endif

// `d`, a wait or an upper bound a test gives, as long as this build needs:
// kTimeScale times `d`.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> d) {
  return d * kTimeScale;
}

}  // namespace testsupport
