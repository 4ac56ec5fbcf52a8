// The IEC 60870-5-101/104 application service data unit: system parameters,
// the data unit with its inline buffer, element append/decode operations,
// object readers and the connection interface that builders send through.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "right/outputs/iec104service/asdu/error.h"
#include "right/outputs/iec104service/asdu/identifier.h"
#include "right/outputs/iec104service/asdu/information.h"
#include "right/outputs/iec104service/asdu/time.h"

namespace right::outputs::iec104service::asdu {

// System parameters of a connection.
struct Params {
  int CauseSize = 0;  // 1 or 2 (the second byte is the originator address)
  OriginAddr OrigAddress = 0;
  int CommonAddrSize = 0;                   // 1 or 2
  int InfoObjAddrSize = 0;                  // 1, 2 or 3
  std::optional<TimeZone> InfoObjTimeZone;  // absent counts as UTC for time tags

  // ErrParam unless the sizes are in range and a time zone is set.
  std::error_code Valid() const;
  // ErrCommonAddrZero for 0, ErrCommonAddrFit when it needs more than
  // 8 x CommonAddrSize bits.
  std::error_code ValidCommonAddr(asdu::CommonAddr addr) const;
  int IdentifierSize() const { return CauseSize + CommonAddrSize + 2; }
  // The time zone, or null when absent.
  const TimeZone* Zone() const { return InfoObjTimeZone ? &*InfoObjTimeZone : nullptr; }
};

// The package parameter set: cause 2 bytes, originator 0, common address 2
// bytes, object address 3 bytes, UTC. The IEC104 output sets its zone once
// before any connection exists; afterwards it is only read.
extern Params ParamsWide;

class ASDU;

// The network connection behind an asdu::Connect.
class NetConn {
 public:
  virtual ~NetConn() = default;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
};

// What builders and mirrors need of a connection.
class Connect {
 public:
  virtual ~Connect() = default;
  virtual const asdu::Params& Params() const = 0;
  // Encodes (ASDU::MarshalBinary) and queues the unit; the unit may be
  // dropped by the caller when this returns.
  virtual std::error_code Send(ASDU& unit) = 0;
  // Null when there is no single connection behind it.
  virtual const NetConn* UnderlyingConn() const = 0;
};

// One data unit. The identifier fields (Type, Variable, Coa, OrigAddr,
// CommonAddr) are members of the unit. The encoded unit lives in a fixed
// 249-byte buffer: the identifier in front, the information-object area
// right behind it. Appends never write outside that buffer: one that does
// not fit marks the unit too long and MarshalBinary refuses it.
//
// Element decodes and object readers read at the read position and advance
// it; they raise DecodeFault instead of reading outside the area.
class ASDU : public Identifier {
 public:
  // NewEmptyASDU: zero identifier, empty area. The parameters are referenced,
  // never copied, and must outlive the unit.
  explicit ASDU(const asdu::Params& params);
  // NewASDU.
  ASDU(const asdu::Params& params, const Identifier& id);
  // The parameters must outlive the unit: no temporaries.
  explicit ASDU(const asdu::Params&&) = delete;
  ASDU(const asdu::Params&&, const Identifier&) = delete;

  const asdu::Params& Params() const { return *params_; }
  const Identifier& GetIdentifier() const { return *this; }
  Identifier& GetIdentifier() { return *this; }
  int IdentifierSize() const { return params_->IdentifierSize(); }
  std::error_code Valid() const { return params_->Valid(); }
  std::error_code ValidCommonAddr(asdu::CommonAddr addr) const { return params_->ValidCommonAddr(addr); }
  std::string String() const { return Identifier::String(); }

  // ErrInfoObjIndexFit for n >= 128.
  std::error_code SetVariableNumber(int n);

  // Same parameters and identifier, the whole area, read position at its start.
  ASDU Clone() const;
  // Sets this unit's common address, then returns a copy with that address
  // and `cause`.
  ASDU Reply(asdu::Cause cause, asdu::CommonAddr addr);
  // Sends a copy with the cause replaced and the whole area, also when part
  // of it has been read. The test bit stays as in this unit; a refusal
  // (causes 44 to 47) sets the negative bit, any other cause keeps it as it
  // is. The copy repeats the identifier as received: its encoding accepts
  // common address 0.
  std::error_code SendReplyMirror(Connect& c, asdu::Cause cause) const;

  // Checked encoding: identifier plus area, a view of the unit's buffer that
  // stays valid while the unit lives and is not changed.
  std::pair<std::span<const std::uint8_t>, std::error_code> MarshalBinary();
  // Fills the unit from one received data unit: identifier, then the area cut
  // to the length the identifier announces. On an error the identifier fields
  // read so far stay.
  std::error_code UnmarshalBinary(std::span<const std::uint8_t> raw);

  // The whole information-object area, and the part not yet read.
  std::span<const std::uint8_t> InfoObj() const;
  std::span<const std::uint8_t> Unread() const;
  // True once an append did not fit the buffer.
  bool TooLong() const { return too_long_; }
  // True for a mirror built by SendReplyMirror.
  bool IsMirror() const { return mirror_; }

  // ---- element appends (at the end of the area) ----
  ASDU& AppendBytes(std::span<const std::uint8_t> b);
  ASDU& AppendBytes(std::initializer_list<std::uint8_t> b);
  ASDU& AppendUint16(std::uint16_t v);
  // ErrInfoObjAddrFit when the address does not fit InfoObjAddrSize, ErrParam
  // for a size other than 1-3; nothing is appended then.
  std::error_code AppendInfoObjAddr(InfoObjAddr addr);
  ASDU& AppendNormalize(Normalize n);
  ASDU& AppendScaled(std::int16_t v);
  ASDU& AppendFloat32(float f);
  ASDU& AppendBinaryCounterReading(const BinaryCounterReading& v);
  ASDU& AppendBitsString32(std::uint32_t v);
  ASDU& AppendStatusAndStatusChangeDetection(StatusAndStatusChangeDetection scd);
  ASDU& AppendCP56Time2a(SysTime t, const TimeZone* zone);
  ASDU& AppendCP24Time2a(SysTime t, const TimeZone* zone);
  ASDU& AppendCP16Time2a(std::uint16_t msec);

  // ---- element decodes (at the read position) ----
  std::uint8_t DecodeByte();
  std::uint16_t DecodeUint16();
  InfoObjAddr DecodeInfoObjAddr();
  Normalize DecodeNormalize();
  std::int16_t DecodeScaled();
  float DecodeFloat32();
  BinaryCounterReading DecodeBinaryCounterReading();
  std::uint32_t DecodeBitsString32();
  StatusAndStatusChangeDetection DecodeStatusAndStatusChangeDetection();
  // The parse sees every byte from the read position (the zero time when
  // fewer than 7/3 remain or IV is set); then the position advances by 7/3.
  SysTime DecodeCP56Time2a();
  SysTime DecodeCP24Time2a();
  std::uint16_t DecodeCP16Time2a();

  // ---- monitor direction readers ----
  std::vector<SinglePointInfo> GetSinglePoint();
  std::vector<DoublePointInfo> GetDoublePoint();
  std::vector<StepPositionInfo> GetStepPosition();
  std::vector<BitString32Info> GetBitString32();
  std::vector<MeasuredValueNormalInfo> GetMeasuredValueNormal();
  std::vector<MeasuredValueScaledInfo> GetMeasuredValueScaled();
  std::vector<MeasuredValueFloatInfo> GetMeasuredValueFloat();
  std::vector<BinaryCounterReadingInfo> GetIntegratedTotals();
  std::vector<EventOfProtectionEquipmentInfo> GetEventOfProtectionEquipment();
  PackedStartEventsOfProtectionEquipmentInfo GetPackedStartEventsOfProtectionEquipment();
  PackedOutputCircuitInfoInfo GetPackedOutputCircuitInfo();
  std::vector<PackedSinglePointWithSCDInfo> GetPackedSinglePointWithSCD();
  std::pair<InfoObjAddr, CauseOfInitial> GetEndOfInitialization();

  // ---- control direction readers (one object each) ----
  SingleCommandInfo GetSingleCmd();
  DoubleCommandInfo GetDoubleCmd();
  StepCommandInfo GetStepCmd();
  SetpointCommandNormalInfo GetSetpointNormalCmd();
  SetpointCommandScaledInfo GetSetpointCmdScaled();
  SetpointCommandFloatInfo GetSetpointFloatCmd();
  BitsString32CommandInfo GetBitsString32Cmd();
  std::pair<InfoObjAddr, QualifierOfInterrogation> GetInterrogationCmd();
  std::pair<InfoObjAddr, QualifierCountCall> GetCounterInterrogationCmd();
  InfoObjAddr GetReadCmd();
  std::pair<InfoObjAddr, SysTime> GetClockSynchronizationCmd();
  std::pair<InfoObjAddr, bool> GetTestCommand();
  std::pair<InfoObjAddr, QualifierOfResetProcessCmd> GetResetProcessCmd();
  std::pair<InfoObjAddr, std::uint16_t> GetDelayAcquireCommand();
  struct TestCommandCP56 {
    InfoObjAddr Ioa = 0;
    bool Valid = false;
    SysTime Time = kZeroTime;
  };
  TestCommandCP56 GetTestCommandCP56Time2a();
  ParameterNormalInfo GetParameterNormal();
  ParameterScaledInfo GetParameterScaled();
  ParameterFloatInfo GetParameterFloat();
  ParameterActivationInfo GetParameterActivation();

 private:
  void Put(const std::uint8_t* p, std::size_t n);
  // Bytes at the read position; DecodeFault("EOF") when fewer than n remain.
  const std::uint8_t* Take(std::size_t n);
  std::uint8_t Peek() const;
  [[noreturn]] static void TypeMismatch();
  template <typename Info>
  std::vector<Info> ReadList(void (*element)(ASDU&, Info&));

  const asdu::Params* params_;
  std::uint16_t start_;  // offset of the area in the buffer
  std::uint16_t end_;    // end of the area
  std::uint16_t pos_;    // read position
  bool too_long_ = false;
  bool mirror_ = false;
  std::array<std::uint8_t, ASDUSizeMax> bootstrap_{};
};

inline ASDU NewEmptyASDU(const Params& params) { return ASDU(params); }
inline ASDU NewASDU(const Params& params, const Identifier& id) { return ASDU(params, id); }
ASDU NewEmptyASDU(const Params&&) = delete;
ASDU NewASDU(const Params&&, const Identifier&) = delete;

}  // namespace right::outputs::iec104service::asdu
