// The two callbacks a driver library calls from its own threads, and the C
// entry points a driver gives its library for them. Everything the library
// hands over is copied before the call returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "dll_interface.h"
#include "left/inputs/inputs.h"

namespace left::inputs::dllDynamicLoad {

// The writes a library was given and has not answered yet, per tag, oldest
// first. A library's results name a tag and a value but no write: each
// result is given the token of the oldest waiting write of its tag with its
// value, else of the oldest of its tag, so it goes back to the write it
// answers. Bounded per tag and in time (a library that never answers a
// write must not keep it for the life of the process). Safe for concurrent
// use.
class WriteTokens {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kPerTagLimit = 1024;
  static constexpr std::chrono::seconds kDefaultExpiry{120};

  explicit WriteTokens(Clock::duration expiry = kDefaultExpiry) : expiry_(expiry) {}

  // Before the library is given `item` (writes without a token too: they
  // keep their place in their tag's order).
  void Add(const model::GoWriteItem& item);
  // The token of the write that `tagId` = `value` answers; 0 when none waits.
  model::WriteToken Take(const std::string& tagId, const std::string& value);
  size_t Size() const;

 private:
  struct Entry {
    std::string value;
    model::WriteToken token;
    Clock::time_point at;
  };
  const Clock::duration expiry_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<Entry>> byTag_;
};

// Copies the readings a library hands over into records (ids read up to 100
// bytes, values of readings that are not Good become "0") and hands them
// over to `to`; a count of 0 or less delivers nothing.
void DllReadCallback(HandOver& to, int32_t n, const RecordFiled* records);
// Copies the write outcomes a library hands over and hands them to `to`,
// each with the token `tokens` gives it (none without `tokens`).
void DllWriteCallback(HandOver& to, int32_t n, const WriteResult* results, WriteTokens* tokens = nullptr);

// The pair of C entry points one driver gives its library. The library's
// interface passes a callback no context of its own, so each driver gets
// entry points made for it (closures), bound to the hand-over of the input
// unit that started it: a library reaches that hand-over and no other, and
// nothing about it is kept process-wide.
class Callbacks {
 public:
  // Entry points that deliver to `to` (which outlives them; null: whatever
  // comes is dropped with a warning). Null, with the reason in `err`, when
  // the system gives no memory for them.
  static std::unique_ptr<Callbacks> Make(HandOver* to, std::string* err);
  ~Callbacks();
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;

  // What the library is given: `start` takes Read, `enableWriteCallBack`
  // takes Write. They stay callable as long as this object lives.
  readCallbackFnc Read() const { return read_; }
  writeCallbackFnc Write() const { return write_; }
  // The writes given to the library, matched to the results of Write.
  WriteTokens& Tokens() { return tokens_; }

  // From now on whatever comes is dropped with a warning (a library thread
  // still calling after `stop` returned).
  void Off() { on_.store(false, std::memory_order_release); }

 private:
  struct Entry;
  explicit Callbacks(HandOver* to);
  static void OnRead(void* self, int32_t n, const RecordFiled* records);
  static void OnWrite(void* self, int32_t n, const WriteResult* results);

  HandOver* const to_;
  std::atomic<bool> on_{true};
  WriteTokens tokens_;
  std::unique_ptr<Entry> readEntry_, writeEntry_;
  readCallbackFnc read_ = nullptr;
  writeCallbackFnc write_ = nullptr;
};

}  // namespace left::inputs::dllDynamicLoad
