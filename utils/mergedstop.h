// A stop token that stops when either of two others does: a task started
// under a caller's context that also ends when its owner goes away.
#pragma once

#include <stop_token>
#include <utility>

namespace utils {

// Runs `loop` with a token that stops when `a` or `b` stops.
template <class F>
void WithMergedStop(std::stop_token a, std::stop_token b, F&& loop) {
  std::stop_source merged;
  std::stop_callback on_a(a, [&] { merged.request_stop(); });
  std::stop_callback on_b(b, [&] { merged.request_stop(); });
  std::forward<F>(loop)(merged.get_token());
}

}  // namespace utils
