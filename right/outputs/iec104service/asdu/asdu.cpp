/*
 * Builds and parses an IEC 104 application data unit in one fixed buffer, with the identifier
 * bytes in front of the information area. The area runs from start_ to end_. Put appends objects
 * at end_, and Take and Peek read from pos_, throwing DecodeFault when too few bytes remain.
 * Clone, Reply and SendReplyMirror derive answers from a received or built unit. MarshalBinary
 * writes the identifier into the bytes before start_ and returns the whole unit. UnmarshalBinary
 * fills the identifier and area from raw bytes and checks the length against the type's object
 * size.
 */
#include "right/outputs/iec104service/asdu/asdu.h"

#include <algorithm>
#include <cstring>

namespace right::outputs::iec104service::asdu {

Params ParamsWide{2, 0, 2, 3, UTC()};

std::error_code Params::Valid() const {
  if ((CauseSize < 1 || CauseSize > 2) || (CommonAddrSize < 1 || CommonAddrSize > 2) ||
      (InfoObjAddrSize < 1 || InfoObjAddrSize > 3) || !InfoObjTimeZone) {
    return ErrParam;
  }
  return {};
}

std::error_code Params::ValidCommonAddr(asdu::CommonAddr addr) const {
  if (addr == InvalidCommonAddr) return ErrCommonAddrZero;
  const int bits = 8 * CommonAddrSize;
  // A two-byte address always fits its 16 bits, so only narrower sizes are checked: with one byte,
  // bits is 8 and address 300 gives 300 >> 8 = 1, which is refused; a size of 0 is refused too.
  if (bits < 16 && (bits <= 0 || (addr >> bits) != 0)) return ErrCommonAddrFit;
  return {};
}

namespace {

// Offset of the area for these parameters, kept inside the buffer whatever
// the sizes are (invalid sizes are refused by MarshalBinary/UnmarshalBinary).
std::uint16_t AreaStart(const Params& p) {
  // Clamping keeps start_ inside the buffer.
  return static_cast<std::uint16_t>(std::clamp(p.IdentifierSize(), 0, ASDUSizeMax));
}

}  // namespace

ASDU::ASDU(const asdu::Params& params) : Identifier{}, params_(&params) { start_ = end_ = pos_ = AreaStart(params); }

ASDU::ASDU(const asdu::Params& params, const Identifier& id) : Identifier(id), params_(&params) {
  start_ = end_ = pos_ = AreaStart(params);
}

std::error_code ASDU::SetVariableNumber(int n) {
  // The count must fit the 7 bits of the variable structure qualifier, whose top bit is the
  // sequence flag.
  if (n < 0 || n >= 128) return ErrInfoObjIndexFit;
  Variable.Number = static_cast<std::uint8_t>(n);
  return {};
}

ASDU ASDU::Clone() const {
  ASDU c(*this);
  // The copy is rewound to the first object, and its mirror flag is cleared so it again needs a
  // nonzero common address to marshal.
  c.pos_ = c.start_;
  c.mirror_ = false;
  return c;
}

ASDU ASDU::Reply(asdu::Cause cause, asdu::CommonAddr addr) {
  // The address is set on this unit before cloning, so the original and the reply both carry it.
  CommonAddr = addr;
  ASDU r = Clone();
  r.Coa.Cause = cause;
  return r;
}

std::error_code ASDU::SendReplyMirror(Connect& c, asdu::Cause cause) const {
  ASDU r = Clone();
  r.Coa.Cause = cause;
  // A refusal is a negative confirmation whatever the request carried.
  if (cause >= UnknownTypeID && cause <= UnknownIOA) r.Coa.IsNegative = true;
  r.mirror_ = true;
  return c.Send(r);
}

std::pair<std::span<const std::uint8_t>, std::error_code> ASDU::MarshalBinary() {
  const asdu::Params& p = *params_;
  if (Coa.Cause == Unused0) return {{}, ErrCauseZero};
  if (p.CauseSize == 1) {
    if (OrigAddr != 0) return {{}, ErrOriginAddrFit};
  } else if (p.CauseSize != 2) {
    return {{}, ErrParam};
  }
  // A mirror repeats the identifier as received, common address 0 included.
  if (CommonAddr == InvalidCommonAddr && !mirror_) return {{}, ErrCommonAddrZero};
  if (p.CommonAddrSize == 1) {
    // In one byte, 255 is the broadcast value, so any address of 255 or more other than
    // GlobalCommonAddr is refused.
    if (CommonAddr >= 255 && CommonAddr != GlobalCommonAddr) return {{}, ErrParam};
  } else if (p.CommonAddrSize != 2) {
    return {{}, ErrParam};
  }
  // The area was placed for the parameters the unit was made with.
  if (p.IdentifierSize() != start_) return {{}, ErrParam};
  if (too_long_) return {{}, ErrLengthOutOfRange};

  std::uint8_t* b = bootstrap_.data();
  b[0] = Type;
  b[1] = Variable.Value();
  b[2] = Coa.Value();
  int off = 3;
  if (p.CauseSize == 2) b[off++] = OrigAddr;
  if (p.CommonAddrSize == 1) {
    b[off] = static_cast<std::uint8_t>(CommonAddr == GlobalCommonAddr ? 255 : CommonAddr);
  } else {
    // Little-endian: address 0x1234 is written as 0x34 then 0x12.
    b[off] = static_cast<std::uint8_t>(CommonAddr & 0xFF);
    b[off + 1] = static_cast<std::uint8_t>(CommonAddr >> 8);
  }
  // The span starts at the buffer's first byte, because the identifier has just been written in
  // front of the area.
  return {std::span<const std::uint8_t>(b, end_), {}};
}

std::error_code ASDU::UnmarshalBinary(std::span<const std::uint8_t> raw) {
  const asdu::Params& p = *params_;
  if ((p.CauseSize != 1 && p.CauseSize != 2) || (p.CommonAddrSize != 1 && p.CommonAddrSize != 2)) return ErrParam;
  const int id_size = p.IdentifierSize();
  // A short input is refused before any field of the unit is changed.
  if (raw.size() < static_cast<std::size_t>(id_size)) return ErrEOF;

  Type = static_cast<TypeID>(raw[0]);
  Variable = ParseVariableStruct(raw[1]);
  Coa = ParseCauseOfTransmission(raw[2]);
  std::size_t off = 3;
  OrigAddr = p.CauseSize == 2 ? raw[off++] : 0;
  if (p.CommonAddrSize == 1) {
    CommonAddr = raw[off] == 255 ? GlobalCommonAddr : raw[off];
  } else {
    CommonAddr = static_cast<asdu::CommonAddr>(raw[off] | (raw[off + 1] << 8));
  }

  // The area: at most what the buffer holds behind the identifier.
  start_ = pos_ = static_cast<std::uint16_t>(id_size);
  too_long_ = false;
  mirror_ = false;
  const std::size_t rest = raw.size() - id_size;
  // Bytes beyond the buffer's capacity are dropped here, and the length check below decides
  // whether that is an error.
  const std::size_t copied = std::min(rest, static_cast<std::size_t>(ASDUSizeMax - id_size));
  if (copied > 0) std::memcpy(bootstrap_.data() + id_size, raw.data() + id_size, copied);
  end_ = static_cast<std::uint16_t>(id_size + copied);

  int elem = 0;
  if (auto ec = GetInfoObjSize(Type, elem)) return ec;
  const std::int64_t addr_size = p.InfoObjAddrSize;
  const std::int64_t n = Variable.Number;
  // A sequence has one address followed by n elements, and a list has an address before each
  // element. With address size 3, element size 1 and n = 4, that is 3 + 4 = 7 bytes or 4 × (3 + 1)
  // = 16 bytes.
  const std::int64_t expected = Variable.IsSequence ? addr_size + n * elem : n * (addr_size + elem);
  // A count of zero gives no objects and is refused.
  if (expected == 0) return ErrInfoObjIndexFit;
  if (expected < 0) return ErrParam;
  if (static_cast<std::int64_t>(copied) < expected) {
    // All announced bytes were there but do not fit one data unit.
    return static_cast<std::int64_t>(rest) >= expected ? ErrLengthOutOfRange : ErrEOF;
  }
  // Bytes beyond the announced objects are left outside the area.
  end_ = static_cast<std::uint16_t>(id_size + expected);
  return {};
}

std::span<const std::uint8_t> ASDU::InfoObj() const {
  return std::span<const std::uint8_t>(bootstrap_.data() + start_, end_ - start_);
}

std::span<const std::uint8_t> ASDU::Unread() const {
  return std::span<const std::uint8_t>(bootstrap_.data() + pos_, end_ - pos_);
}

void ASDU::Put(const std::uint8_t* p, std::size_t n) {
  // Once an append overflows, every later Put is dropped, and MarshalBinary then fails with
  // ErrLengthOutOfRange.
  if (too_long_ || n > static_cast<std::size_t>(ASDUSizeMax - end_)) {
    too_long_ = true;
    return;
  }
  if (n > 0) std::memcpy(bootstrap_.data() + end_, p, n);
  end_ = static_cast<std::uint16_t>(end_ + n);
}

const std::uint8_t* ASDU::Take(std::size_t n) {
  if (n > static_cast<std::size_t>(end_ - pos_)) throw DecodeFault(ErrEOF);
  const std::uint8_t* p = bootstrap_.data() + pos_;
  pos_ = static_cast<std::uint16_t>(pos_ + n);
  return p;
}

std::uint8_t ASDU::Peek() const {
  if (pos_ >= end_) throw DecodeFault(ErrEOF);
  return bootstrap_[pos_];
}

void ASDU::TypeMismatch() { throw DecodeFault(ErrTypeIDNotMatch); }

}  // namespace right::outputs::iec104service::asdu
