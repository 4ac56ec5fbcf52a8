// Readers of the output side of the configuration database: the protocols of
// `right_protocol`, the task rows of a simple output and the channel tree of a
// multi output. They log a failure (module "rightdb") and return what they
// could read; they never fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "right/sets/sets.h"
#include "utils/sqldb/sqldb.h"

namespace right::rightdb {

// A nullable text column: null in JSON when not valid.
struct NullString {
  std::string String;
  bool Valid = false;
  bool operator==(const NullString&) const = default;
};

struct StructDevice {
  int32_t Id = 0;
  int32_t Linkid = 0;
  NullString Name;
  std::string Advance;  // "advance", left out when empty
  sets::RowList Tags;   // "tags", null when empty
};

struct StructChannel {
  int32_t Id = 0;
  NullString Name;
  NullString Protocol;
  bool Used = false;
  std::string Advance;
  std::vector<StructDevice> Devices;
};

// The holder of one cell of a row map: the value as the database gives it.
struct MetalScanner {
  bool valid = false;
  nlohmann::json value;
  void Scan(const utils::sqldb::Param& cell);
};

using DBPtr = std::shared_ptr<utils::sqldb::DB>;

std::vector<sets::StructProtocol> GetServerProtocols(const DBPtr& db);
sets::RowList GetTags(const DBPtr& db, const std::string& protocol, const std::string& sub_table);
std::vector<StructChannel> GetChannels(const DBPtr& db, const std::string& protocol, const std::string& point_table);
std::vector<StructDevice> GetDevices(const DBPtr& db, int32_t channel_id, const std::string& point_table);
sets::RowList GetPoints(const DBPtr& db, int32_t device_id, const std::string& point_table);

// The channel tree as a JSON array; false with `err` when a cell has no JSON form.
bool MarshalChannels(const std::vector<StructChannel>& channels, std::string& out, std::string* err);
bool AppendChannelJSON(std::string& out, const StructChannel& ch, std::string* err);
bool AppendDeviceJSON(std::string& out, const StructDevice& dev, std::string* err);

}  // namespace right::rightdb
