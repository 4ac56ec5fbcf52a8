/*
 * Sends monitor-direction data units built from record lists, and reads records back out of a
 * received data unit. Each public sender first checks that the cause fits its type. A shared
 * template then checks the count and length against the connection parameters, writes the
 * identifier, addresses, elements and time tags into an ASDU, and sends it through the Connect.
 * Readers go the other way: ReadList walks Variable.Number elements and hands each to a per-type
 * lambda that decodes the element and the time tag chosen by the unit's type. Decoding consumes
 * the unit in order, so fields must be read in wire order.
 */
#include "right/outputs/iec104service/asdu/mproc.h"

namespace right::outputs::iec104service::asdu {

namespace {

// Station interrogation (20) and groups 1-16 (21-36) form one contiguous range.
bool Interrogated(Cause c) { return c >= InterrogatedByStation && c <= InterrogatedByGroup16; }

// Record count, type and parameters against the length of one data unit.
std::error_code CheckValid(const Connect& c, TypeID type, bool is_sequence, std::size_t n) {
  // An empty list is refused before any size lookup.
  if (n == 0) return ErrNotAnyObjInfo;
  int elem = 0;
  if (auto ec = GetInfoObjSize(type, elem)) return ec;
  const Params& p = c.Params();
  if (auto ec = p.Valid()) return ec;
  const std::size_t addr = static_cast<std::size_t>(p.InfoObjAddrSize);
  const std::size_t id = static_cast<std::size_t>(p.IdentifierSize());
  // A sequence carries one address and then n elements, while otherwise each element has its own
  // address. With a 6-byte identifier, 3-byte addresses and M_ME_NC_1 (5 bytes), 10 records need 6
  // + 3 + 50 = 59 bytes as a sequence and 6 + 10 * 8 = 86 bytes otherwise.
  const std::size_t len = is_sequence ? id + addr + n * elem : id + n * (addr + elem);
  // Checked before anything is built, so a list that is too long fails without any send.
  if (len > static_cast<std::size_t>(ASDUSizeMax)) return ErrLengthOutOfRange;
  return {};
}

template <typename Info, typename Element>
std::error_code Build(Connect& c, TypeID type, bool is_sequence, CauseOfTransmission coa, CommonAddr ca,
                      std::span<const Info> infos, Element element) {
  if (auto ec = CheckValid(c, type, is_sequence, infos.size())) return ec;
  const Params& p = c.Params();
  // The count and the originator both start at 0; SetVariableNumber then sets the count and may
  // itself fail.
  ASDU u(p, Identifier{type, VariableStruct{0, is_sequence}, coa, 0, ca});
  if (auto ec = u.SetVariableNumber(static_cast<int>(infos.size()))) return ec;
  bool first = true;
  for (const Info& info : infos) {
    // In a sequence only the first record's Ioa is written, and a reader numbers the rest first +
    // 1, first + 2 and so on. The caller's later addresses are therefore not sent.
    if (!is_sequence || first) {
      if (auto ec = u.AppendInfoObjAddr(info.Ioa)) return ec;
    }
    first = false;
    element(u, info);
    // The time tag follows the element. Only the four types the public senders use are handled
    // here; any other type stops with ErrTypeIDNotMatch before Send.
    switch (type) {
      case M_SP_NA_1:
      case M_ME_NC_1:
        break;
      case M_SP_TA_1:
      case M_ME_TC_1:
        u.AppendCP24Time2a(info.Time, p.Zone());
        break;
      case M_SP_TB_1:
      case M_ME_TF_1:
        u.AppendCP56Time2a(info.Time, p.Zone());
        break;
      default:
        return ErrTypeIDNotMatch;
    }
  }
  // Sent only after every record has been appended without error.
  return c.Send(u);
}

std::error_code single(Connect& c, TypeID type, bool is_sequence, CauseOfTransmission coa, CommonAddr ca,
                       std::span<const SinglePointInfo> infos) {
  return Build(c, type, is_sequence, coa, ca, infos, [](ASDU& u, const SinglePointInfo& i) {
    // SIQ puts the value in bit 0 and the quality in bits 4-7. The mask removes OV (bit 0 of a
    // QDS) so it cannot overwrite the value; true with QDSInvalid gives 0x81.
    u.AppendBytes({static_cast<std::uint8_t>((i.Value ? 0x01 : 0x00) | (i.Qds & 0xF0))});
  });
}

std::error_code measuredValueFloat(Connect& c, TypeID type, bool is_sequence, CauseOfTransmission coa, CommonAddr ca,
                                   std::span<const MeasuredValueFloatInfo> infos) {
  return Build(c, type, is_sequence, coa, ca, infos, [](ASDU& u, const MeasuredValueFloatInfo& i) {
    // A four-byte float followed by the QDS with mask 0xF1, which keeps OV and bits 4-7.
    u.AppendFloat32(i.Value).AppendBytes({static_cast<std::uint8_t>(i.Qds & 0xF1)});
  });
}

}  // namespace

std::error_code Single(Connect& c, bool is_sequence, CauseOfTransmission coa, CommonAddr ca,
                       std::span<const SinglePointInfo> infos) {
  // The accepted causes are background, spontaneous, request, the two return-info causes and any
  // interrogation; any other cause gives ErrCmdCause before anything is checked or sent.
  const Cause k = coa.Cause;
  if (!(k == Background || k == Spontaneous || k == Request || k == ReturnInfoRemote || k == ReturnInfoLocal ||
        Interrogated(k))) {
    return ErrCmdCause;
  }
  return single(c, M_SP_NA_1, is_sequence, coa, ca, infos);
}

std::error_code SingleCP56Time2a(Connect& c, CauseOfTransmission coa, CommonAddr ca,
                                 std::span<const SinglePointInfo> infos) {
  const Cause k = coa.Cause;
  if (!(k == Spontaneous || k == Request || k == ReturnInfoRemote || k == ReturnInfoLocal)) return ErrCmdCause;
  // Always sent as non-sequence, and periodic, background and interrogated causes are refused for
  // this time-tagged type.
  return single(c, M_SP_TB_1, false, coa, ca, infos);
}

std::error_code MeasuredValueFloat(Connect& c, bool is_sequence, CauseOfTransmission coa, CommonAddr ca,
                                   std::span<const MeasuredValueFloatInfo> infos) {
  const Cause k = coa.Cause;
  // Unlike Single, this accepts periodic and rejects the return-info causes.
  if (!(k == Periodic || k == Background || k == Spontaneous || k == Request || Interrogated(k))) return ErrCmdCause;
  return measuredValueFloat(c, M_ME_NC_1, is_sequence, coa, ca, infos);
}

std::error_code MeasuredValueFloatCP56Time2a(Connect& c, CauseOfTransmission coa, CommonAddr ca,
                                             std::span<const MeasuredValueFloatInfo> infos) {
  const Cause k = coa.Cause;
  if (!(k == Periodic || k == Spontaneous || k == Request)) return ErrCmdCause;
  return measuredValueFloat(c, M_ME_TF_1, false, coa, ca, infos);
}

// ---- readers of the monitor direction ----

template <typename Info>
std::vector<Info> ASDU::ReadList(void (*element)(ASDU&, Info&)) {
  std::vector<Info> out;
  // Reserves room for the element count, which is at most 127.
  out.reserve(Variable.Number);
  InfoObjAddr addr = 0;
  for (int i = 0; i < Variable.Number; ++i) {
    if (!Variable.IsSequence || i == 0) {
      addr = DecodeInfoObjAddr();
    } else {
      // In a sequence the address is decoded once and then counted up, so a first address of 100
      // gives 100, 101, 102.
      ++addr;
    }
    Info info;
    info.Ioa = addr;
    // The lambda decodes the element and its time tag into info, and the record is then copied
    // into the list.
    element(*this, info);
    out.push_back(info);
  }
  return out;
}

std::vector<SinglePointInfo> ASDU::GetSinglePoint() {
  return ReadList<SinglePointInfo>([](ASDU& u, SinglePointInfo& i) {
    const std::uint8_t siq = u.DecodeByte();
    i.Value = (siq & 0x01) != 0;
    i.Qds = siq & 0xF0;
    switch (u.Type) {
      case M_SP_NA_1:
        break;
      case M_SP_TA_1:
        i.Time = u.DecodeCP24Time2a();
        break;
      case M_SP_TB_1:
        i.Time = u.DecodeCP56Time2a();
        break;
      default:
        // For a type outside the three handled here, TypeMismatch is called after the SIQ byte has
        // already been decoded.
        TypeMismatch();
    }
  });
}

std::vector<DoublePointInfo> ASDU::GetDoublePoint() {
  return ReadList<DoublePointInfo>([](ASDU& u, DoublePointInfo& i) {
    const std::uint8_t diq = u.DecodeByte();
    i.Value = diq & 0x03;
    i.Qds = diq & 0xF0;
    switch (u.Type) {
      case M_DP_NA_1:
        break;
      case M_DP_TA_1:
        i.Time = u.DecodeCP24Time2a();
        break;
      case M_DP_TB_1:
        i.Time = u.DecodeCP56Time2a();
        break;
      default:
        TypeMismatch();
    }
  });
}

std::vector<StepPositionInfo> ASDU::GetStepPosition() {
  return ReadList<StepPositionInfo>([](ASDU& u, StepPositionInfo& i) {
    i.Value = ParseStepPosition(u.DecodeByte());
    i.Qds = u.DecodeByte();
    switch (u.Type) {
      case M_ST_NA_1:
        break;
      case M_ST_TA_1:
        i.Time = u.DecodeCP24Time2a();
        break;
      case M_ST_TB_1:
        i.Time = u.DecodeCP56Time2a();
        break;
      default:
        TypeMismatch();
    }
  });
}

std::vector<BitString32Info> ASDU::GetBitString32() {
  return ReadList<BitString32Info>([](ASDU& u, BitString32Info& i) {
    i.Value = u.DecodeBitsString32();
    i.Qds = u.DecodeByte();
    switch (u.Type) {
      case M_BO_NA_1:
        break;
      case M_BO_TA_1:
        i.Time = u.DecodeCP24Time2a();
        break;
      case M_BO_TB_1:
        i.Time = u.DecodeCP56Time2a();
        break;
      default:
        TypeMismatch();
    }
  });
}

std::vector<MeasuredValueNormalInfo> ASDU::GetMeasuredValueNormal() {
  return ReadList<MeasuredValueNormalInfo>([](ASDU& u, MeasuredValueNormalInfo& i) {
    i.Value = u.DecodeNormalize();
    switch (u.Type) {
      case M_ME_NA_1:
        i.Qds = u.DecodeByte();
        break;
      case M_ME_TA_1:
        i.Qds = u.DecodeByte();
        i.Time = u.DecodeCP24Time2a();
        break;
      case M_ME_TD_1:
        i.Qds = u.DecodeByte();
        i.Time = u.DecodeCP56Time2a();
        break;
      // Qds stays 0 for this type, and only the normalised value is read.
      case M_ME_ND_1:  // no quality descriptor
        break;
      default:
        TypeMismatch();
    }
  });
}

std::vector<MeasuredValueScaledInfo> ASDU::GetMeasuredValueScaled() {
  return ReadList<MeasuredValueScaledInfo>([](ASDU& u, MeasuredValueScaledInfo& i) {
    i.Value = u.DecodeScaled();
    i.Qds = u.DecodeByte();
    switch (u.Type) {
      case M_ME_NB_1:
        break;
      case M_ME_TB_1:
        i.Time = u.DecodeCP24Time2a();
        break;
      case M_ME_TE_1:
        i.Time = u.DecodeCP56Time2a();
        break;
      default:
        TypeMismatch();
    }
  });
}

std::vector<MeasuredValueFloatInfo> ASDU::GetMeasuredValueFloat() {
  return ReadList<MeasuredValueFloatInfo>([](ASDU& u, MeasuredValueFloatInfo& i) {
    i.Value = u.DecodeFloat32();
    // Masked with 0xF1 as in measuredValueFloat, so a read-back matches what was built.
    i.Qds = u.DecodeByte() & 0xF1;
    switch (u.Type) {
      case M_ME_NC_1:
        break;
      case M_ME_TC_1:
        i.Time = u.DecodeCP24Time2a();
        break;
      case M_ME_TF_1:
        i.Time = u.DecodeCP56Time2a();
        break;
      default:
        TypeMismatch();
    }
  });
}

std::vector<BinaryCounterReadingInfo> ASDU::GetIntegratedTotals() {
  return ReadList<BinaryCounterReadingInfo>([](ASDU& u, BinaryCounterReadingInfo& i) {
    i.Value = u.DecodeBinaryCounterReading();
    switch (u.Type) {
      case M_IT_NA_1:
        break;
      case M_IT_TA_1:
        i.Time = u.DecodeCP24Time2a();
        break;
      case M_IT_TB_1:
        i.Time = u.DecodeCP56Time2a();
        break;
      default:
        TypeMismatch();
    }
  });
}

std::vector<EventOfProtectionEquipmentInfo> ASDU::GetEventOfProtectionEquipment() {
  return ReadList<EventOfProtectionEquipmentInfo>([](ASDU& u, EventOfProtectionEquipmentInfo& i) {
    const std::uint8_t sep = u.DecodeByte();
    // Event and Qdp are both taken from the same single SEP byte.
    i.Event = sep & 0x03;
    i.Qdp = sep & 0xF1;
    i.Msec = u.DecodeCP16Time2a();
    // There is no untimed case here; only M_EP_TA_1 and M_EP_TD_1 are accepted.
    switch (u.Type) {
      case M_EP_TA_1:
        i.Time = u.DecodeCP24Time2a();
        break;
      case M_EP_TD_1:
        i.Time = u.DecodeCP56Time2a();
        break;
      default:
        TypeMismatch();
    }
  });
}

PackedStartEventsOfProtectionEquipmentInfo ASDU::GetPackedStartEventsOfProtectionEquipment() {
  PackedStartEventsOfProtectionEquipmentInfo i;
  // Reads exactly one non-sequence element. Any other VSQ returns a default record with Ioa 0 and
  // nothing decoded.
  if (Variable.IsSequence || Variable.Number != 1) return i;
  i.Ioa = DecodeInfoObjAddr();
  i.Event = DecodeByte();
  // Bits of the QDP byte outside 0xF1 are dropped.
  i.Qdp = DecodeByte() & 0xF1;
  i.Msec = DecodeCP16Time2a();
  switch (Type) {
    case M_EP_TB_1:
      i.Time = DecodeCP24Time2a();
      break;
    case M_EP_TE_1:
      i.Time = DecodeCP56Time2a();
      break;
    default:
      TypeMismatch();
  }
  return i;
}

PackedOutputCircuitInfoInfo ASDU::GetPackedOutputCircuitInfo() {
  PackedOutputCircuitInfoInfo i;
  // Same single-element rule as the start-events reader; otherwise a default record is returned.
  if (Variable.IsSequence || Variable.Number != 1) return i;
  i.Ioa = DecodeInfoObjAddr();
  i.Oci = DecodeByte();
  i.Qdp = DecodeByte() & 0xF1;
  i.Msec = DecodeCP16Time2a();
  switch (Type) {
    case M_EP_TC_1:
      i.Time = DecodeCP24Time2a();
      break;
    case M_EP_TF_1:
      i.Time = DecodeCP56Time2a();
      break;
    default:
      TypeMismatch();
  }
  return i;
}

std::vector<PackedSinglePointWithSCDInfo> ASDU::GetPackedSinglePointWithSCD() {
  // No type check is made here: each element is decoded as an SCD word followed by a QDS byte,
  // whatever the unit's type.
  return ReadList<PackedSinglePointWithSCDInfo>([](ASDU& u, PackedSinglePointWithSCDInfo& i) {
    i.Scd = u.DecodeStatusAndStatusChangeDetection();
    i.Qds = u.DecodeByte();
  });
}

std::pair<InfoObjAddr, CauseOfInitial> ASDU::GetEndOfInitialization() {
  const InfoObjAddr ioa = DecodeInfoObjAddr();
  // Reads the address, then takes the COI byte with Peek rather than a Decode call.
  return {ioa, ParseCauseOfInitial(Peek())};
}

}  // namespace right::outputs::iec104service::asdu
