// The configuration records of the output side: a `right_protocol` row, the
// task rows of a simple output and the start documents of the library-backed
// outputs, with their JSON encoding.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace right::sets {

// One `right_protocol` row.
struct StructProtocol {
  std::string Name;
  int32_t Simple = 0;  // 0 reads its own tables, 1 task rows and JSON configuration, 2 channel tree
  std::string SubTable;
  std::string Advance;  // the `conf` column, JSON key "config"
  std::string DllName;
  bool operator==(const StructProtocol&) const = default;
};

// A row of a point table: column name to cell value (text, integer, real,
// boolean, null, or the decoded "multistate" array). Keys encode sorted.
using Row = std::map<std::string, nlohmann::json>;
using RowList = std::vector<Row>;

// The start document of a simple library-backed output.
struct SimpleOutputSet {
  RowList Task;                          // "task"; empty encodes as null
  std::optional<nlohmann::json> Config;  // "config"; absent encodes as null
};

// One device of the "OPCUA" start document.
struct OPCUATask {
  std::string DeviceId;        // "id"
  std::string DeviceName;      // "name"
  std::string DeviceDescribe;  // "description"
  RowList Tags;                // "tags"
};

struct OPCUASet {
  std::optional<nlohmann::json> Config;  // "config"
  std::vector<OPCUATask> Tasks;          // "task"; empty encodes as null
};

// Appends `v` as JSON the way the gateway's peers read it: object keys
// sorted, "<", ">" and "&" escaped, numbers in their shortest form. False with
// `err` ("json: unsupported value: +Inf") when a number has no JSON form.
bool AppendValueJSON(std::string& out, const nlohmann::json& v, std::string* err);
bool AppendRowJSON(std::string& out, const Row& row, std::string* err);
// A list of rows; an empty list is null.
bool AppendRowsJSON(std::string& out, const RowList& rows, std::string* err);

// Decodes a JSON text into a generic value. Numbers become reals, as every
// configuration document is read. False with `err` on a syntax error
// ("unexpected end of JSON input" for an empty text).
bool DecodeJSON(const std::string& text, nlohmann::json& out, std::string* err);
// Decodes a JSON object (null allowed: gives no value). Any other document is
// an error ("json: cannot unmarshal array into Go value of type map[string]interface {}").
bool DecodeJSONObject(const std::string& text, std::optional<nlohmann::json>& out, std::string* err);

bool MarshalSimpleOutputSet(const SimpleOutputSet& set, std::string& out, std::string* err);
bool MarshalOPCUASet(const OPCUASet& set, std::string& out, std::string* err);

}  // namespace right::sets
