/*
 * Unpacks single qualifier and value bytes into their structs by bit masks, the inverse of the
 * Value methods in the header. Each function reads only the byte it is given and has no failure
 * path.
 */
#include "right/outputs/iec104service/asdu/information.h"

namespace right::outputs::iec104service::asdu {

StepPosition ParseStepPosition(std::uint8_t b) {
  StepPosition s;
  // 7-bit two's complement: bit 6 is the sign.
  s.Val = (b & 0x40) == 0 ? (b & 0x3F) : static_cast<int>(b & 0x3F) - 64;
  // For example 0xC1: bit 7 sets HasTransient, and bit 6 makes Val 1 - 64 = -63.
  s.HasTransient = (b & 0x80) != 0;
  return s;
}

QualifierOfCommand ParseQualifierOfCommand(std::uint8_t b) {
  // QU sits in bits 2-6 and S/E in bit 7, while bits 0-1 are dropped; 0x85 gives Qual 1 with
  // InSelect true.
  return QualifierOfCommand{static_cast<QOCQual>((b >> 2) & 0x1F), (b & 0x80) != 0};
}

QualifierOfSetpointCmd ParseQualifierOfSetpointCmd(std::uint8_t b) {
  // QL is the low 7 bits and S/E is bit 7; 0x81 gives Qual 1 with InSelect true.
  return QualifierOfSetpointCmd{static_cast<QOSQual>(b & 0x7F), (b & 0x80) != 0};
}

QualifierCountCall ParseQualifierCountCall(std::uint8_t b) {
  // FRZ is kept in place rather than shifted down, so 0x45 gives Request 5 and Freeze 0x40.
  return QualifierCountCall{static_cast<QCCRequest>(b & 0x3F), static_cast<QCCFreeze>(b & 0xC0)};
}

QualifierOfParameterMV ParseQualifierOfParameterMV(std::uint8_t b) {
  return QualifierOfParameterMV{static_cast<QPMCategory>(b & 0x3F), (b & 0x40) != 0, (b & 0x80) != 0};
}

CauseOfInitial ParseCauseOfInitial(std::uint8_t b) {
  // Bit 7 is the local-change flag; 0x82 gives Cause 2 with IsLocalChange true.
  return CauseOfInitial{static_cast<COICause>(b & 0x7F), (b & 0x80) != 0};
}

}  // namespace right::outputs::iec104service::asdu
