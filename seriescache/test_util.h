// Helpers shared by the record store's tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "seriescache/diag.h"

namespace seriescache::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened leaves the stream failed, and the result is an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Reads a little-endian 32-bit value at `off`; the bytes must lie inside `s`.
inline uint32_t U32At(const std::string& s, size_t off) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[off + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

inline void PutU32At(std::string& s, size_t off, uint32_t v) {
  // Writes `v` little-endian over four existing bytes. Only the low 8 bits of each shift survive
  // the char cast.
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
}

// Collects the store's diagnostic lines while alive.
class DiagLines {
 public:
  DiagLines() {
    // The sink is process-wide, so one DiagLines at a time. Lines from any thread are prefixed
    // "out: " for console output and "err: " otherwise.
    diag::SetSink([this](bool console, const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back((console ? "out: " : "err: ") + line);
    });
  }
  // Resets the sink to an empty function, so nothing calls into this object after it is destroyed.
  ~DiagLines() { diag::SetSink({}); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // True when some line contains `text`.
  bool Has(const std::string& text) {
    // Searches a copy taken under the lock, so the lock is not held during the search.
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace seriescache::testing
