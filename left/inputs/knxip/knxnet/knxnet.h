// KNXnet/IP frames: the 6-byte header, the service-type dispatch, the routing
// services, the host address block (HPAI), the description blocks (DIBs), the
// status codes and device states; and the search, description, connection,
// connection-state, disconnection and tunnelling frames. Parsing never reads
// past the given bytes ("unexpected EOF").
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "left/inputs/knxip/cemi/cemi.h"
#include "left/inputs/knxip/util/util.h"

namespace left::inputs::knxip::knxnet {

using util::Error;
using util::Result;

enum class ServiceID : uint16_t {
  SearchReq = 0x0201,
  SearchRes = 0x0202,
  DescriptionReq = 0x0203,
  DescriptionRes = 0x0204,
  ConnReq = 0x0205,
  ConnRes = 0x0206,
  ConnStateReq = 0x0207,
  ConnStateRes = 0x0208,
  DiscReq = 0x0209,
  DiscRes = 0x020A,
  TunnelReq = 0x0420,
  TunnelRes = 0x0421,
  RoutingInd = 0x0530,
  RoutingLost = 0x0531,
  RoutingBusy = 0x0532,
};
// "0x0530": four hexadecimal digits after 0x.
std::string String(ServiceID id);

enum class DeviceState : uint8_t {
  Ok = 0x00,
  KNXError = 0x01,
  IPError = 0x02,
  Reserved = 0xFC,
};
// "Ok", "KNX error", "IP error", "Reserved", else "Unknown device status %#x".
std::string String(DeviceState state);

enum class ErrCode : uint8_t {
  NoError = 0x00,
  HostProtocolType = 0x01,
  VersionNotSupported = 0x02,
  SequenceNumber = 0x04,
  ConnectionID = 0x21,
  ConnectionType = 0x22,
  ConnectionOption = 0x23,
  NoMoreConnections = 0x24,
  NoMoreUniqueConnections = 0x25,
  DataConnection = 0x26,
  KNXConnection = 0x27,
  TunnellingLayer = 0x29,
};
// The status code's text, else "Unknown error code %#x".
std::string String(ErrCode code);
// A status code as an error value whose message is its text.
inline Error AsError(ErrCode code) { return Error(String(code)); }

inline const Error ErrHeaderLength{"header length is not 6"};
inline const Error ErrHeaderVersion{"protocol version is not 16"};

// Tunnelling layers of a connection request.
enum class TunnelLayer : uint8_t {
  LinkLayer = 0x02,
  Raw = 0x04,
  BusMonitor = 0x80,
};

// IPv4 address.
struct Address {
  std::array<uint8_t, 4> bytes{};
  std::string String() const;  // "%d.%d.%d.%d"
  bool operator==(const Address&) const = default;
};

enum class Protocol : uint8_t {
  UDP4 = 0x01,
  TCP4 = 0x02,
};

// Host address information block (HPAI), 8 bytes.
struct HostInfo {
  knxnet::Protocol Protocol = knxnet::Protocol::UDP4;
  knxnet::Address Address;
  uint16_t Port = 0;

  bool Equals(const HostInfo& other) const {
    return Protocol == other.Protocol && Address == other.Address && Port == other.Port;
  }
  void Pack(std::span<uint8_t> buffer) const;
  size_t Size() const { return 8; }
  Result Unpack(std::span<const uint8_t> data);
};

// Device information DIB, 54 bytes.
struct DeviceInformationBlock {
  uint8_t Type = 0x01;
  uint8_t Medium = 0;
  uint8_t Status = 0;
  uint16_t Source = 0;
  uint16_t ProjectIdentifier = 0;
  std::array<uint8_t, 6> SerialNumber{};
  knxnet::Address RoutingMulticastAddress;
  std::array<uint8_t, 6> HardwareAddr{};
  std::string FriendlyName;  // UTF-8; 30 ISO-8859-1 bytes on the wire

  // A name that cannot be encoded leaves its 30 bytes at 0.
  void Pack(std::span<uint8_t> buffer) const;
  size_t Size() const { return 54; }
  Result Unpack(std::span<const uint8_t> data);
};

struct ServiceFamily {
  uint8_t Type = 0;
  uint8_t Version = 0;
  bool operator==(const ServiceFamily&) const = default;
};

// Supported service families DIB; packing more than 126 families (a length
// that its one-byte structure length cannot hold) throws std::length_error.
struct SupportedServicesDIB {
  uint8_t Type = 0x02;
  std::vector<ServiceFamily> Families;

  void Pack(std::span<uint8_t> buffer) const;
  size_t Size() const { return 2 + 2 * Families.size(); }
  Result Unpack(std::span<const uint8_t> data);
};

// A block of type 3, 4, 5 or 0xFE: its bytes after the 2-byte block header.
struct UnknownDescriptionBlock {
  uint8_t Type = 0;
  std::vector<uint8_t> Data;
};

// What a description or search response describes. Unknown blocks are
// collected by the description response's walk; they are neither packed nor
// counted in Size.
struct DescriptionBlock {
  DeviceInformationBlock DeviceHardware;
  SupportedServicesDIB SupportedServices;
  std::vector<UnknownDescriptionBlock> UnknownBlocks;

  void Pack(std::span<uint8_t> buffer) const;
  size_t Size() const { return DeviceHardware.Size() + SupportedServices.Size(); }
  // Walks the data block by block to its end.
  Result Unpack(std::span<const uint8_t> data);
};

// Any parsed frame body.
class Service : public util::Unpackable {
 public:
  virtual ServiceID ServiceType() const = 0;
};

// A frame body that can be sent; Size excludes the header.
class ServicePackable : public Service, public util::Packable {};

class SearchReq final : public ServicePackable {
 public:
  HostInfo Control;
  ServiceID ServiceType() const override { return ServiceID::SearchReq; }
  void Pack(std::span<uint8_t> buffer) const override;
  size_t Size() const override { return 8; }
  Result Unpack(std::span<const uint8_t> data) override;
};

class SearchRes final : public ServicePackable {
 public:
  HostInfo Control;
  DescriptionBlock DescriptionB;
  ServiceID ServiceType() const override { return ServiceID::SearchRes; }
  void Pack(std::span<uint8_t> buffer) const override;
  size_t Size() const override { return 8 + DescriptionB.Size(); }
  // HPAI, device information and supported services, in this order.
  Result Unpack(std::span<const uint8_t> data) override;
};

class DescriptionReq final : public ServicePackable {
 public:
  HostInfo Control;
  ServiceID ServiceType() const override { return ServiceID::DescriptionReq; }
  void Pack(std::span<uint8_t> buffer) const override;
  size_t Size() const override { return 8; }
  Result Unpack(std::span<const uint8_t> data) override;
};

class DescriptionRes final : public ServicePackable {
 public:
  DescriptionBlock DescriptionB;
  ServiceID ServiceType() const override { return ServiceID::DescriptionRes; }
  void Pack(std::span<uint8_t> buffer) const override { DescriptionB.Pack(buffer); }
  size_t Size() const override { return DescriptionB.Size(); }
  Result Unpack(std::span<const uint8_t> data) override { return DescriptionB.Unpack(data); }
};

class ConnReq final : public ServicePackable {
 public:
  HostInfo Control;
  HostInfo Tunnel;
  TunnelLayer Layer = TunnelLayer::LinkLayer;
  ServiceID ServiceType() const override { return ServiceID::ConnReq; }
  void Pack(std::span<uint8_t> buffer) const override;
  size_t Size() const override { return 20; }
  Result Unpack(std::span<const uint8_t> data) override;
};

class ConnRes final : public ServicePackable {
 public:
  uint8_t Channel = 0;
  ErrCode Status = ErrCode::NoError;
  HostInfo Control;  // present when Status is 0
  ServiceID ServiceType() const override { return ServiceID::ConnRes; }
  void Pack(std::span<uint8_t> buffer) const override;
  size_t Size() const override { return Status == ErrCode::NoError ? 14 : 2; }
  Result Unpack(std::span<const uint8_t> data) override;
};

class ConnStateReq final : public ServicePackable {
 public:
  uint8_t Channel = 0;
  ErrCode Status = ErrCode::NoError;
  HostInfo Control;
  ServiceID ServiceType() const override { return ServiceID::ConnStateReq; }
  void Pack(std::span<uint8_t> buffer) const override;
  size_t Size() const override { return 10; }
  Result Unpack(std::span<const uint8_t> data) override;
};

class ConnStateRes final : public ServicePackable {
 public:
  uint8_t Channel = 0;
  ErrCode Status = ErrCode::NoError;
  ServiceID ServiceType() const override { return ServiceID::ConnStateRes; }
  void Pack(std::span<uint8_t> buffer) const override;
  size_t Size() const override { return 2; }
  Result Unpack(std::span<const uint8_t> data) override;
};

class DiscReq final : public ServicePackable {
 public:
  uint8_t Channel = 0;
  uint8_t Status = 0;
  HostInfo Control;
  ServiceID ServiceType() const override { return ServiceID::DiscReq; }
  void Pack(std::span<uint8_t> buffer) const override;
  size_t Size() const override { return 10; }
  Result Unpack(std::span<const uint8_t> data) override;
};

class DiscRes final : public ServicePackable {
 public:
  uint8_t Channel = 0;
  uint8_t Status = 0;
  ServiceID ServiceType() const override { return ServiceID::DiscRes; }
  void Pack(std::span<uint8_t> buffer) const override;
  size_t Size() const override { return 2; }
  Result Unpack(std::span<const uint8_t> data) override;
};

// Packing or sizing a tunnelling request or routing indication without a cEMI
// message throws std::invalid_argument.
class TunnelReq final : public ServicePackable {
 public:
  uint8_t Channel = 0;
  uint8_t SeqNumber = 0;
  std::unique_ptr<cemi::Message> Payload;
  ServiceID ServiceType() const override { return ServiceID::TunnelReq; }
  void Pack(std::span<uint8_t> buffer) const override;
  size_t Size() const override;
  Result Unpack(std::span<const uint8_t> data) override;
};

class TunnelRes final : public ServicePackable {
 public:
  uint8_t Channel = 0;
  uint8_t SeqNumber = 0;
  ErrCode Status = ErrCode::NoError;
  ServiceID ServiceType() const override { return ServiceID::TunnelRes; }
  void Pack(std::span<uint8_t> buffer) const override;
  size_t Size() const override { return 4; }
  Result Unpack(std::span<const uint8_t> data) override;
};

class RoutingInd final : public ServicePackable {
 public:
  std::unique_ptr<cemi::Message> Payload;
  ServiceID ServiceType() const override { return ServiceID::RoutingInd; }
  void Pack(std::span<uint8_t> buffer) const override;
  size_t Size() const override;
  Result Unpack(std::span<const uint8_t> data) override;
};

// Parsed only.
class RoutingLost final : public Service {
 public:
  DeviceState Status = DeviceState::Ok;
  uint16_t Count = 0;
  ServiceID ServiceType() const override { return ServiceID::RoutingLost; }
  Result Unpack(std::span<const uint8_t> data) override;
};

// Parsed only.
class RoutingBusy final : public Service {
 public:
  DeviceState Status = DeviceState::Ok;
  std::chrono::milliseconds WaitTime{0};
  uint16_t Control = 0;
  ServiceID ServiceType() const override { return ServiceID::RoutingBusy; }
  Result Unpack(std::span<const uint8_t> data) override;
};

// A frame of any other service type: the code and the body as received.
class UnknownService final : public ServicePackable {
 public:
  ServiceID Code{};
  std::vector<uint8_t> Data;
  ServiceID ServiceType() const override { return Code; }
  void Pack(std::span<uint8_t> buffer) const override;
  size_t Size() const override { return Data.size(); }
  Result Unpack(std::span<const uint8_t> data) override;
};

struct HeaderResult {
  ServiceID service{};
  uint16_t length = 0;  // total length as announced; not compared with the data
  size_t n = 0;
  Error err;
};
HeaderResult UnpackHeader(std::span<const uint8_t> data);

struct UnpackResult {
  std::unique_ptr<Service> body;  // null on error
  size_t n = 0;
  Error err;
};
// Header, dispatch by service type, body (everything after the header).
UnpackResult Unpack(std::span<const uint8_t> data);

// Writes header and body; the buffer holds at least 6 + body.Size() bytes.
// Returns the bytes written.
size_t Pack(std::span<uint8_t> buffer, const ServicePackable& body);
// Header and body in a new buffer.
std::vector<uint8_t> Pack(const ServicePackable& body);

}  // namespace left::inputs::knxip::knxnet
