// The settings and mapping decoders, and the line-protocol writer on outside
// text: the input is "<connectionJson>\0<mapping>\0<measurement>\0<id>\0<value>".
// A batch that is written holds exactly one line per record not left out,
// whatever the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "right/outputs/rdb/influxdb/influxdb.h"

namespace influxdb = right::outputs::rdb::influxdb;

// Points of a body, read as InfluxDB reads a line: the measurement and tags
// up to an unescaped blank, the fields (quotes enclose string values) up to an
// unescaped blank outside quotes, the time up to the line break. A line that
// does not reach its time counts as no point.
static size_t Lines(const std::string& b) {
  enum { Key, Fields, Time } state = Key;
  size_t n = 0;
  bool quoted = false;
  for (size_t i = 0; i < b.size(); ++i) {
    const char c = b[i];
    if (state == Key) {
      if (c == '\\') ++i;
      else if (c == ' ') state = Fields;
      else if (c == '\n') return 0;
    } else if (state == Fields) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = !quoted;
      else if (!quoted && c == ' ') state = Time;
      else if (!quoted && c == '\n') return 0;
    } else if (c == '\n') {
      ++n;
      state = Key;
    } else if (c < '0' || c > '9') {
      return 0;
    }
  }
  return state == Key ? n : 0;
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
  size_t skipped = 0;
  if (!influxdb::AppendPoints(recs, parts[2], d, 1, body,
                              [&](const model::GoRecord&, const std::string&) { ++skipped; }) &&
      Lines(body) != recs.size() - skipped)
    std::abort();
  return 0;
}
