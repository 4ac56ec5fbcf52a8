// Element appends and decodes of ASDU (little-endian, IEC 60870-5-101).
#include <bit>
#include <cstring>

#include "right/outputs/iec104service/asdu/asdu.h"

namespace right::outputs::iec104service::asdu {

namespace {

// Writes the low n bytes of v, least significant first; for example v = 0x012345 with n = 3 gives
// 45 23 01. Any bits above byte n are dropped silently, so callers that care check the fit before
// calling.
void PutLE(std::uint8_t* out, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads n bytes with the first byte lowest; n up to 4 fills the whole 32-bit result, and smaller n
// leaves the upper bytes zero.
std::uint32_t GetLE(const std::uint8_t* in, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return v;
}

}  // namespace

ASDU& ASDU::AppendBytes(std::span<const std::uint8_t> b) {
  Put(b.data(), b.size());
  return *this;
}

ASDU& ASDU::AppendBytes(std::initializer_list<std::uint8_t> b) {
  Put(b.begin(), b.size());
  return *this;
}

ASDU& ASDU::AppendUint16(std::uint16_t v) {
  std::uint8_t b[2];
  PutLE(b, v, 2);
  Put(b, 2);
  return *this;
}

// The address width comes from the unit's parameters; both checks return before any byte is
// appended, so a failed call leaves the unit unchanged.
std::error_code ASDU::AppendInfoObjAddr(InfoObjAddr addr) {
  const int size = params_->InfoObjAddrSize;
  if (size < 1 || size > 3) return ErrParam;
  // Any bit at or above the chosen width means the address does not fit; for example size 2 and
  // addr 0x10000 gives 0x10000 >> 16 = 1, so ErrInfoObjAddrFit. The shift is at most 24, within
  // the 32-bit value.
  if (addr >> (8 * size) != 0) return ErrInfoObjAddrFit;
  std::uint8_t b[3];
  PutLE(b, addr, size);
  Put(b, static_cast<std::size_t>(size));
  return {};
}

// The signed value goes out as its two's-complement pattern, so -1 is written as FF FF.
ASDU& ASDU::AppendNormalize(Normalize n) { return AppendUint16(static_cast<std::uint16_t>(n.N)); }

ASDU& ASDU::AppendScaled(std::int16_t v) { return AppendUint16(static_cast<std::uint16_t>(v)); }

ASDU& ASDU::AppendFloat32(float f) { return AppendBitsString32(std::bit_cast<std::uint32_t>(f)); }

// Four little-endian bytes of the count, then one flags byte: sequence number in bits 0-4 (higher
// bits of SeqNumber masked off), carry 0x20, adjusted 0x40, invalid 0x80; SeqNumber 3 with only
// invalid set gives 0x83.
ASDU& ASDU::AppendBinaryCounterReading(const BinaryCounterReading& v) {
  std::uint8_t b[5];
  PutLE(b, static_cast<std::uint32_t>(v.CounterReading), 4);
  b[4] = static_cast<std::uint8_t>((v.SeqNumber & 0x1F) | (v.HasCarry ? 0x20 : 0) | (v.IsAdjusted ? 0x40 : 0) |
                                   (v.IsInvalid ? 0x80 : 0));
  Put(b, 5);
  return *this;
}

ASDU& ASDU::AppendBitsString32(std::uint32_t v) {
  std::uint8_t b[4];
  PutLE(b, v, 4);
  Put(b, 4);
  return *this;
}

ASDU& ASDU::AppendStatusAndStatusChangeDetection(StatusAndStatusChangeDetection scd) { return AppendBitsString32(scd); }

ASDU& ASDU::AppendCP56Time2a(SysTime t, const TimeZone* zone) {
  const auto b = CP56Time2a(t, zone);
  Put(b.data(), b.size());
  return *this;
}

ASDU& ASDU::AppendCP24Time2a(SysTime t, const TimeZone* zone) {
  const auto b = CP24Time2a(t, zone);
  Put(b.data(), b.size());
  return *this;
}

ASDU& ASDU::AppendCP16Time2a(std::uint16_t msec) { return AppendUint16(msec); }

std::uint8_t ASDU::DecodeByte() { return *Take(1); }

std::uint16_t ASDU::DecodeUint16() { return static_cast<std::uint16_t>(GetLE(Take(2), 2)); }

InfoObjAddr ASDU::DecodeInfoObjAddr() {
  const int size = params_->InfoObjAddrSize;
  // Thrown rather than returned because the decoders return the decoded value, not an error code.
  if (size < 1 || size > 3) throw DecodeFault(ErrParam);
  return GetLE(Take(static_cast<std::size_t>(size)), size);
}

Normalize ASDU::DecodeNormalize() { return Normalize{static_cast<std::int16_t>(DecodeUint16())}; }

std::int16_t ASDU::DecodeScaled() { return static_cast<std::int16_t>(DecodeUint16()); }

float ASDU::DecodeFloat32() { return std::bit_cast<float>(DecodeBitsString32()); }

BinaryCounterReading ASDU::DecodeBinaryCounterReading() {
  const std::uint8_t* b = Take(5);
  BinaryCounterReading v;
  v.CounterReading = static_cast<std::int32_t>(GetLE(b, 4));
  v.SeqNumber = b[4] & 0x1F;
  v.HasCarry = (b[4] & 0x20) != 0;
  v.IsAdjusted = (b[4] & 0x40) != 0;
  v.IsInvalid = (b[4] & 0x80) != 0;
  return v;
}

std::uint32_t ASDU::DecodeBitsString32() { return GetLE(Take(4), 4); }

StatusAndStatusChangeDetection ASDU::DecodeStatusAndStatusChangeDetection() { return DecodeBitsString32(); }

// The time is parsed from the unread bytes first, and the cursor moves past its 7 bytes only
// afterwards.
SysTime ASDU::DecodeCP56Time2a() {
  const SysTime t = ParseCP56Time2a(Unread(), params_->Zone());
  Take(7);
  return t;
}

SysTime ASDU::DecodeCP24Time2a() {
  const SysTime t = ParseCP24Time2a(Unread(), params_->Zone());
  Take(3);
  return t;
}

std::uint16_t ASDU::DecodeCP16Time2a() { return DecodeUint16(); }

}  // namespace right::outputs::iec104service::asdu
