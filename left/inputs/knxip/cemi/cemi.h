// cEMI messages as a KNXnet/IP routing indication or tunnelling request carries
// them: the message code, the L_Data frame with its control fields and
// addresses, the TPDU with a group command and its data, the raw and
// bus-monitor messages; and the text forms of KNX individual and group
// addresses. Parsing never reads past the given bytes ("unexpected EOF").
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "left/inputs/knxip/util/util.h"

namespace left::inputs::knxip::cemi {

using util::Error;
using util::Result;

enum class MessageCode : uint8_t {
  LRawReq = 0x10,
  LDataReq = 0x11,
  LDataInd = 0x29,
  LBusmonInd = 0x2B,
  LRawInd = 0x2D,
  LDataCon = 0x2E,
  LRawCon = 0x2F,
};
// "LData.ind" and the like; "%#x" of any other code.
std::string String(MessageCode code);

// KNX individual address: area (bits 15-12), line (11-8), device (7-0).
struct IndividualAddr {
  uint16_t value = 0;
  std::string String() const;  // "%d.%d.%d"
  bool operator==(const IndividualAddr&) const = default;
};

// KNX group address: main (bits 15-11), middle (10-8), sub group (7-0).
struct GroupAddr {
  uint16_t value = 0;
  std::string String() const;  // "%d/%d/%d"
  bool operator==(const GroupAddr&) const = default;
};

struct IndividualAddrResult {
  IndividualAddr addr;
  Error err;
};
struct GroupAddrResult {
  GroupAddr addr;
  Error err;
};
// "1.1.1", "1.2" (subnetwork.device) or "4660" (raw).
IndividualAddrResult NewIndividualAddrString(std::string_view text);
// "1/2/3", "1/2047" (main/sub) or "2563" (raw).
GroupAddrResult NewGroupAddrString(std::string_view text);

struct ControlField1 {
  uint8_t value = 0;
  bool operator==(const ControlField1&) const = default;
};

struct ControlField2 {
  uint8_t value = 0;
  bool IsGroupAddr() const { return (value & 0x80) != 0; }
  uint8_t Hops() const { return (value >> 4) & 0x07; }
  bool operator==(const ControlField2&) const = default;
};

// The 4-bit application-layer command.
enum class APCI : uint8_t {
  GroupValueRead = 0,
  GroupValueResponse = 1,
  GroupValueWrite = 2,
};
inline bool IsGroupCommand(APCI c) { return static_cast<uint8_t>(c) < 3; }

// Data PDU with application data. Data holds at most 255 bytes on the wire;
// its first byte carries only its low 6 bits.
struct AppData {
  bool Numbered = false;
  uint8_t SeqNumber = 0;  // 4 bits
  APCI Command = APCI::GroupValueRead;
  std::vector<uint8_t> Data;

  void Pack(std::span<uint8_t> buffer) const;
  size_t Size() const;
  bool operator==(const AppData&) const = default;
};

// Control PDU.
struct ControlData {
  bool Numbered = false;
  uint8_t SeqNumber = 0;  // 4 bits
  uint8_t Command = 0;    // 2 bits

  void Pack(std::span<uint8_t> buffer) const;
  size_t Size() const { return 2; }
  bool operator==(const ControlData&) const = default;
};

// The TPDU: one of the two kinds.
using TransportUnit = std::variant<AppData, ControlData>;
size_t Size(const TransportUnit& unit);
void Pack(std::span<uint8_t> buffer, const TransportUnit& unit);
// Parses a TPDU from the front of `data`; bytes beyond it are left to the caller.
Result UnpackTransportUnit(std::span<const uint8_t> data, TransportUnit& unit);

// Additional information: a length byte and at most 255 bytes.
struct Info {
  std::vector<uint8_t> Data;

  void Pack(std::span<uint8_t> buffer) const;
  // What Pack writes: 1 + the length, the length cut at 255.
  size_t Size() const;
  Result Unpack(std::span<const uint8_t> data);
  bool operator==(const Info&) const = default;
};

struct LData {
  cemi::Info Info;
  ControlField1 Control1;
  ControlField2 Control2;
  IndividualAddr Source;
  uint16_t Destination = 0;  // a group address when Control2.IsGroupAddr()
  TransportUnit Data;

  void Pack(std::span<uint8_t> buffer) const;
  size_t Size() const;
  Result Unpack(std::span<const uint8_t> data);
  bool operator==(const LData&) const = default;
};

// Any cEMI message; Pack and Size cover the message without its code byte.
class Message : public util::Packable, public util::Unpackable {
 public:
  virtual cemi::MessageCode MessageCode() const = 0;
};

template <cemi::MessageCode C>
class LDataMessage final : public Message, public LData {
 public:
  cemi::MessageCode MessageCode() const override { return C; }
  void Pack(std::span<uint8_t> buffer) const override { LData::Pack(buffer); }
  size_t Size() const override { return LData::Size(); }
  Result Unpack(std::span<const uint8_t> data) override { return LData::Unpack(data); }
};
using LDataReq = LDataMessage<cemi::MessageCode::LDataReq>;
using LDataCon = LDataMessage<cemi::MessageCode::LDataCon>;
using LDataInd = LDataMessage<cemi::MessageCode::LDataInd>;

// Raw frame bytes: every byte after the code.
template <cemi::MessageCode C>
class RawMessage final : public Message {
 public:
  std::vector<uint8_t> Data;

  cemi::MessageCode MessageCode() const override { return C; }
  void Pack(std::span<uint8_t> buffer) const override { util::RequireRoom(buffer, Data.size()), util::Pack(buffer, Data); }
  size_t Size() const override { return Data.size(); }
  Result Unpack(std::span<const uint8_t> data) override {
    Data.assign(data.begin(), data.end());
    return {data.size(), {}};
  }
};
using LRawReq = RawMessage<cemi::MessageCode::LRawReq>;
using LRawCon = RawMessage<cemi::MessageCode::LRawCon>;
using LRawInd = RawMessage<cemi::MessageCode::LRawInd>;
using LBusmonInd = RawMessage<cemi::MessageCode::LBusmonInd>;

// A message of any other code: the code and every remaining byte.
class UnsupportedMessage final : public Message {
 public:
  cemi::MessageCode Code{};
  std::vector<uint8_t> Data;

  cemi::MessageCode MessageCode() const override { return Code; }
  void Pack(std::span<uint8_t> buffer) const override { util::RequireRoom(buffer, Data.size()), util::Pack(buffer, Data); }
  size_t Size() const override { return Data.size(); }
  Result Unpack(std::span<const uint8_t> data) override {
    Data.assign(data.begin(), data.end());
    return {data.size(), {}};
  }
};

struct UnpackResult {
  std::unique_ptr<Message> message;  // null on error
  size_t n = 0;
  Error err;
};
// Message code and message.
UnpackResult Unpack(std::span<const uint8_t> data);

// Writes the message code, then the message from byte 1; the buffer holds at
// least 1 + message.Size() bytes. Returns the bytes written.
size_t Pack(std::span<uint8_t> buffer, const Message& message);

}  // namespace left::inputs::knxip::cemi
