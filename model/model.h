// The records every subsystem passes around.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace model {

// Quality codes. "Good" means exactly 192; every other code is not Good.
constexpr uint8_t QUALITY_GOOD = 0xC0;
constexpr uint8_t QUALITY_UNKNOWN = 0x40;
constexpr uint8_t QUALITY_BAD = 0x00;

// "Good", "Unknown" or "Error"; any other code "Unknown".
std::string_view QualityString(uint8_t q);

enum ObjectType : uint8_t { AI = 0, AO = 1, AV = 2, BI = 3, BO = 4, BV = 5, MSI = 6, MSO = 7, MSV = 8 };

// The upper-case text; any other value "AV".
std::string_view ObjectTypeString(uint8_t t);
// Upper-cases first; unknown texts give AV.
ObjectType ConvertObjectType(std::string_view text);
// AI, BI and MSI are read-only.
bool IsWritable(uint8_t t);

struct GoRecord {
  std::string Id;
  uint8_t Status = 0;
  std::string Val;
  int64_t Timestamp = 0;
  bool operator==(const GoRecord&) const = default;
};

// A batch of records as it travels the pipelines and buses: shared, read-only.
using Records = std::vector<GoRecord>;
using RecordsPtr = std::shared_ptr<const Records>;
inline RecordsPtr MakeRecords(Records r) { return std::make_shared<const Records>(std::move(r)); }

// Encoding with the quality as text: {"id","status":"Good","val","timestamp"}.
void AppendRecordJSON(std::string& out, const GoRecord& r);
std::string MarshalRecord(const GoRecord& r);
std::string MarshalRecords(const Records& rs);

// Decoding records produced by templates: "status" is a number 0..255.
// Keys match without regard to letter case; other keys are ignored. On a
// type error returns false with `err` set.
bool DecodeRecord(const nlohmann::json& j, GoRecord& out, std::string* err = nullptr);
bool DecodeRecords(const nlohmann::json& j, Records& out, std::string* err = nullptr);

// A write's token names the write to whoever waits for its outcome: the
// input that carries the write out gives its result the same token, so the
// waiting side takes that result and no other. 0: nobody waits by token.
using WriteToken = uint64_t;
// A token no other write of this process has (never 0).
WriteToken NewWriteToken();

struct GoWriteItem {
  std::string TagId;
  std::string TagValue;
  WriteToken Token = 0;
  bool operator==(const GoWriteItem&) const = default;
};
using WriteItemList = std::vector<GoWriteItem>;
using WriteItemsPtr = std::shared_ptr<const WriteItemList>;

struct GoWrite {
  std::string Name;
  std::vector<GoWriteItem> WriteItems;
  bool operator==(const GoWrite&) const = default;
};

// The outcome of one write; Token is the write's own (see GoWriteItem).
struct GoWriteResult {
  std::string TagId;
  std::string TagValue;
  bool Status = false;
  WriteToken Token = 0;
  bool operator==(const GoWriteResult&) const = default;
};

// The result of `item`, carrying its token.
inline GoWriteResult ResultOf(const GoWriteItem& item, bool status) {
  return GoWriteResult{item.TagId, item.TagValue, status, item.Token};
}

struct GoDeviceStatus {
  std::string DeviceCode;
  bool Status = false;
  bool operator==(const GoDeviceStatus&) const = default;
};

struct AlarmHistory {
  std::string EventName;
  std::string AlarmType;
  std::string TagId;
  std::string CurrentStatus;
  std::string CurrentValue;
  std::string Content;
  std::string OcuurTime;
  int64_t Level = 0;
  bool operator==(const AlarmHistory&) const = default;
};

// The status tag of a device in the latest-value cache, kept by the system
// handler and read by the outputs: "system." + device code + "_status".
inline std::string DeviceStatusTag(const std::string& deviceCode) { return "system." + deviceCode + "_status"; }

struct TagModel {
  std::string TagId;
  std::string DriverName;
  std::string DeviceCode;
  model::ObjectType ObjectType = model::AV;
  bool operator==(const TagModel&) const = default;
};

struct DeviceModel {
  std::string Name;
  std::string Description;
  std::string ChannelName;
  std::string SlaveID;
  std::string Advance;
  bool operator==(const DeviceModel&) const = default;
};

// Configuration records of processors and handlers.
struct RateModel {
  std::string TagId;
  float Rate = 0;
  float Deviation = 0;
};
struct Splitter {
  std::string SplitterId;
  std::vector<uint8_t> Bits;
};
struct SplitterModel {
  std::string TagId;
  std::vector<Splitter> SplitterTag;
};
struct GoAlarmSet {
  std::string Name;
  std::string Content;
  bool IsRange = false;
  int64_t Interval = 0;
  int64_t Delay = 0;
  std::string Tag;
  double Low = 0, High = 0, LowLow = 0, HighHigh = 0;
};
struct JavascriptSet {
  std::string Name, Type, Parameter, Script;
};
struct SchedulerSet {
  std::string Name, Start, Stop, WeekDay, Sets;
  int64_t ExecuteType = 0;
};
struct SyncSet {
  std::string SourceTag, DestTag;
};

}  // namespace model
