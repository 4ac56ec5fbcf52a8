/*
 * Keeps, for each tag id, the last record a topic's filter saw, guarded by one mutex, and filters
 * batches against that memory. Get and Put take the lock for a single look-up each. Filter is a
 * friend and takes the same lock once for a whole batch. For each record it compares against the
 * held record, overwrites the held record, and moves passing records to the front of the moved-in
 * vector. valueChanged and timestampChanged apply the same change rules to a copy and never update
 * the memory.
 */
#include "right/outputs/mqttService/topics/pubTopics/filter.h"

namespace right::outputs::mqttService::topics::pubTopics {

bool LastRecords::Get(const std::string& id, model::GoRecord& out) const {
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return false;
  // The record is copied out while the lock is held, so the caller keeps a snapshot that later Put
  // or Filter calls cannot alter.
  out = it->second;
  return true;
}

void LastRecords::Put(const model::GoRecord& r) {
  std::lock_guard lk(mu_);
  map_[r.Id] = r;
}

size_t LastRecords::Size() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

namespace {

// The change rules against the held record `old` (null: none held).
bool ValueChangedFrom(const model::GoRecord* old, const model::GoRecord& r) {
  if (!old) return true;
  // A record that becomes Good counts as changed even when its value text is the same as before.
  if (old->Status != model::QUALITY_GOOD && r.Status == model::QUALITY_GOOD) return true;
  return old->Val != r.Val;
}

bool TimestampChangedFrom(const model::GoRecord* old, const model::GoRecord& r) {
  return !old || old->Timestamp != r.Timestamp;
}

}  // namespace

bool valueChanged(const model::GoRecord& r, const LastRecords& last) {
  model::GoRecord old;
  return ValueChangedFrom(last.Get(r.Id, old) ? &old : nullptr, r);
}

bool timestampChanged(const model::GoRecord& r, const LastRecords& last) {
  model::GoRecord old;
  return TimestampChangedFrom(last.Get(r.Id, old) ? &old : nullptr, r);
}

model::Records Filter(model::Records records, const std::vector<std::string>& names, LastRecords& last) {
  if (names.empty()) return records;
  // One lock and one look-up a record: the held record is compared in place
  // and then overwritten, never copied out.
  std::lock_guard lk(last.mu_);
  size_t kept = 0;
  for (auto& r : records) {
    // For an unseen tag, try_emplace inserts a default record and sets first, so old is null and
    // every change rule passes. A tag repeated within one batch is compared with the record stored
    // for it earlier in that batch.
    auto [it, first] = last.map_.try_emplace(r.Id);
    model::GoRecord& held = it->second;
    const model::GoRecord* old = first ? nullptr : &held;
    bool pass = true;
    // Each known name overwrites pass, and an unknown name leaves it as it was. The loop stops at
    // the first filter that fails.
    for (const auto& n : names) {
      if (n == kFilterStatusGood) {
        pass = r.Status == model::QUALITY_GOOD;
      } else if (n == kFilterValueChanged) {
        pass = ValueChangedFrom(old, r);
      } else if (n == kFilterTimestampChanged) {
        pass = TimestampChangedFrom(old, r);
      }
      if (!pass) break;
    }
    // Only a newly inserted record needs its Id set. The other fields are overwritten for every
    // record, whether it passed or not.
    if (first) held.Id = r.Id;
    held.Status = r.Status;
    held.Val = r.Val;
    held.Timestamp = r.Timestamp;
    if (pass) {
      // Compacts in place, since kept never exceeds the current index. For the sequence pass,
      // fail, pass, the third record moves into slot 1, kept ends at 2, and resize drops the tail.
      // The self-move is skipped while nothing has failed yet.
      if (&records[kept] != &r) records[kept] = std::move(r);
      ++kept;
    }
  }
  records.resize(kept);
  return records;
}

}  // namespace right::outputs::mqttService::topics::pubTopics
