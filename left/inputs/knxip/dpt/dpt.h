// KNX datapoint types: conversion between the gateway's text values and the
// application data of group telegrams. A type of at most 6 bits is one byte
// holding the value in its low bits ("short"); every longer type is a first
// byte 0x00 followed by the value bytes, most significant first ("long").
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "left/inputs/knxip/util/util.h"

namespace left::inputs::knxip::dpt {

using util::Error;

inline const Error ErrInvalidLength{"given application data has invalid length"};
inline const Error ErrBadReservedBits{"reserved bits in the input data have been populated"};

struct PackResult {
  std::vector<uint8_t> data;  // empty on error
  Error err;
};

struct UnpackResult {
  std::string text;  // empty on error
  Error err;
};

// The codec of one datapoint type.
class DataPointType {
 public:
  virtual ~DataPointType() = default;
  virtual PackResult Pack(std::string_view text) const = 0;
  virtual UnpackResult Unpack(std::span<const uint8_t> data) = 0;
  // Bytes that Pack returns and Unpack requires.
  virtual size_t Length() const = 0;
};

// A new codec for the type name (names are exact, "9.001", "1.x", "uint8",
// ...); null for an unknown name. Each call gives a fresh instance.
std::unique_ptr<DataPointType> Produce(std::string_view name);
bool SupportedType(std::string_view name);
// Every registered name, sorted.
std::vector<std::string> TypeNames();

#define GW_DPT_CODEC(Name)                                                  \
  class Name final : public DataPointType {                                 \
   public:                                                                  \
    PackResult Pack(std::string_view text) const override;                  \
    UnpackResult Unpack(std::span<const uint8_t> data) override;            \
    size_t Length() const override;                                         \
  }

GW_DPT_CODEC(DPT_Bool);
GW_DPT_CODEC(DPT_2);
GW_DPT_CODEC(DPT_17001);
GW_DPT_CODEC(DPT_18001);
GW_DPT_CODEC(DPT_23);
GW_DPT_CODEC(DPT_4001);
GW_DPT_CODEC(DPT_UInt8);
GW_DPT_CODEC(DPT_3);
GW_DPT_CODEC(DPT_3007);
GW_DPT_CODEC(DPT_Int8);
GW_DPT_CODEC(DPT_UInt16);
GW_DPT_CODEC(DPT_Int16);
GW_DPT_CODEC(DPT_UInt32);
GW_DPT_CODEC(DPT_Int32);
GW_DPT_CODEC(DPT_5001);
GW_DPT_CODEC(DPT_5003);
GW_DPT_CODEC(DPT_9001);
GW_DPT_CODEC(DPT_9002);
GW_DPT_CODEC(DPT_9005);
GW_DPT_CODEC(DPT_9027);
GW_DPT_CODEC(DPT_Float16);
GW_DPT_CODEC(DPT_Float32);
#undef GW_DPT_CODEC

// HVAC modes; Unpack gives the number, String the mode name of the held value.
class DPT_20102 final : public DataPointType {
 public:
  uint8_t value = 0;
  PackResult Pack(std::string_view text) const override;
  UnpackResult Unpack(std::span<const uint8_t> data) override;
  size_t Length() const override { return 2; }
  std::string String() const;
};

class DPT_20105 final : public DataPointType {
 public:
  uint8_t value = 0;
  PackResult Pack(std::string_view text) const override;
  UnpackResult Unpack(std::span<const uint8_t> data) override;
  size_t Length() const override { return 2; }
  std::string String() const;
};

// 14-character texts: ASCII (16.000) and ISO-8859-1 (16.001).
class DPT_16000 final : public DataPointType {
 public:
  std::string text;
  PackResult Pack(std::string_view text) const override;
  UnpackResult Unpack(std::span<const uint8_t> data) override;
  size_t Length() const override { return 15; }
  // Every character at most U+007F and at most 14 bytes.
  bool IsValid() const;
  std::string Unit() const { return ""; }
  std::string String() const { return text; }
};

class DPT_16001 final : public DataPointType {
 public:
  std::string text;
  PackResult Pack(std::string_view text) const override;
  UnpackResult Unpack(std::span<const uint8_t> data) override;
  size_t Length() const override { return 15; }
  // Every character at most U+00FF and at most 14 bytes.
  bool IsValid() const;
  std::string Unit() const { return ""; }
  std::string String() const { return text; }
};

// RGB colour "red:green:blue".
class DPT_232600 final : public DataPointType {
 public:
  uint8_t Red = 0;
  uint8_t Green = 0;
  uint8_t Blue = 0;
  PackResult Pack(std::string_view text) const override;
  UnpackResult Unpack(std::span<const uint8_t> data) override;
  size_t Length() const override { return 4; }
};

// The 2-byte float of DPT 9 (value = 0.01 x mantissa x 2^exponent), in 32-bit
// float arithmetic; the value is clamped to what the format holds. `value` is
// not NaN.
std::array<uint8_t, 2> EncodeFloat16(float value);
float DecodeFloat16(uint8_t high, uint8_t low);

}  // namespace left::inputs::knxip::dpt
