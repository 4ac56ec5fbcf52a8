// Builders of the control direction: process commands, interrogation and
// clock synchronisation. The controlled station answers a master's command
// with a unit of the same type, so confirmation causes are accepted too.
// Each sends one unit with one object, SQ = 0, originator 0, and returns the
// first error met (nothing sent) or what Send returns.
#pragma once

#include <system_error>

#include "right/outputs/iec104service/asdu/asdu.h"

namespace right::outputs::iec104service::asdu {

// C_SC_NA_1 or C_SC_TA_1 (any other type: ErrTypeIDNotMatch); causes 6, 7, 8, 47.
std::error_code SingleCmd(Connect& c, TypeID type, CauseOfTransmission coa, CommonAddr ca,
                          const SingleCommandInfo& cmd);
// C_SE_NC_1 or C_SE_TC_1; causes 6, 7, 8, 47.
std::error_code SetpointCmdFloat(Connect& c, TypeID type, CauseOfTransmission coa, CommonAddr ca,
                                 const SetpointCommandFloatInfo& cmd);
// C_IC_NA_1 at address 0; causes 6, 7, 8, 10.
std::error_code InterrogationCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, QualifierOfInterrogation qoi);
// C_CS_NA_1 at address 0 with the time as CP56Time2a; any cause.
std::error_code ClockSynchronizationCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, SysTime t);

}  // namespace right::outputs::iec104service::asdu
