// Test support: a real record store whose reads and pushes fail as on a
// full disk ("No space left on device") while `full` is set.
#pragma once

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "seriescache/seriescache.h"

namespace right::outputs::mqttService::topics {

class FullDiskStore : public seriescache::ISeriesCache {
 public:
  explicit FullDiskStore(std::shared_ptr<seriescache::ISeriesCache> real) : real_(std::move(real)) {}
  std::atomic<bool> full{false};
  std::atomic<int> failedReads{0};  // reads refused so far

  void Close() override { real_->Close(); }
  void DeleteFrontRecord() override { real_->DeleteFrontRecord(); }
  seriescache::Error PeekFrontRecord(std::string& out) override {
    return full ? ReadFails() : real_->PeekFrontRecord(out);
  }
  seriescache::Error PopFrontRecord(std::string& out) override {
    return full ? ReadFails() : real_->PopFrontRecord(out);
  }
  seriescache::Error PushBackRecord(std::string_view record) override {
    return full ? NoSpace("write record") : real_->PushBackRecord(record);
  }
  seriescache::Error PeekRecords(size_t skip, size_t max, std::vector<seriescache::RefRecord>& out) override {
    return full ? ReadFails() : real_->PeekRecords(skip, max, out);
  }
  seriescache::Error PeekAfter(const seriescache::RecordRef& after, size_t max,
                               std::vector<seriescache::RefRecord>& out) override {
    return full ? ReadFails() : real_->PeekAfter(after, max, out);
  }
  seriescache::Error DeleteFrontRecordAt(const seriescache::RecordRef& at) override {
    return real_->DeleteFrontRecordAt(at);
  }

 private:
  seriescache::Error ReadFails() {
    ++failedReads;
    return NoSpace("unzip");
  }
  static seriescache::Error NoSpace(const char* what) { return seriescache::Error::FromErrno(what, ENOSPC); }
  std::shared_ptr<seriescache::ISeriesCache> real_;
};

}  // namespace right::outputs::mqttService::topics
