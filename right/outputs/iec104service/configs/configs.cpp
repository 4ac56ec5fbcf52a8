/*
 * Reads the IEC104 output's service, device and point tables into the infos structures. Each
 * reader checks the handle, runs one query and scans its columns, checking integer ranges with
 * IntIn. It assigns `out` only once everything it keeps has been read, so on an error return the
 * caller's value is left as it was. The service and device readers turn any bad column into an
 * error. The point reader skips a bad row and goes on.
 */
#include "right/outputs/iec104service/configs/configs.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "logger/sprintf.h"

namespace right::outputs::iec104service::configs {

using logger::Sprintf;

namespace {

// An integer column within [lo, hi].
bool IntIn(const utils::sqldb::Rows& rows, int i, std::int64_t lo, std::int64_t hi, std::int64_t& out,
           std::string* err) {
  // On success `out` holds the column value. On a range failure it still holds the out-of-range
  // value, and err names uint16 when hi is at most 65535, otherwise uint. For example, a
  // commaddress of 70000 reads "... to a uint16: value out of range".
  if (!rows.Int(i, out, err)) return false;
  if (out < lo || out > hi) {
    *err = Sprintf("converting driver.Value type int64 (\"%d\") to a %s: value out of range", out,
                   hi <= 65535 ? "uint16" : "uint");
    return false;
  }
  return true;
}

}  // namespace

utils::Error GetServiceConfig(const std::shared_ptr<utils::sqldb::DB>& db, infos::IEC104LinkInfo& out) {
  if (!db) return "db is nil";
  utils::sqldb::Rows rows;
  std::string err;
  // Only the first matching row is read below; any other row with used = 1 is ignored.
  if (!db->Query("SELECT name,port,advance,params FROM right_IEC104_Service where used=1", rows, &err)) {
    return Sprintf("scan table IEC104_Service occur error: %s", err);
  }
  if (!rows.Next()) {
    // An empty result with no driver error still gets a message, "sql: no rows in result set".
    return Sprintf("scan table IEC104_Service occur error: %s",
                   rows.Err().empty() ? std::string("sql: no rows in result set") : rows.Err());
  }
  infos::IEC104LinkInfo info;
  std::int64_t port = 0;
  std::optional<std::string> advance, params;
  // Short-circuit order means err holds the message of the first column that fails.
  if (!rows.Text(0, info.Name, &err) || !IntIn(rows, 1, 0, 4294967295LL, port, &err) ||
      !rows.NullableText(2, advance, &err) || !rows.NullableText(3, params, &err)) {
    return Sprintf("scan table IEC104_Service occur error: %s", err);
  }
  // The range check above guarantees the cast keeps the value.
  info.Port = static_cast<std::uint32_t>(port);
  // A NULL column is reported separately from text that does not decode.
  if (!advance) return "scan table IEC104_Service field advance is not validate";
  if (auto e = infos::DecodeAdvance(*advance, info.Advance)) {
    return Sprintf("IEC104 advance: %s is not validate JSON, error: %s", *advance, *e);
  }
  if (!params) return "scan table IEC104_Service field params is not validate";
  if (auto e = infos::DecodeParams(*params, info.Params)) {
    return Sprintf("IEC104 params: %s is not validate JSON, error: %s", *params, *e);
  }
  // Assigned only after both JSON fields have decoded.
  out = std::move(info);
  return std::nullopt;
}

utils::Error GetDeviceConfig(const std::shared_ptr<utils::sqldb::DB>& db, std::vector<infos::IEC104DeviceInfo>& out) {
  if (!db) return "db is nil";
  utils::sqldb::Rows rows;
  std::string err;
  if (!db->Query("SELECT id,name,commaddress FROM right_IEC104_Service_Device", rows, &err)) {
    return Sprintf("query table IEC104_Service_Device occur error:%s", err);
  }
  std::vector<infos::IEC104DeviceInfo> devices;
  while (rows.Next()) {
    infos::IEC104DeviceInfo d;
    std::int64_t id = 0, ca = 0;
    // Id must fit a uint32 and the common address a uint16, matching the casts below.
    if (!IntIn(rows, 0, 0, 4294967295LL, id, &err) || !rows.Text(1, d.Name, &err) ||
        !IntIn(rows, 2, 0, 65535, ca, &err)) {
      return Sprintf("scan table IEC104_Service_Device occur error:%s", err);
    }
    d.DId = static_cast<std::uint32_t>(id);
    d.CommAddr = static_cast<std::uint16_t>(ca);
    devices.push_back(std::move(d));
  }
  // Next returning false can mean the end of the rows or a failure. Err tells the two apart, and a
  // failure discards every row already read.
  if (!rows.Err().empty()) return Sprintf("query table IEC104_Service_Device occur error:%s", rows.Err());
  out = std::move(devices);
  return std::nullopt;
}

utils::Error GetPointsConfig(const std::shared_ptr<utils::sqldb::DB>& db, std::uint32_t deviceId,
                             std::vector<infos::IEC104PointInfo>& out) {
  if (!db) return "db is nil";
  utils::sqldb::Rows rows;
  std::string err;
  // The device id is bound as text, as the column compares it.
  if (!db->Query("SELECT tagid,areaType,dataType,ioa FROM right_IEC104_Service_Points where deviceid=?",
                 {std::to_string(deviceId)}, rows, &err)) {
    return Sprintf("query IEC104_Service_Points occur err: %s", err);
  }
  std::vector<infos::IEC104PointInfo> points;
  while (rows.Next()) {
    infos::IEC104PointInfo p;
    std::string area, type;
    std::int64_t ioa = 0;
    if (!rows.Text(0, p.TagId, &err) || !rows.Text(1, area, &err) || !rows.Text(2, type, &err) ||
        !IntIn(rows, 3, 0, 4294967295LL, ioa, &err)) {
      // A skipped row is only printed. It is never returned, so the caller cannot tell how many
      // rows were dropped.
      std::cout << "scan IEC104_Service_Points occur error:  " << err << std::endl;
      continue;
    }
    p.IEC104DataArea = infos::ParseIEC104AreaType(area);
    // The table's ioa is 1-based within its area: ioa 1 maps to the area's base address and ioa 2
    // to base + 1.
    p.IEC104DataType = infos::ParseIEC104DataType(type);
    // Saturates rather than wraps: an address this large fits no data unit
    // and is refused when the device is built.
    p.IOA = static_cast<std::uint32_t>(
        std::min<std::int64_t>(ioa + infos::IEC104AreaAddressBase(p.IEC104DataArea) - 1, 0xFFFFFFFFLL));
    points.push_back(std::move(p));
  }
  // Replaced even when every row was skipped, which leaves it empty.
  out = std::move(points);
  return std::nullopt;
}

}  // namespace right::outputs::iec104service::configs
