#include "right/outputs/mqttService/topics/pubTopics/filter.h"

namespace right::outputs::mqttService::topics::pubTopics {

bool LastRecords::Get(const std::string& id, model::GoRecord& out) const {
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return false;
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

bool valueChanged(const model::GoRecord& r, const LastRecords& last) {
  model::GoRecord old;
  if (!last.Get(r.Id, old)) return true;
  if (old.Status != model::QUALITY_GOOD && r.Status == model::QUALITY_GOOD) return true;
  return old.Val != r.Val;
}

bool timestampChanged(const model::GoRecord& r, const LastRecords& last) {
  model::GoRecord old;
  if (!last.Get(r.Id, old)) return true;
  return old.Timestamp != r.Timestamp;
}

model::Records Filter(model::Records records, const std::vector<std::string>& names, LastRecords& last) {
  if (names.empty()) return records;
  size_t kept = 0;
  for (auto& r : records) {
    bool pass = true;
    for (const auto& n : names) {
      if (n == kFilterStatusGood) {
        pass = r.Status == model::QUALITY_GOOD;
      } else if (n == kFilterValueChanged) {
        pass = valueChanged(r, last);
      } else if (n == kFilterTimestampChanged) {
        pass = timestampChanged(r, last);
      }
      if (!pass) break;
    }
    last.Put(r);
    if (pass) {
      if (&records[kept] != &r) records[kept] = std::move(r);
      ++kept;
    }
  }
  records.resize(kept);
  return records;
}

}  // namespace right::outputs::mqttService::topics::pubTopics
