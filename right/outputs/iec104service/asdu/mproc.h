// Builders of the monitor direction (controlled station to master). Each
// builds one data unit and sends it through the connection; the first error
// met is returned and nothing is sent then, otherwise what Send returns.
#pragma once

#include <span>
#include <system_error>

#include "right/outputs/iec104service/asdu/asdu.h"

namespace right::outputs::iec104service::asdu {

// M_SP_NA_1; causes 2, 3, 5, 11, 12, 20-36.
std::error_code Single(Connect& c, bool is_sequence, CauseOfTransmission coa, CommonAddr ca,
                       std::span<const SinglePointInfo> infos);
// M_SP_TB_1, SQ = 0; causes 3, 5, 11, 12.
std::error_code SingleCP56Time2a(Connect& c, CauseOfTransmission coa, CommonAddr ca,
                                 std::span<const SinglePointInfo> infos);
// M_ME_NC_1; causes 1, 2, 3, 5, 20-36.
std::error_code MeasuredValueFloat(Connect& c, bool is_sequence, CauseOfTransmission coa, CommonAddr ca,
                                   std::span<const MeasuredValueFloatInfo> infos);
// M_ME_TF_1, SQ = 0; causes 1, 3, 5.
std::error_code MeasuredValueFloatCP56Time2a(Connect& c, CauseOfTransmission coa, CommonAddr ca,
                                             std::span<const MeasuredValueFloatInfo> infos);

}  // namespace right::outputs::iec104service::asdu
