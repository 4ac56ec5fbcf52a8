/*
 * Encodes and decodes KNXnet/IP frames, each a 6-byte header (header length 6, version 0x10,
 * 16-bit service id, 16-bit total length) followed by a service body. Unpack reads the header,
 * builds a body object from the service id, and lets that body read the rest. Unpack returns
 * either a body and the bytes consumed, or an error with no body. Pack writes the header from the
 * body's Size() and ServiceType() and then lets the body write itself. Bodies are built from
 * nested structures (host info, description blocks, connection headers, cEMI payloads), and each
 * of them packs and unpacks its own bytes through the util helpers.
 */
#include "left/inputs/knxip/knxnet/knxnet.h"

#include <cstdio>
#include <stdexcept>

namespace left::inputs::knxip::knxnet {

namespace {

// With the "#" flag, snprintf adds a 0x prefix to any non-zero value, so 0x2a prints as "0x2a",
// while zero prints as a plain "0".
std::string AltHex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%#x", v);
  return buf;
}

// Turns a vector into a const byte span, so util::Pack takes its span overload instead of the
// vector itself.
std::span<const uint8_t> Bytes(const std::vector<uint8_t>& v) { return v; }

}  // namespace

// Always prints four zero-padded hex digits, so 0x201 becomes "0x0201". Unknown ids print the same
// way.
std::string String(ServiceID id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(id));
  return buf;
}

// A byte outside the four named states falls past the switch and is printed with its raw value, so
// 7 gives "Unknown device status 0x7".
std::string String(DeviceState state) {
  switch (state) {
    case DeviceState::Ok:
      return "Ok";
    case DeviceState::KNXError:
      return "KNX error";
    case DeviceState::IPError:
      return "IP error";
    case DeviceState::Reserved:
      return "Reserved";
  }
  return "Unknown device status " + AltHex(static_cast<uint8_t>(state));
}

std::string String(ErrCode code) {
  switch (code) {
    case ErrCode::NoError:
      return "No error";
    case ErrCode::HostProtocolType:
      return "Host protocol is not supported";
    case ErrCode::VersionNotSupported:
      return "KNXnet/IP version is not supported";
    case ErrCode::SequenceNumber:
      return "Sequence number is out-of-order";
    case ErrCode::ConnectionID:
      return "No active data connection";
    case ErrCode::ConnectionType:
      return "Unsupported connection type";
    case ErrCode::ConnectionOption:
      return "Unsupported connection option";
    case ErrCode::NoMoreConnections:
      return "No more connections available";
    case ErrCode::NoMoreUniqueConnections:
      return "No more unique connections available";
    case ErrCode::DataConnection:
      return "Data connection error";
    case ErrCode::KNXConnection:
      return "KNX connection error";
    case ErrCode::TunnellingLayer:
      return "Unsupported tunnelling layer";
  }
  return "Unknown error code " + AltHex(static_cast<uint8_t>(code));
}

// Dotted decimal of the four stored bytes, in order, with no check on their meaning.
std::string Address::String() const {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return buf;
}

// HPAI

void HostInfo::Pack(std::span<uint8_t> buffer) const {
  // The structure is a fixed 8 bytes: the length byte 8, the protocol, four address bytes and the
  // port at offset 6.
  util::RequireRoom(buffer, 8);
  buffer[0] = 8;
  buffer[1] = static_cast<uint8_t>(Protocol);
  util::Pack(buffer.subspan(2), std::span<const uint8_t>(Address.bytes));
  util::Pack(buffer.subspan(6), Port);
}

// Every field is read before the length is judged, so Protocol, Address and Port are overwritten
// even when the length byte is wrong. The error then still reports the bytes consumed.
Result HostInfo::Unpack(std::span<const uint8_t> data) {
  uint8_t length = 0;
  uint8_t protocol = 0;
  Result r = util::UnpackSome(data, length, protocol, Address.bytes, Port);
  if (r.err) return r;
  Protocol = static_cast<knxnet::Protocol>(protocol);
  if (length != 8) return {r.n, Error("host info structure length is invalid")};
  return r;
}

// Description blocks

void DeviceInformationBlock::Pack(std::span<uint8_t> buffer) const {
  // The block is always 54 bytes. The length byte, the fixed fields and the raw byte arrays take
  // 24 of them, and a 30-byte name field closes it.
  util::RequireRoom(buffer, 54);
  size_t n = util::Pack(buffer, uint8_t{54});
  n += util::Pack(buffer.subspan(n), Type);
  n += util::Pack(buffer.subspan(n), Medium);
  n += util::Pack(buffer.subspan(n), Status);
  n += util::Pack(buffer.subspan(n), Source);
  n += util::Pack(buffer.subspan(n), ProjectIdentifier);
  n += util::Pack(buffer.subspan(n), std::span<const uint8_t>(SerialNumber));
  n += util::Pack(buffer.subspan(n), std::span<const uint8_t>(RoutingMulticastAddress.bytes));
  n += util::Pack(buffer.subspan(n), std::span<const uint8_t>(HardwareAddr));
  // A name that PackString cannot fit into 30 bytes does not fail the pack. The whole field is
  // zeroed, so the block keeps its 54-byte layout.
  auto name = buffer.subspan(n, 30);
  if (util::PackString(name, 30, FriendlyName).err) {
    for (auto& b : name) b = 0;
  }
}

// The length byte is checked only after the fields and the 30-byte name have been read. A block of
// the right shape with a wrong length byte therefore still reports all the bytes it consumed.
Result DeviceInformationBlock::Unpack(std::span<const uint8_t> data) {
  uint8_t length = 0;
  Result r = util::UnpackSome(data, length, Type, Medium, Status, Source, ProjectIdentifier, SerialNumber,
                              RoutingMulticastAddress.bytes, HardwareAddr);
  if (r.err) return r;
  Result name = util::UnpackString(data.subspan(r.n), 30, FriendlyName);
  r.n += name.n;
  if (name.err) return {r.n, name.err};
  if (length != 54) return {r.n, Error("device info structure length is invalid")};
  return r;
}

void SupportedServicesDIB::Pack(std::span<uint8_t> buffer) const {
  // The structure length is one byte: at most 126 families fit.
  if (Families.size() > 126) throw std::length_error("pack: more than 126 service families");
  util::RequireRoom(buffer, Size());
  // Size() must agree with 2 + 2 × Families.size(), because Unpack rejects any length byte that
  // differs from this.
  buffer[0] = static_cast<uint8_t>(Size());
  buffer[1] = Type;
  size_t n = 2;
  for (const auto& f : Families) {
    buffer[n++] = f.Type;
    buffer[n++] = f.Version;
  }
}

Result SupportedServicesDIB::Unpack(std::span<const uint8_t> data) {
  uint8_t length = 0;
  Result r = util::UnpackSome(data, length, Type);
  if (r.err) return r;
  Families.clear();
  // Pairs are read until the offset reaches the length byte. With an odd length the loop
  // overshoots: for length 5, pairs end at 4 and then 6, giving two families, and 2 + 4 = 6 ≠ 5
  // fails the check below.
  while (r.n < length) {
    ServiceFamily f;
    Result e = util::UnpackSome(data.subspan(r.n), f.Type, f.Version);
    if (e.err) return {r.n + e.n, Error("unable to unpack service family")};
    r.n += e.n;
    Families.push_back(f);
  }
  // The cast matches the one-byte length field, and Pack refuses more than 126 families so that
  // the sum stays in range.
  if (length != static_cast<uint8_t>(2 + 2 * Families.size())) {
    return {r.n, Error("invalid length for Supported Services structure")};
  }
  return r;
}

void DescriptionBlock::Pack(std::span<uint8_t> buffer) const {
  util::RequireRoom(buffer, Size());
  size_t n = util::Pack(buffer, DeviceHardware);
  util::Pack(buffer.subspan(n), SupportedServices);
}

// Walks a run of self-sized blocks until the data ends. Types 1 and 2 fill the two known blocks.
// Types 3, 4, 5 and 0xFE are kept raw in UnknownBlocks without their 2-byte header. Any other type
// is skipped by its length.
Result DescriptionBlock::Unpack(std::span<const uint8_t> data) {
  UnknownBlocks.clear();
  size_t offset = 0;
  while (offset < data.size()) {
    uint8_t length = 0;
    uint8_t type = 0;
    Result h = util::UnpackSome(data.subspan(offset), length, type);
    if (h.err) return {offset + h.n, h.err};
    // A block shorter than its own 2-byte header cannot advance the walk.
    if (length < 2) return {offset, Error("description block length " + std::to_string(length) + " is invalid")};
    // Each sub-unpack is given only its own block, so it cannot read into the next block. A length
    // running past the data fails here, before any field is read.
    if (data.size() - offset < length) return {offset, util::ErrUnexpectedEOF};
    auto block = data.subspan(offset, length);
    Result b;
    switch (type) {
      case 0x01:
        b = DeviceHardware.Unpack(block);
        break;
      case 0x02:
        b = SupportedServices.Unpack(block);
        break;
      case 0x03:
      case 0x04:
      case 0x05:
      case 0xFE:
        UnknownBlocks.push_back({type, std::vector<uint8_t>(block.begin() + 2, block.end())});
        break;
      default:
        break;
    }
    // b stays default-constructed for kept or skipped types, so only the two decoded types can
    // stop the walk here.
    if (b.err) return {offset + b.n, b.err};
    offset += length;
  }
  return {offset, {}};
}

// Frames

void SearchReq::Pack(std::span<uint8_t> buffer) const { util::Pack(buffer, Control); }
Result SearchReq::Unpack(std::span<const uint8_t> data) { return util::Unpack(data, Control); }

void SearchRes::Pack(std::span<uint8_t> buffer) const {
  util::RequireRoom(buffer, Size());
  size_t n = util::Pack(buffer, Control);
  util::Pack(buffer.subspan(n), DescriptionB);
}
// Reads the hardware block and then the services block in fixed order, straight after Control,
// instead of walking typed blocks. UnknownBlocks is cleared so that it never keeps blocks from an
// earlier unpack.
Result SearchRes::Unpack(std::span<const uint8_t> data) {
  DescriptionB.UnknownBlocks.clear();
  return util::UnpackSome(data, Control, DescriptionB.DeviceHardware, DescriptionB.SupportedServices);
}

void DescriptionReq::Pack(std::span<uint8_t> buffer) const { util::Pack(buffer, Control); }
Result DescriptionReq::Unpack(std::span<const uint8_t> data) { return util::Unpack(data, Control); }

// After Control and the tunnel host info comes a 4-byte connection request block: length 4, type
// 4, the tunnel layer and a zero reserved byte.
void ConnReq::Pack(std::span<uint8_t> buffer) const {
  util::RequireRoom(buffer, Size());
  size_t n = util::Pack(buffer, Control);
  n += util::Pack(buffer.subspan(n), Tunnel);
  buffer[n++] = 0x04;
  buffer[n++] = 0x04;
  buffer[n++] = static_cast<uint8_t>(Layer);
  buffer[n++] = 0x00;
}
// Length and type are checked one step at a time, so an error reports how far the read got. The
// layer is stored even when the reserved byte is missing.
Result ConnReq::Unpack(std::span<const uint8_t> data) {
  uint8_t length = 0;
  uint8_t type = 0;
  uint8_t layer = 0;
  uint8_t reserved = 0;
  Result r = util::UnpackSome(data, Control, Tunnel, length);
  if (r.err) return r;
  if (length != 4) return {r.n, Error("invalid connection request info structure length")};
  Result t = util::Unpack(data.subspan(r.n), type);
  r.n += t.n;
  if (t.err) return {r.n, t.err};
  if (type != 4) return {r.n, Error("invalid connection type")};
  Result rest = util::UnpackSome(data.subspan(r.n), layer, reserved);
  Layer = static_cast<TunnelLayer>(layer);
  return {r.n + rest.n, rest.err};
}

// A response with an error status is only the channel and status bytes. Unpack mirrors this by
// stopping after the status whenever it is not NoError.
void ConnRes::Pack(std::span<uint8_t> buffer) const {
  util::RequireRoom(buffer, Size());
  buffer[0] = Channel;
  buffer[1] = static_cast<uint8_t>(Status);
  if (Status != ErrCode::NoError) return;
  util::Pack(buffer.subspan(2), Control);
  // Writes the connection response block at offset 10: length 4, type 4 and two zero bytes.
  const uint8_t crd[] = {0x04, 0x04, 0x00, 0x00};
  util::Pack(buffer.subspan(10), std::span<const uint8_t>(crd));
}
Result ConnRes::Unpack(std::span<const uint8_t> data) {
  uint8_t status = 0;
  Result r = util::UnpackSome(data, Channel, status);
  Status = static_cast<ErrCode>(status);
  // The status is stored before the early return, so a failed connection still reports its code.
  // Control is left as it was.
  if (r.err || Status != ErrCode::NoError) return r;
  Result c = util::Unpack(data.subspan(r.n), Control);
  return {r.n + c.n, c.err};
}

void ConnStateReq::Pack(std::span<uint8_t> buffer) const {
  util::RequireRoom(buffer, Size());
  buffer[0] = Channel;
  buffer[1] = static_cast<uint8_t>(Status);
  util::Pack(buffer.subspan(2), Control);
}
Result ConnStateReq::Unpack(std::span<const uint8_t> data) {
  uint8_t status = 0;
  Result r = util::UnpackSome(data, Channel, status, Control);
  Status = static_cast<ErrCode>(status);
  return r;
}

void ConnStateRes::Pack(std::span<uint8_t> buffer) const {
  util::RequireRoom(buffer, Size());
  buffer[0] = Channel;
  buffer[1] = static_cast<uint8_t>(Status);
}
Result ConnStateRes::Unpack(std::span<const uint8_t> data) {
  uint8_t status = 0;
  Result r = util::UnpackSome(data, Channel, status);
  Status = static_cast<ErrCode>(status);
  return r;
}

void DiscReq::Pack(std::span<uint8_t> buffer) const {
  util::RequireRoom(buffer, Size());
  buffer[0] = Channel;
  buffer[1] = Status;
  util::Pack(buffer.subspan(2), Control);
}
Result DiscReq::Unpack(std::span<const uint8_t> data) { return util::UnpackSome(data, Channel, Status, Control); }

void DiscRes::Pack(std::span<uint8_t> buffer) const {
  util::RequireRoom(buffer, Size());
  buffer[0] = Channel;
  buffer[1] = Status;
}
Result DiscRes::Unpack(std::span<const uint8_t> data) { return util::UnpackSome(data, Channel, Status); }

namespace {

const cemi::Message& Require(const std::unique_ptr<cemi::Message>& payload) {
  if (!payload) throw std::invalid_argument("frame without a cEMI message");
  return *payload;
}

// Connection header of tunnelling frames: 0x04, channel, sequence, last byte.
Result UnpackConnectionHeader(std::span<const uint8_t> data, uint8_t& channel, uint8_t& seq, uint8_t& last) {
  uint8_t length = 0;
  Result r = util::UnpackSome(data, length, channel, seq, last);
  if (r.err) return r;
  if (length != 4) return {r.n, Error("header length is not 4")};
  return r;
}

}  // namespace

// Size goes through Require, so a null payload throws here. Pack calls Size inside RequireRoom, so
// the throw happens before any byte is written or the payload is dereferenced.
size_t TunnelReq::Size() const { return 5 + Require(Payload).Size(); }
void TunnelReq::Pack(std::span<uint8_t> buffer) const {
  util::RequireRoom(buffer, Size());
  buffer[0] = 0x04;
  buffer[1] = Channel;
  buffer[2] = SeqNumber;
  buffer[3] = 0x00;
  cemi::Pack(buffer.subspan(4), *Payload);
}
// The connection header's last byte is read and then dropped, so a request with a non-zero byte
// there still unpacks.
Result TunnelReq::Unpack(std::span<const uint8_t> data) {
  uint8_t reserved = 0;
  Result r = UnpackConnectionHeader(data, Channel, SeqNumber, reserved);
  if (r.err) return r;
  auto m = cemi::Unpack(data.subspan(r.n));
  if (m.err) return {r.n, m.err};
  Payload = std::move(m.message);
  return {r.n + m.n, {}};
}

void TunnelRes::Pack(std::span<uint8_t> buffer) const {
  util::RequireRoom(buffer, Size());
  buffer[0] = 0x04;
  buffer[1] = Channel;
  buffer[2] = SeqNumber;
  buffer[3] = static_cast<uint8_t>(Status);
}
Result TunnelRes::Unpack(std::span<const uint8_t> data) {
  uint8_t status = 0;
  // The same 4-byte header as a request, where the last byte holds the status.
  Result r = UnpackConnectionHeader(data, Channel, SeqNumber, status);
  Status = static_cast<ErrCode>(status);
  return r;
}

size_t RoutingInd::Size() const { return 1 + Require(Payload).Size(); }
// The cEMI message fills the whole body. There is no connection header, unlike the tunnelling
// frames.
void RoutingInd::Pack(std::span<uint8_t> buffer) const { cemi::Pack(buffer, Require(Payload)); }
Result RoutingInd::Unpack(std::span<const uint8_t> data) {
  auto m = cemi::Unpack(data);
  // A failed cEMI unpack reports zero bytes consumed, whatever the message parser itself got
  // through.
  if (m.err) return {0, m.err};
  Payload = std::move(m.message);
  return {m.n, {}};
}

Result RoutingLost::Unpack(std::span<const uint8_t> data) {
  uint8_t length = 0;
  uint8_t status = 0;
  // The length byte is read but not compared, and the lost-message count follows the status.
  Result r = util::UnpackSome(data, length, status, Count);
  Status = static_cast<DeviceState>(status);
  return r;
}

Result RoutingBusy::Unpack(std::span<const uint8_t> data) {
  uint8_t length = 0;
  uint8_t status = 0;
  uint16_t wait = 0;
  Result r = util::UnpackSome(data, length, status, wait, Control);
  Status = static_cast<DeviceState>(status);
  // The wait time is taken as a millisecond count from its 16-bit field.
  WaitTime = std::chrono::milliseconds(wait);
  return r;
}

void UnknownService::Pack(std::span<uint8_t> buffer) const {
  util::RequireRoom(buffer, Size());
  util::Pack(buffer, Bytes(Data));
}
// Takes every remaining byte as the body, so it consumes the whole input and never fails.
Result UnknownService::Unpack(std::span<const uint8_t> data) {
  Data.assign(data.begin(), data.end());
  return {data.size(), {}};
}

// Header and dispatch

HeaderResult UnpackHeader(std::span<const uint8_t> data) {
  uint8_t header_length = 0;
  uint8_t version = 0;
  uint16_t service = 0;
  HeaderResult h;
  // The service id and the consumed count are set even when reading fails, and the checks run in
  // order: truncation first, then a header length other than 6, then a version other than 0x10.
  Result r = util::UnpackSome(data, header_length, version, service, h.length);
  h.service = static_cast<ServiceID>(service);
  h.n = r.n;
  if (r.err) {
    h.err = r.err;
  } else if (header_length != 6) {
    h.err = ErrHeaderLength;
  } else if (version != 0x10) {
    h.err = ErrHeaderVersion;
  }
  return h;
}

namespace {

// An id outside the list does not fail. It becomes an UnknownService that remembers the code, so
// Unpack accepts any service id whose header is valid.
std::unique_ptr<Service> NewService(ServiceID id) {
  switch (id) {
    case ServiceID::SearchReq:
      return std::make_unique<SearchReq>();
    case ServiceID::SearchRes:
      return std::make_unique<SearchRes>();
    case ServiceID::DescriptionReq:
      return std::make_unique<DescriptionReq>();
    case ServiceID::DescriptionRes:
      return std::make_unique<DescriptionRes>();
    case ServiceID::ConnReq:
      return std::make_unique<ConnReq>();
    case ServiceID::ConnRes:
      return std::make_unique<ConnRes>();
    case ServiceID::ConnStateReq:
      return std::make_unique<ConnStateReq>();
    case ServiceID::ConnStateRes:
      return std::make_unique<ConnStateRes>();
    case ServiceID::DiscReq:
      return std::make_unique<DiscReq>();
    case ServiceID::DiscRes:
      return std::make_unique<DiscRes>();
    case ServiceID::TunnelReq:
      return std::make_unique<TunnelReq>();
    case ServiceID::TunnelRes:
      return std::make_unique<TunnelRes>();
    case ServiceID::RoutingInd:
      return std::make_unique<RoutingInd>();
    case ServiceID::RoutingLost:
      return std::make_unique<RoutingLost>();
    case ServiceID::RoutingBusy:
      return std::make_unique<RoutingBusy>();
  }
  auto unknown = std::make_unique<UnknownService>();
  unknown->Code = id;
  return unknown;
}

}  // namespace

// On any header or body error the result holds no body and zero bytes. On success n counts the
// header plus whatever the body consumed, which can be less than data.size().
UnpackResult Unpack(std::span<const uint8_t> data) {
  HeaderResult h = UnpackHeader(data);
  if (h.err) return {nullptr, 0, h.err};
  auto body = NewService(h.service);
  Result r = body->Unpack(data.subspan(h.n));
  if (r.err) return {nullptr, 0, r.err};
  return {std::move(body), h.n + r.n, {}};
}

size_t Pack(std::span<uint8_t> buffer, const ServicePackable& body) {
  const size_t size = body.Size();
  // The total length must fit the 16-bit header field: a body of 65529 bytes gives a total of
  // 65535 and packs, but 65530 throws.
  if (size > 0xFFFF - 6) throw std::length_error("pack: frame body of " + std::to_string(size) + " bytes");
  util::RequireRoom(buffer, 6 + size);
  buffer[0] = 0x06;
  buffer[1] = 0x10;
  util::Pack(buffer.subspan(2), static_cast<uint16_t>(body.ServiceType()));
  util::Pack(buffer.subspan(4), static_cast<uint16_t>(6 + size));
  body.Pack(buffer.subspan(6));
  return 6 + size;
}

// The vector is sized from Size(), so the Pack call above always finds exactly enough room.
std::vector<uint8_t> Pack(const ServicePackable& body) {
  std::vector<uint8_t> out(6 + body.Size());
  Pack(out, body);
  return out;
}

}  // namespace left::inputs::knxip::knxnet
