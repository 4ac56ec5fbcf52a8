/*
 * Builds and sends single-object units of the control direction, and reads control-direction
 * objects back out of a received unit. Each sender checks the cause, validates the connection's
 * parameters, builds a unit with one object (SQ 0, originator 0), appends the address and elements
 * in wire order, and only then picks by type whether a CP56Time2a tag follows before calling Send.
 * The process-command readers decode the address and elements through the element decoders, then
 * choose by Type whether a time tag follows and call TypeMismatch for other types. The
 * system-command and parameter readers check no type and take their final qualifier with Peek.
 */
#include "right/outputs/iec104service/asdu/cproc.h"

namespace right::outputs::iec104service::asdu {

namespace {

// Process commands accept only activation, activation confirmation, deactivation and unknown
// object address; anything else gives ErrCmdCause before a unit is built.
bool CommandCause(Cause c) { return c == Activation || c == ActivationCon || c == Deactivation || c == UnknownIOA; }

}  // namespace

std::error_code SingleCmd(Connect& c, TypeID type, CauseOfTransmission coa, CommonAddr ca,
                          const SingleCommandInfo& cmd) {
  if (!CommandCause(coa.Cause)) return ErrCmdCause;
  const Params& p = c.Params();
  if (auto ec = p.Valid()) return ec;
  ASDU u(p, Identifier{type, VariableStruct{1, false}, coa, 0, ca});
  if (auto ec = u.AppendInfoObjAddr(cmd.Ioa)) return ec;
  // State and qualifier share one byte: bit 0 carries the state, OR-ed with the qualifier's
  // Value().
  u.AppendBytes({static_cast<std::uint8_t>(cmd.Qoc.Value() | (cmd.Value ? 0x01 : 0x00))});
  // The type is checked after the elements are appended; a type this builder does not serve
  // returns ErrTypeIDNotMatch, the built unit is dropped and nothing is sent.
  switch (type) {
    case C_SC_NA_1:
      break;
    case C_SC_TA_1:
      u.AppendCP56Time2a(cmd.Time, p.Zone());
      break;
    default:
      return ErrTypeIDNotMatch;
  }
  return c.Send(u);
}

std::error_code SetpointCmdFloat(Connect& c, TypeID type, CauseOfTransmission coa, CommonAddr ca,
                                 const SetpointCommandFloatInfo& cmd) {
  if (!CommandCause(coa.Cause)) return ErrCmdCause;
  const Params& p = c.Params();
  if (auto ec = p.Valid()) return ec;
  ASDU u(p, Identifier{type, VariableStruct{1, false}, coa, 0, ca});
  if (auto ec = u.AppendInfoObjAddr(cmd.Ioa)) return ec;
  // The float goes out as four little-endian bytes, followed by the qualifier byte; the optional
  // time tag comes after both.
  u.AppendFloat32(cmd.Value).AppendBytes({cmd.Qos.Value()});
  switch (type) {
    case C_SE_NC_1:
      break;
    case C_SE_TC_1:
      u.AppendCP56Time2a(cmd.Time, p.Zone());
      break;
    default:
      return ErrTypeIDNotMatch;
  }
  return c.Send(u);
}

std::error_code InterrogationCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, QualifierOfInterrogation qoi) {
  const Cause k = coa.Cause;
  // Interrogation allows activation termination (10) in place of the unknown-address cause
  // accepted by process commands.
  if (!(k == Activation || k == ActivationCon || k == Deactivation || k == ActivationTerm)) return ErrCmdCause;
  const Params& p = c.Params();
  if (auto ec = p.Valid()) return ec;
  ASDU u(p, Identifier{C_IC_NA_1, VariableStruct{1, false}, coa, 0, ca});
  // Address 0 fits every width from 1 to 3, so an error from this call can only be ErrParam.
  if (auto ec = u.AppendInfoObjAddr(0)) return ec;
  u.AppendBytes({qoi});
  return c.Send(u);
}

// No cause check here: a clock synchronisation is built with whatever cause it is given.
std::error_code ClockSynchronizationCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, SysTime t) {
  const Params& p = c.Params();
  if (auto ec = p.Valid()) return ec;
  ASDU u(p, Identifier{C_CS_NA_1, VariableStruct{1, false}, coa, 0, ca});
  if (auto ec = u.AppendInfoObjAddr(0)) return ec;
  u.AppendCP56Time2a(t, p.Zone());
  return c.Send(u);
}

// ---- readers of the control direction ----

SingleCommandInfo ASDU::GetSingleCmd() {
  SingleCommandInfo cmd;
  cmd.Ioa = DecodeInfoObjAddr();
  const std::uint8_t sco = DecodeByte();
  cmd.Value = (sco & 0x01) != 0;
  // The SCO byte's bit 0 is the state and the remaining bits go to the qualifier; 0x81 gives Value
  // true and a qualifier parsed from 0x80.
  cmd.Qoc = ParseQualifierOfCommand(sco & 0xFE);
  // The type is checked only after the address and command byte are consumed; C_SC_TA_1 adds a
  // 7-byte time, and any other type reaches TypeMismatch.
  switch (Type) {
    case C_SC_NA_1:
      break;
    case C_SC_TA_1:
      cmd.Time = DecodeCP56Time2a();
      break;
    default:
      TypeMismatch();
  }
  return cmd;
}

DoubleCommandInfo ASDU::GetDoubleCmd() {
  DoubleCommandInfo cmd;
  cmd.Ioa = DecodeInfoObjAddr();
  const std::uint8_t dco = DecodeByte();
  // Double and step commands keep a two-bit state (0-3) in bits 0-1, so the qualifier mask is 0xFC
  // instead of 0xFE.
  cmd.Value = dco & 0x03;
  cmd.Qoc = ParseQualifierOfCommand(dco & 0xFC);
  switch (Type) {
    case C_DC_NA_1:
      break;
    case C_DC_TA_1:
      cmd.Time = DecodeCP56Time2a();
      break;
    default:
      TypeMismatch();
  }
  return cmd;
}

StepCommandInfo ASDU::GetStepCmd() {
  StepCommandInfo cmd;
  cmd.Ioa = DecodeInfoObjAddr();
  const std::uint8_t rco = DecodeByte();
  cmd.Value = rco & 0x03;
  cmd.Qoc = ParseQualifierOfCommand(rco & 0xFC);
  switch (Type) {
    case C_RC_NA_1:
      break;
    case C_RC_TA_1:
      cmd.Time = DecodeCP56Time2a();
      break;
    default:
      TypeMismatch();
  }
  return cmd;
}

SetpointCommandNormalInfo ASDU::GetSetpointNormalCmd() {
  SetpointCommandNormalInfo cmd;
  cmd.Ioa = DecodeInfoObjAddr();
  cmd.Value = DecodeNormalize();
  // For set-points the qualifier is a whole byte of its own after the value, not bits shared with
  // it.
  cmd.Qos = ParseQualifierOfSetpointCmd(DecodeByte());
  switch (Type) {
    case C_SE_NA_1:
      break;
    case C_SE_TA_1:
      cmd.Time = DecodeCP56Time2a();
      break;
    default:
      TypeMismatch();
  }
  return cmd;
}

SetpointCommandScaledInfo ASDU::GetSetpointCmdScaled() {
  SetpointCommandScaledInfo cmd;
  cmd.Ioa = DecodeInfoObjAddr();
  cmd.Value = DecodeScaled();
  cmd.Qos = ParseQualifierOfSetpointCmd(DecodeByte());
  switch (Type) {
    case C_SE_NB_1:
      break;
    case C_SE_TB_1:
      cmd.Time = DecodeCP56Time2a();
      break;
    default:
      TypeMismatch();
  }
  return cmd;
}

SetpointCommandFloatInfo ASDU::GetSetpointFloatCmd() {
  SetpointCommandFloatInfo cmd;
  cmd.Ioa = DecodeInfoObjAddr();
  cmd.Value = DecodeFloat32();
  cmd.Qos = ParseQualifierOfSetpointCmd(DecodeByte());
  switch (Type) {
    case C_SE_NC_1:
      break;
    case C_SE_TC_1:
      cmd.Time = DecodeCP56Time2a();
      break;
    default:
      TypeMismatch();
  }
  return cmd;
}

BitsString32CommandInfo ASDU::GetBitsString32Cmd() {
  BitsString32CommandInfo cmd;
  cmd.Ioa = DecodeInfoObjAddr();
  cmd.Value = DecodeBitsString32();
  switch (Type) {
    case C_BO_NA_1:
      break;
    case C_BO_TA_1:
      cmd.Time = DecodeCP56Time2a();
      break;
    default:
      TypeMismatch();
  }
  return cmd;
}

// ---- system commands (no type check) ----

std::pair<InfoObjAddr, QualifierOfInterrogation> ASDU::GetInterrogationCmd() {
  const InfoObjAddr ioa = DecodeInfoObjAddr();
  // The qualifier comes from Peek rather than DecodeByte, unlike the process-command readers.
  return {ioa, Peek()};
}

std::pair<InfoObjAddr, QualifierCountCall> ASDU::GetCounterInterrogationCmd() {
  const InfoObjAddr ioa = DecodeInfoObjAddr();
  return {ioa, ParseQualifierCountCall(Peek())};
}

InfoObjAddr ASDU::GetReadCmd() { return DecodeInfoObjAddr(); }

std::pair<InfoObjAddr, SysTime> ASDU::GetClockSynchronizationCmd() {
  const InfoObjAddr ioa = DecodeInfoObjAddr();
  return {ioa, DecodeCP56Time2a()};
}

std::pair<InfoObjAddr, bool> ASDU::GetTestCommand() {
  const InfoObjAddr ioa = DecodeInfoObjAddr();
  // Any 16-bit value other than FBPTestWord yields false rather than a fault.
  return {ioa, DecodeUint16() == FBPTestWord};
}

std::pair<InfoObjAddr, QualifierOfResetProcessCmd> ASDU::GetResetProcessCmd() {
  const InfoObjAddr ioa = DecodeInfoObjAddr();
  return {ioa, Peek()};
}

std::pair<InfoObjAddr, std::uint16_t> ASDU::GetDelayAcquireCommand() {
  const InfoObjAddr ioa = DecodeInfoObjAddr();
  return {ioa, DecodeCP16Time2a()};
}

ASDU::TestCommandCP56 ASDU::GetTestCommandCP56Time2a() {
  TestCommandCP56 r;
  r.Ioa = DecodeInfoObjAddr();
  // Wire order is address, test word, then the 7-byte time.
  r.Valid = DecodeUint16() == FBPTestWord;
  r.Time = DecodeCP56Time2a();
  return r;
}

// ---- parameters (no type check) ----

ParameterNormalInfo ASDU::GetParameterNormal() {
  ParameterNormalInfo p;
  p.Ioa = DecodeInfoObjAddr();
  p.Value = DecodeNormalize();
  // Each parameter reader decodes the address and value, then takes the qualifier with Peek;
  // GetParameterActivation has no value, only the qualifier.
  p.Qpm = ParseQualifierOfParameterMV(Peek());
  return p;
}

ParameterScaledInfo ASDU::GetParameterScaled() {
  ParameterScaledInfo p;
  p.Ioa = DecodeInfoObjAddr();
  p.Value = DecodeScaled();
  p.Qpm = ParseQualifierOfParameterMV(Peek());
  return p;
}

ParameterFloatInfo ASDU::GetParameterFloat() {
  ParameterFloatInfo p;
  p.Ioa = DecodeInfoObjAddr();
  p.Value = DecodeFloat32();
  p.Qpm = ParseQualifierOfParameterMV(Peek());
  return p;
}

ParameterActivationInfo ASDU::GetParameterActivation() {
  ParameterActivationInfo p;
  p.Ioa = DecodeInfoObjAddr();
  p.Qpa = Peek();
  return p;
}

}  // namespace right::outputs::iec104service::asdu
