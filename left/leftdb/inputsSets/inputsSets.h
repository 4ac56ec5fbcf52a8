// The input configuration reader: one task document (JSON text) per row of
// left_protocol, built from the input tables, with every configured device
// and tag registered in the tag structure registry on the way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "leftcache/leftcache.h"
#include "utils/sqldb/sqldb.h"

namespace left::leftdb::inputsSets {

using NullString = std::optional<std::string>;
using NullInt64 = std::optional<int64_t>;

struct StructProtocol {
  std::string Name;
  NullString Category;
  NullString CommType;
  std::string ProtocolText;
  std::string Task;     // the task document; empty when there is nothing to do
  std::string DllName;  // the driver library to load, or empty
};

// A tag column as the database delivers it: null, integer, real or trimmed text.
using MetalScanner = std::variant<std::nullptr_t, int64_t, double, std::string>;

// The entry point, called once at start-up. Registrations go to `registry`.
std::vector<StructProtocol> GetProtocols(utils::sqldb::DB& db, leftcache::IStructure& registry);
std::vector<StructProtocol> GetProtocols(utils::sqldb::DB& db);

// The channel array of an input with channels; empty when no channel has a tag.
std::string GetChannels(utils::sqldb::DB& db, leftcache::IStructure& registry, const NullString& category,
                        const std::string& comm_type, const std::string& input_name);
// The device objects of a channel, each an encoded JSON object.
std::vector<std::string> GetDevices(utils::sqldb::DB& db, leftcache::IStructure& registry, const NullString& category,
                                    const std::string& channel_name, const std::string& input_name,
                                    bool* any_tag = nullptr);
// The tag objects of a device, each an encoded JSON object.
std::vector<std::string> GetTags(utils::sqldb::DB& db, leftcache::IStructure& registry, const NullString& category,
                                 const std::string& device_code, const std::string& input_name);
// The serial or network configuration object, encoded.
std::string GetCommunicateConfig(utils::sqldb::DB& db, const std::string& comm_type, const std::string& channel_name);

// Re-encodes a JSON object text with sorted keys and shortest numbers; nullopt
// when the text is not a JSON object (with `err` set).
std::optional<std::string> NormalizeJSONObject(const std::string& text, std::string* err);

}  // namespace left::leftdb::inputsSets
