// The settings and mapping decoders, and the line-protocol writer on outside
// text: the input is "<connectionJson>\0<mapping>\0<measurement>\0<id>\0<value>".
// A batch that is written holds exactly one line per record, whatever the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "right/outputs/rdb/influxdb/influxdb.h"

namespace influxdb = right::outputs::rdb::influxdb;

// Lines of a body: line breaks outside quoted field values (a backslash
// escapes the next character inside them, and anywhere else).
static size_t Lines(const std::string& b) {
  size_t n = 0;
  bool quoted = false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] == '\\') {
      ++i;
    } else if (b[i] == '"') {
      quoted = !quoted;
    } else if (b[i] == '\n' && !quoted) {
      ++n;
    }
  }
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && parts.size() < 5)
      parts.emplace_back();
    else
      parts.back().push_back(static_cast<char>(data[i]));
  }
  parts.resize(5);
  influxdb::ConnectInfo c;
  (void)influxdb::DecodeConnectInfo(parts[0], false, c);
  (void)influxdb::DecodeConnectInfo(parts[0], true, c);
  influxdb::DataStruct d;
  if (influxdb::DecodeDataStruct(parts[1], d)) return 0;
  model::Records recs = {{parts[3], 192, parts[4], 1}, {parts[4], 0, parts[3], 2}};
  std::string body;
  if (!influxdb::AppendPoints(recs, parts[2], d, 1, body) && Lines(body) != recs.size()) std::abort();
  return 0;
}
