// The readers of the IEC104 output's three configuration tables.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "right/outputs/iec104service/infos/infos.h"
#include "utils/error.h"
#include "utils/sqldb/sqldb.h"

namespace right::outputs::iec104service::configs {

// The first row of right_IEC104_Service with used = 1.
utils::Error GetServiceConfig(const std::shared_ptr<utils::sqldb::DB>& db, infos::IEC104LinkInfo& out);
// Every row of right_IEC104_Service_Device; one unreadable row fails all.
utils::Error GetDeviceConfig(const std::shared_ptr<utils::sqldb::DB>& db, std::vector<infos::IEC104DeviceInfo>& out);
// The points of one device; an unreadable row is skipped with a line on
// standard output.
utils::Error GetPointsConfig(const std::shared_ptr<utils::sqldb::DB>& db, std::uint32_t deviceId,
                             std::vector<infos::IEC104PointInfo>& out);

}  // namespace right::outputs::iec104service::configs
