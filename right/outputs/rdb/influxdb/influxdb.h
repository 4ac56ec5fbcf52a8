// What the two InfluxDB storage kinds share: their settings from the row
// (`connectionJson`, the attribute mapping in `SQL`), the points a batch of
// records becomes, and the line protocol they are written in.
//
// Line protocol, escaped as InfluxDB reads it: in the measurement "," and
// " "; in tag keys, tag values and field keys "," " " and "="; in string
// field values '"' and "\". A line break has no escape outside a quoted
// string: a measurement, key or tag value holding one is refused, so no text
// from a device can start another field, point or line. InfluxDB reads no
// escaped backslash in keys and tag values, so one there that stands before a
// separator or at the end is refused as well. A refused tag id leaves out its
// own record only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "model/model.h"
#include "utils/error.h"

namespace right::outputs::rdb::influxdb {

using utils::Error;

// The connection settings of both versions (each reads its own keys).
// Besides the InfluxDB keys, "connectTimeout" (s, default 5) and
// "writeTimeout" (s, default 30) bound every exchange.
struct ConnectInfo {
  std::string IP;
  int64_t Port = 0;
  std::string Username;  // 1.x
  std::string Password;  // 1.x
  std::string Token;     // 2.x
  std::string Org;       // 2.x
  std::string DbName;
  std::string Measurement;
  double ConnectTimeout = 5;
  double WriteTimeout = 30;
};

// Decodes `text`: keys absent stay zero, unknown keys are ignored, a value of
// the wrong type (a port in quotes) fails with the decoder's error text.
// `v2` chooses the keys of 2.x ("token", "org") over those of 1.x.
Error DecodeConnectInfo(const std::string& text, bool v2, ConnectInfo& out);

// The attribute mapping: record attribute -> InfluxDB key.
struct DataStruct {
  std::vector<std::pair<std::string, std::string>> Tag;
  std::vector<std::pair<std::string, std::string>> Field;
  // True when "id" is mapped to a tag key.
  bool HasIdTag() const;
};
Error DecodeDataStruct(const std::string& text, DataStruct& out);

// `text` with the secrets of `conn` (password, token) and any password in a
// URL or key=value text masked.
std::string MaskSecrets(const ConnectInfo& conn, const std::string& text);

// A storage's settings from its row: the connection settings of `v2`'s keys
// from `connectionJson` (an error with the secrets masked), then the mapping
// from `sql`. The first error fails.
Error DecodeSettings(const std::string& connectionJson, const std::string& sql, bool v2, ConnectInfo& conn,
                     DataStruct& data);

// Escapes for the line protocol; an error for a line break.
Error EscapeMeasurement(const std::string& s, std::string& out);
Error EscapeKey(const std::string& s, std::string& out);  // tag keys, tag values, field keys
void EscapeStringField(const std::string& s, std::string& out);

// A record left out of the points, and why.
using SkipFn = std::function<void(const model::GoRecord& r, const std::string& why)>;

// Appends one line per record to `body`: the measurement, the tag of "id",
// the string fields of "id", "val", "status", the integer field of
// "timestamp" and `time` (in the unit of the write's precision). A record
// whose tag id cannot be a tag value (a line break; a backslash before a
// separator or at its end) is left out and handed to `skip`; the others are
// written. A mapping that makes points without any field, or a measurement
// or key that cannot be written, fails the whole batch (nothing is appended
// then).
Error AppendPoints(const model::Records& batch, const std::string& measurement, const DataStruct& map, int64_t time,
                   std::string& body, const SkipFn& skip = {});

// A text as a URL query value.
std::string QueryEscape(const std::string& s);

// Seconds as a duration for the HTTP client.
std::chrono::milliseconds Millis(double seconds);

}  // namespace right::outputs::rdb::influxdb
