// For the tests of the storages: the "rdb" log lines captured while a test
// runs, readable from the test's thread while storage tasks write; a polling
// wait; a batch of records.
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include "right/outputs/rdb/rdb.h"

namespace right::outputs::rdb::testing {

class LogCapture : private std::streambuf, public std::ostream {
 public:
  LogCapture() : std::ostream(this) { SetLogOutput(this); }
  ~LogCapture() override { SetLogOutput(nullptr); }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool Has(const std::string& s) { return Text().find(s) != std::string::npos; }
  void Clear() {
    std::lock_guard lk(mu_);
    text_.clear();
  }
  size_t Count(const std::string& s) {
    const std::string t = Text();
    size_t n = 0;
    for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + s.size())) ++n;
    return n;
  }
  // Waits up to `limit` for `s` to show up.
  bool WaitFor(const std::string& s, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Has(s)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Has(s);
  }

 private:
  std::streambuf::int_type overflow(std::streambuf::int_type c) override {
    if (c != std::streambuf::traits_type::eof()) {
      std::lock_guard lk(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lk(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }
  std::mutex mu_;
  std::string text_;
};

// Waits up to `limit` for `pred`.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Records `prefix`<i> for i in [from, to): value i, good when i is odd, the
// time 1700000000 + i.
inline model::Records Recs(int from, int to, const std::string& prefix = "d.t") {
  model::Records out;
  for (int i = from; i < to; ++i)
    out.push_back({prefix + std::to_string(i), i % 2 ? model::QUALITY_GOOD : model::QUALITY_BAD, std::to_string(i),
                   1700000000 + i});
  return out;
}

}  // namespace right::outputs::rdb::testing
