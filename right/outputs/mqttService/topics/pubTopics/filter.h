// The record filters of a "RealData" topic and the memory of the last record
// each topic has seen per tag, against which changes are told.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/model.h"

namespace right::outputs::mqttService::topics::pubTopics {

// Filter names.
inline constexpr const char* kFilterStatusGood = "statusGood";
inline constexpr const char* kFilterValueChanged = "valueChanged";
inline constexpr const char* kFilterTimestampChanged = "timestampChanged";

// The last record a topic's filter saw for each tag. Each topic owns one, so
// a change seen by one topic is still a change for every other topic.
class LastRecords {
 public:
  // A copy of the tag's last record; false when there is none.
  bool Get(const std::string& id, model::GoRecord& out) const;
  void Put(const model::GoRecord& r);
  size_t Size() const;

 private:
  friend model::Records Filter(model::Records records, const std::vector<std::string>& names, LastRecords& last);

  mutable std::mutex mu_;
  std::unordered_map<std::string, model::GoRecord> map_;
};

// True when `last` holds no record of the tag, or the held record's quality
// is not Good while `r`'s is, or the value texts differ. A change from Good
// to not Good with the same value text is no change.
bool valueChanged(const model::GoRecord& r, const LastRecords& last);
// True when `last` holds no record of the tag or the timestamps differ.
bool timestampChanged(const model::GoRecord& r, const LastRecords& last);

// The records that pass every filter in `names` (evaluated in order, up to
// the first that fails; unknown names are ignored), in their order. With no
// names every record passes and `last` is not touched; otherwise each record
// is remembered in `last` afterwards, passed or not. The batch is moved
// through, not copied, and `last` is locked once for the whole batch.
model::Records Filter(model::Records records, const std::vector<std::string>& names, LastRecords& last);

}  // namespace right::outputs::mqttService::topics::pubTopics
