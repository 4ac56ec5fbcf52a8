// Value types of the information elements and the information records that
// builders take and readers return.
#pragma once

#include <cstdint>

#include "right/outputs/iec104service/asdu/identifier.h"
#include "right/outputs/iec104service/asdu/time.h"

namespace right::outputs::iec104service::asdu {

// Quality descriptor QDS.
using QualityDescriptor = std::uint8_t;
// These are bit flags that combine with |. The builders mask Qds before writing it, so which bits
// survive depends on the element type.
inline constexpr QualityDescriptor QDSGood = 0x00;
// OV is bit 0, which in a single-point byte holds the value. The single-point builder and reader
// keep only bits 4-7, so OV is lost for that type.
inline constexpr QualityDescriptor QDSOverflow = 0x01;     // OV
inline constexpr QualityDescriptor QDSBlocked = 0x10;      // BL
inline constexpr QualityDescriptor QDSSubstituted = 0x20;  // SB
inline constexpr QualityDescriptor QDSNotTopical = 0x40;   // NT
inline constexpr QualityDescriptor QDSInvalid = 0x80;      // IV

// Quality descriptor of protection events QDP.
using QualityDescriptorProtection = std::uint8_t;
inline constexpr QualityDescriptorProtection QDPGood = 0x00;
// EI is bit 3 of the QDP byte.
inline constexpr QualityDescriptorProtection QDPElapsedTimeInvalid = 0x08;  // EI
inline constexpr QualityDescriptorProtection QDPBlocked = 0x10;
inline constexpr QualityDescriptorProtection QDPSubstituted = 0x20;
inline constexpr QualityDescriptorProtection QDPNotTopical = 0x40;
inline constexpr QualityDescriptorProtection QDPInvalid = 0x80;

// Double-point information DPI, 0-3.
using DoublePoint = std::uint8_t;
// Values 0 and 3 both mean no determined state. The double-point reader keeps the low two bits of
// the DIQ byte, so only these four values come back.
inline constexpr DoublePoint DPIIndeterminateOrIntermediate = 0;
inline constexpr DoublePoint DPIDeterminedOff = 1;
inline constexpr DoublePoint DPIDeterminedOn = 2;
inline constexpr DoublePoint DPIIndeterminate = 3;

// Value with transient state indication VTI.
struct StepPosition {
  // Value() keeps the low 7 bits, so -1 packs to 0x7F and reads back as -1. A value of 64 packs to
  // 0x40 and reads back as -64.
  int Val = 0;  // -64 to 63
  bool HasTransient = false;

  std::uint8_t Value() const { return static_cast<std::uint8_t>((Val & 0x7F) | (HasTransient ? 0x80 : 0)); }
  bool operator==(const StepPosition&) const = default;
};
StepPosition ParseStepPosition(std::uint8_t b);

// Normalised value NVA: n / 32768.
struct Normalize {
  // Float64 divides by 32768, so -32768 maps to -1.0 and 16384 to 0.5. The largest value, 32767,
  // gives about 0.99997.
  std::int16_t N = 0;

  double Float64() const { return N / 32768.0; }
  bool operator==(const Normalize&) const = default;
};

// Binary counter reading BCR.
struct BinaryCounterReading {
  // Filled as a whole by DecodeBinaryCounterReading in the integrated-totals reader.
  std::int32_t CounterReading = 0;
  std::uint8_t SeqNumber = 0;  // 5 bits used
  bool HasCarry = false;
  bool IsAdjusted = false;
  bool IsInvalid = false;

  bool operator==(const BinaryCounterReading&) const = default;
};

// Status and status change detection SCD: 16 status and 16 change bits.
using StatusAndStatusChangeDetection = std::uint32_t;

// Protection events: single event SEP, start events SPE, output circuit OCI.
using SingleEvent = std::uint8_t;
using StartEvent = std::uint8_t;
using OutputCircuitInfo = std::uint8_t;

// Double command state DCS and regulating-step state RCS, 0-3.
using DoubleCommand = std::uint8_t;
using StepCommand = std::uint8_t;

// Qualifier of command QOC.
using QOCQual = std::uint8_t;  // 5 bits: QU
struct QualifierOfCommand {
  QOCQual Qual = 0;
  bool InSelect = false;

  // QU occupies bits 2-6 and S/E bit 7, with bits 0-1 left zero; Qual 1 with InSelect gives 0x84.
  std::uint8_t Value() const { return static_cast<std::uint8_t>(((Qual & 0x1F) << 2) | (InSelect ? 0x80 : 0)); }
  bool operator==(const QualifierOfCommand&) const = default;
};
QualifierOfCommand ParseQualifierOfCommand(std::uint8_t b);

// Qualifier of set-point command QOS.
using QOSQual = unsigned;  // 7 bits: QL
struct QualifierOfSetpointCmd {
  QOSQual Qual = 0;
  bool InSelect = false;

  // A Qual above 127 is cut to its low 7 bits.
  std::uint8_t Value() const { return static_cast<std::uint8_t>((Qual & 0x7F) | (InSelect ? 0x80 : 0)); }
  bool operator==(const QualifierOfSetpointCmd&) const = default;
};
QualifierOfSetpointCmd ParseQualifierOfSetpointCmd(std::uint8_t b);

// Qualifier of interrogation QOI.
using QualifierOfInterrogation = std::uint8_t;
// These equal the Cause codes InterrogatedByStation, InterrogatedByGroup1 and
// InterrogatedByGroup16 (20, 21 and 36).
inline constexpr QualifierOfInterrogation QOIStation = 20;
inline constexpr QualifierOfInterrogation QOIGroup1 = 21;
inline constexpr QualifierOfInterrogation QOIGroup16 = 36;

// Qualifier of counter interrogation QCC.
using QCCRequest = std::uint8_t;  // RQT, bits 0-5
using QCCFreeze = std::uint8_t;   // FRZ, bits 6-7
struct QualifierCountCall {
  QCCRequest Request = 0;
  QCCFreeze Freeze = 0;

  // Freeze is masked in place with 0xC0, so callers pass the already shifted value, such as 0x40,
  // not 1.
  std::uint8_t Value() const { return static_cast<std::uint8_t>((Request & 0x3F) | (Freeze & 0xC0)); }
  bool operator==(const QualifierCountCall&) const = default;
};
QualifierCountCall ParseQualifierCountCall(std::uint8_t b);

// Qualifier of parameter of measured values QPM.
using QPMCategory = std::uint8_t;  // KPA, bits 0-5
struct QualifierOfParameterMV {
  QPMCategory Category = 0;
  bool IsChange = false;       // LPC
  bool IsInOperation = false;  // POP

  // Category 1 with both flags set gives 0xC1.
  std::uint8_t Value() const {
    return static_cast<std::uint8_t>((Category & 0x3F) | (IsChange ? 0x40 : 0) | (IsInOperation ? 0x80 : 0));
  }
  bool operator==(const QualifierOfParameterMV&) const = default;
};
QualifierOfParameterMV ParseQualifierOfParameterMV(std::uint8_t b);

// Qualifier of parameter activation QPA and of reset process command QRP.
using QualifierOfParameterAct = std::uint8_t;
using QualifierOfResetProcessCmd = std::uint8_t;

// Cause of initialisation COI.
using COICause = std::uint8_t;  // 7 bits
struct CauseOfInitial {
  COICause Cause = 0;
  bool IsLocalChange = false;

  // Cause 2 with a local change gives 0x82.
  std::uint8_t Value() const { return static_cast<std::uint8_t>(Cause | (IsLocalChange ? 0x80 : 0)); }
  bool operator==(const CauseOfInitial&) const = default;
};
CauseOfInitial ParseCauseOfInitial(std::uint8_t b);

// The fixed test bit pattern of C_TS_NA_1 (bytes AA 55 on the wire).
inline constexpr std::uint16_t FBPTestWord = 0x55AA;

// ---- monitor direction records ----

struct SinglePointInfo {
  // The records are plain aggregates. Readers fill Ioa from the data unit, or count it up within a
  // sequence, and leave Time at kZeroTime for untimed types.
  InfoObjAddr Ioa = 0;
  // Only bit 0 of the SIQ byte; Qds carries bits 4-7 of the same byte.
  bool Value = false;
  QualityDescriptor Qds = 0;
  SysTime Time = kZeroTime;
  bool operator==(const SinglePointInfo&) const = default;
};

struct DoublePointInfo {
  InfoObjAddr Ioa = 0;
  // The low two bits of the DIQ byte, one of the DPI constants.
  DoublePoint Value = 0;
  QualityDescriptor Qds = 0;
  SysTime Time = kZeroTime;
  bool operator==(const DoublePointInfo&) const = default;
};

struct StepPositionInfo {
  InfoObjAddr Ioa = 0;
  StepPosition Value;
  // The whole byte after the VTI, read without a mask.
  QualityDescriptor Qds = 0;
  SysTime Time = kZeroTime;
  bool operator==(const StepPositionInfo&) const = default;
};

struct BitString32Info {
  InfoObjAddr Ioa = 0;
  std::uint32_t Value = 0;
  QualityDescriptor Qds = 0;
  SysTime Time = kZeroTime;
  bool operator==(const BitString32Info&) const = default;
};

struct MeasuredValueNormalInfo {
  InfoObjAddr Ioa = 0;
  Normalize Value;
  QualityDescriptor Qds = 0;
  SysTime Time = kZeroTime;
  bool operator==(const MeasuredValueNormalInfo&) const = default;
};

struct MeasuredValueScaledInfo {
  InfoObjAddr Ioa = 0;
  // The raw scaled value; no factor is applied.
  std::int16_t Value = 0;
  QualityDescriptor Qds = 0;
  SysTime Time = kZeroTime;
  bool operator==(const MeasuredValueScaledInfo&) const = default;
};

struct MeasuredValueFloatInfo {
  InfoObjAddr Ioa = 0;
  // For this record, Qds is both written and read with mask 0xF1, so OV survives a round trip.
  float Value = 0;
  QualityDescriptor Qds = 0;
  SysTime Time = kZeroTime;
  bool operator==(const MeasuredValueFloatInfo&) const = default;
};

struct BinaryCounterReadingInfo {
  InfoObjAddr Ioa = 0;
  BinaryCounterReading Value;
  SysTime Time = kZeroTime;
  bool operator==(const BinaryCounterReadingInfo&) const = default;
};

struct EventOfProtectionEquipmentInfo {
  InfoObjAddr Ioa = 0;
  SingleEvent Event = 0;
  QualityDescriptorProtection Qdp = 0;
  // Elapsed milliseconds, decoded from the CP16Time2a field.
  std::uint16_t Msec = 0;
  SysTime Time = kZeroTime;
  bool operator==(const EventOfProtectionEquipmentInfo&) const = default;
};

struct PackedStartEventsOfProtectionEquipmentInfo {
  InfoObjAddr Ioa = 0;
  StartEvent Event = 0;
  QualityDescriptorProtection Qdp = 0;
  std::uint16_t Msec = 0;
  SysTime Time = kZeroTime;
  bool operator==(const PackedStartEventsOfProtectionEquipmentInfo&) const = default;
};

struct PackedOutputCircuitInfoInfo {
  InfoObjAddr Ioa = 0;
  OutputCircuitInfo Oci = 0;
  QualityDescriptorProtection Qdp = 0;
  std::uint16_t Msec = 0;
  SysTime Time = kZeroTime;
  bool operator==(const PackedOutputCircuitInfoInfo&) const = default;
};

struct PackedSinglePointWithSCDInfo {
  InfoObjAddr Ioa = 0;
  // The 16 status bits and 16 change bits held as one word.
  StatusAndStatusChangeDetection Scd = 0;
  QualityDescriptor Qds = 0;
  bool operator==(const PackedSinglePointWithSCDInfo&) const = default;
};

// ---- control direction records ----

struct SingleCommandInfo {
  InfoObjAddr Ioa = 0;
  bool Value = false;  // SCS, on = true
  QualifierOfCommand Qoc;
  SysTime Time = kZeroTime;
  bool operator==(const SingleCommandInfo&) const = default;
};

struct DoubleCommandInfo {
  InfoObjAddr Ioa = 0;
  DoubleCommand Value = 0;
  QualifierOfCommand Qoc;
  SysTime Time = kZeroTime;
  bool operator==(const DoubleCommandInfo&) const = default;
};

struct StepCommandInfo {
  InfoObjAddr Ioa = 0;
  StepCommand Value = 0;
  QualifierOfCommand Qoc;
  SysTime Time = kZeroTime;
  bool operator==(const StepCommandInfo&) const = default;
};

struct SetpointCommandNormalInfo {
  InfoObjAddr Ioa = 0;
  Normalize Value;
  QualifierOfSetpointCmd Qos;
  SysTime Time = kZeroTime;
  bool operator==(const SetpointCommandNormalInfo&) const = default;
};

struct SetpointCommandScaledInfo {
  InfoObjAddr Ioa = 0;
  std::int16_t Value = 0;
  QualifierOfSetpointCmd Qos;
  SysTime Time = kZeroTime;
  bool operator==(const SetpointCommandScaledInfo&) const = default;
};

struct SetpointCommandFloatInfo {
  InfoObjAddr Ioa = 0;
  float Value = 0;
  QualifierOfSetpointCmd Qos;
  SysTime Time = kZeroTime;
  bool operator==(const SetpointCommandFloatInfo&) const = default;
};

struct BitsString32CommandInfo {
  InfoObjAddr Ioa = 0;
  std::uint32_t Value = 0;
  SysTime Time = kZeroTime;
  bool operator==(const BitsString32CommandInfo&) const = default;
};

struct ParameterNormalInfo {
  InfoObjAddr Ioa = 0;
  Normalize Value;
  QualifierOfParameterMV Qpm;
  bool operator==(const ParameterNormalInfo&) const = default;
};

struct ParameterScaledInfo {
  InfoObjAddr Ioa = 0;
  std::int16_t Value = 0;
  QualifierOfParameterMV Qpm;
  bool operator==(const ParameterScaledInfo&) const = default;
};

struct ParameterFloatInfo {
  InfoObjAddr Ioa = 0;
  float Value = 0;
  QualifierOfParameterMV Qpm;
  bool operator==(const ParameterFloatInfo&) const = default;
};

struct ParameterActivationInfo {
  InfoObjAddr Ioa = 0;
  // The raw QPA byte, without any field split.
  QualifierOfParameterAct Qpa = 0;
  bool operator==(const ParameterActivationInfo&) const = default;
};

}  // namespace right::outputs::iec104service::asdu
