// How much more time a test gives what it bounds in time in the sanitizer
// builds (AddressSanitizer with UndefinedBehaviorSanitizer, ThreadSanitizer;
// g++ defines __SANITIZE_ADDRESS__ or __SANITIZE_THREAD__ there).
#pragma once

namespace testsupport {

// The instrumented code runs several times slower, and on a loaded machine
// its threads wait all the longer for a CPU: a wait, a deadline or a bound
// on a delay is this many times as long there; 1 in the normal build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 4;
#else
inline constexpr int kTimeScale = 1;
#endif

}  // namespace testsupport
