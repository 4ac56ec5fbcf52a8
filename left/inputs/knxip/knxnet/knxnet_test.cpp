/*
 * Tests the KNXnet/IP codec end to end: header checks, the text forms of codes, routing bodies,
 * the HPAI, the exact wire bytes and round trip of every packable frame, per-frame validation
 * errors, the description block walk, friendly-name encoding and frames read from fixture files.
 * The helpers build expected bytes by hand. Header makes the 6-byte header from a service code and
 * body size, and Cat joins byte vectors. kHpai and Hpai give the same host address as bytes and as
 * a struct, while DeviceInfo and kFamilies give description blocks. Most checks go through the
 * top-level Unpack and Pack rather than a frame's own methods, so dispatch by service type is
 * covered too.
 */
#include "left/inputs/knxip/knxnet/knxnet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace knxnet = left::inputs::knxip::knxnet;
namespace cemi = left::inputs::knxip::cemi;
using Bytes = std::vector<uint8_t>;

namespace {

// Takes the first vector by value so the caller's copy is untouched, and returns it with b
// appended.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Header length 6, version 0x10, then the service code and the total length, each big-endian. For
// example, Header(0x0531, 4) gives 06 10 05 31 00 0A, because the total is 6 + 4 = 10.
Bytes Header(uint16_t service, size_t body) {
  const size_t total = 6 + body;
  return {0x06, 0x10, static_cast<uint8_t>(service >> 8), static_cast<uint8_t>(service),
          static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
}

// Byte 0 is the structure length 8 that HostInfo::Unpack checks, and byte 1 matches the
// Protocol::UDP4 default; tests copy this and set byte 0 to 7 to provoke the length error.
const Bytes kHpai = {0x08, 0x01, 192, 168, 1, 10, 0x0E, 0x57};  // 192.168.1.10:3671

// Struct twin of kHpai. Protocol keeps its UDP4 default, so Equals against a parse of kHpai holds.
knxnet::HostInfo Hpai() {
  knxnet::HostInfo h;
  h.Address.bytes = {192, 168, 1, 10};
  h.Port = 3671;
  return h;
}

// The fixed part is 24 bytes, so the name starts at offset 24, and resize pads it with zeros to
// the 54-byte block. The length parameter changes only the announced structure length, which lets
// a test feed a wrong length while the bytes stay 54.
Bytes DeviceInfo(uint8_t length = 54) {
  Bytes b = {length, 0x01, 0x02, 0x00, 0x11, 0xFA, 0x00, 0x00, 0, 1, 2, 3, 4, 5, 224, 0, 23, 12, 1, 2, 3, 4, 5, 6};
  const std::string name = "knxd-test";
  b.insert(b.end(), name.begin(), name.end());
  b.resize(54, 0);
  return b;
}

// Structure length 8 holds three two-byte families, the same {2,1}, {4,1}, {5,1} that the frame
// tests set and compare.
const Bytes kFamilies = {0x08, 0x02, 0x02, 0x01, 0x04, 0x01, 0x05, 0x01};

// Five bytes are short of the 6-byte header and give EOF. The second case has both a wrong length
// and a wrong version, and the length message is the one reported.
TEST(KnxnetHeader, HeaderChecks) {
  struct Case {
    Bytes wire;
    std::string err;
  };
  const Case cases[] = {
      {{0x06, 0x10, 0x05, 0x30, 0x00}, "unexpected EOF"},
      {{0x07, 0x20, 0x05, 0x30, 0x00, 0x06}, "header length is not 6"},
      {{0x06, 0x20, 0x05, 0x30, 0x00, 0x06}, "protocol version is not 16"},
      {{0x06, 0x10, 0x05, 0x30, 0x00, 0x06}, ""},
  };
  // Errors must match between UnpackHeader and the full Unpack, and a failed Unpack must return a
  // null body. The valid header's full parse is not asserted because its body is empty.
  for (const auto& c : cases) {
    auto h = knxnet::UnpackHeader(c.wire);
    EXPECT_EQ(h.err.message(), c.err);
    auto r = knxnet::Unpack(c.wire);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err.message(), c.err);
      EXPECT_EQ(r.body, nullptr);
    }
  }
  // The announced length 0x1234 comes back as is, although only six bytes exist, since it is never
  // compared with the data. n counts only the header.
  auto h = knxnet::UnpackHeader(Bytes{0x06, 0x10, 0x05, 0x31, 0x12, 0x34});
  EXPECT_EQ(h.service, knxnet::ServiceID::RoutingLost);
  EXPECT_EQ(h.length, 0x1234);
  EXPECT_EQ(h.n, 6u);
}

// Service codes print as four hex digits even when unknown. Unknown device states and error codes
// fall back to a text with the number in %#x form, so 0x03 prints as "0x3" with no leading zero.
TEST(KnxnetHeader, TextForms) {
  EXPECT_EQ(knxnet::String(knxnet::ServiceID::RoutingInd), "0x0530");
  EXPECT_EQ(knxnet::String(knxnet::ServiceID::SearchReq), "0x0201");
  EXPECT_EQ(knxnet::String(static_cast<knxnet::ServiceID>(0x0999)), "0x0999");
  EXPECT_EQ(knxnet::String(knxnet::DeviceState::Ok), "Ok");
  EXPECT_EQ(knxnet::String(knxnet::DeviceState::KNXError), "KNX error");
  EXPECT_EQ(knxnet::String(knxnet::DeviceState::IPError), "IP error");
  EXPECT_EQ(knxnet::String(static_cast<knxnet::DeviceState>(0xFC)), "Reserved");
  EXPECT_EQ(knxnet::String(static_cast<knxnet::DeviceState>(0x10)), "Unknown device status 0x10");
  EXPECT_EQ(knxnet::String(knxnet::ErrCode::NoError), "No error");
  EXPECT_EQ(knxnet::String(knxnet::ErrCode::TunnellingLayer), "Unsupported tunnelling layer");
  EXPECT_EQ(knxnet::String(knxnet::ErrCode::NoMoreUniqueConnections), "No more unique connections available");
  EXPECT_EQ(knxnet::AsError(static_cast<knxnet::ErrCode>(0x03)).message(), "Unknown error code 0x3");
  EXPECT_EQ(knxnet::AsError(knxnet::ErrCode::SequenceNumber).message(), "Sequence number is out-of-order");
  const knxnet::Address group{{224, 0, 23, 12}};
  EXPECT_EQ(group.String(), "224.0.23.12");
}

TEST(KnxnetRouting, BodiesParse) {
  // The total length disagrees with the datagram: accepted, the body is the rest.
  Bytes busy = {0x06, 0x10, 0x05, 0x32, 0x00, 0x40, 0x06, 0x00, 0x00, 0x64, 0x00, 0x00};
  // The header announces 0x40 = 64 bytes but the datagram has 12. n is 12, the bytes actually
  // consumed.
  auto r = knxnet::Unpack(busy);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, 12u);
  auto* b = dynamic_cast<knxnet::RoutingBusy*>(r.body.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Status, knxnet::DeviceState::Ok);
  // The two wait-time bytes 0x0064 give 100 ms.
  EXPECT_EQ(b->WaitTime, std::chrono::milliseconds(100));
  EXPECT_EQ(b->Control, 0);

  r = knxnet::Unpack(Cat(Header(0x0531, 4), {0x09, 0x01, 0x00, 0x05}));  // length byte not checked
  ASSERT_FALSE(r.err);
  auto* lost = dynamic_cast<knxnet::RoutingLost*>(r.body.get());
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->Count, 5);
  EXPECT_EQ(lost->Status, knxnet::DeviceState::KNXError);

  // Three body bytes are one short of the four a routing-lost body needs, so parsing stops with
  // EOF.
  r = knxnet::Unpack(Cat(Header(0x0531, 3), {0x04, 0x00, 0x00}));
  EXPECT_EQ(r.err.message(), "unexpected EOF");

  // 0x0999 matches no ServiceID value, so dispatch falls to UnknownService, which keeps the body
  // verbatim and packs it back to identical bytes.
  r = knxnet::Unpack(Cat(Header(0x0999, 3), {1, 2, 3}));
  ASSERT_FALSE(r.err);
  auto* unknown = dynamic_cast<knxnet::UnknownService*>(r.body.get());
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->ServiceType(), static_cast<knxnet::ServiceID>(0x0999));
  EXPECT_EQ(unknown->Data, (Bytes{1, 2, 3}));
  EXPECT_EQ(knxnet::Pack(*unknown), Cat(Header(0x0999, 3), {1, 2, 3}));
}

TEST(KnxnetRouting, IndicationCarriesTheCemiMessage) {
  knxnet::RoutingInd ind;
  auto msg = std::make_unique<cemi::LDataInd>();
  msg->Control1.value = 0xBC;
  msg->Control2.value = 0xE0;
  msg->Source.value = 0x1101;
  msg->Destination = 0x0A03;
  msg->Data = cemi::AppData{false, 0, cemi::APCI::GroupValueWrite, {0x00, 0x0C, 0x33}};
  // The cEMI message's own size is checked first, so a mismatch below points at the KNXnet/IP
  // layer rather than the message.
  ASSERT_EQ(msg->Size(), 12u);
  ind.Payload = std::move(msg);
  // Total length 0x13 = 19: six header bytes plus thirteen body bytes.
  const Bytes want = {0x06, 0x10, 0x05, 0x30, 0x00, 0x13, 0x29, 0x00, 0xBC, 0xE0,
                      0x11, 0x01, 0x0A, 0x03, 0x03, 0x00, 0x80, 0x0C, 0x33};
  EXPECT_EQ(knxnet::Pack(ind), want);
  auto r = knxnet::Unpack(want);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, want.size());
  auto* back = dynamic_cast<knxnet::RoutingInd*>(r.body.get());
  ASSERT_NE(back, nullptr);
  auto* ldata = dynamic_cast<cemi::LDataInd*>(back->Payload.get());
  ASSERT_NE(ldata, nullptr);
  EXPECT_EQ(std::get<cemi::AppData>(ldata->Data).Data, (Bytes{0x00, 0x0C, 0x33}));

  // A message of size 10 makes a total length of 17.
  knxnet::RoutingInd raw;
  auto r10 = std::make_unique<cemi::LRawInd>();
  r10->Data.assign(10, 0x55);
  raw.Payload = std::move(r10);
  Bytes packed = knxnet::Pack(raw);
  // Only the header and the first body byte are compared, since the rest is the ten 0x55 data
  // bytes.
  EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 7), (Bytes{0x06, 0x10, 0x05, 0x30, 0x00, 0x11, 0x2D}));

  Bytes buf(100);
  knxnet::RoutingInd empty;
  // A routing indication without a Payload throws invalid_argument, as the header file states.
  EXPECT_THROW(knxnet::Pack(buf, empty), std::invalid_argument);
  std::span<uint8_t> short_buf(buf.data(), 16);
  // The 16-byte buffer is one short of the 17-byte frame, so Pack throws length_error.
  EXPECT_THROW(knxnet::Pack(short_buf, raw), std::length_error);

  // A routing indication with an empty body has no cEMI message to read and fails with EOF.
  EXPECT_EQ(knxnet::Unpack(Cat(Header(0x0530, 0), {})).err.message(), "unexpected EOF");
}

TEST(KnxnetFrames, HostInfo) {
  knxnet::HostInfo h;
  auto r = h.Unpack(kHpai);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 8u);
  EXPECT_TRUE(h.Equals(Hpai()));
  knxnet::HostInfo other = Hpai();
  other.Port = 3672;
  EXPECT_FALSE(h.Equals(other));
  Bytes bad = kHpai;
  bad[0] = 7;
  // All eight bytes are present, but structure length 7 is refused with its own message.
  EXPECT_EQ(h.Unpack(bad).err.message(), "host info structure length is invalid");
  // Seven bytes are one short of the fixed 8-byte block.
  EXPECT_EQ(h.Unpack(Bytes(kHpai.begin(), kHpai.begin() + 7)).err.message(), "unexpected EOF");
}

// Frames that pack and parse back, with their exact wire bytes.
TEST(KnxnetFrames, PackedBytesAndParseBack) {
  struct Case {
    std::string name;
    // make builds a fresh frame for each case, so no state carries between cases.
    std::function<std::unique_ptr<knxnet::ServicePackable>()> make;
    Bytes wire;
  };
  auto conn_req = [] {
    auto f = std::make_unique<knxnet::ConnReq>();
    f->Control = Hpai();
    f->Tunnel = Hpai();
    return f;
  };
  auto conn_res = [] {
    auto f = std::make_unique<knxnet::ConnRes>();
    f->Channel = 7;
    f->Control = Hpai();
    return f;
  };
  auto conn_res_err = [] {
    auto f = std::make_unique<knxnet::ConnRes>();
    f->Channel = 7;
    f->Status = knxnet::ErrCode::NoMoreConnections;
    return f;
  };
  auto state_req = [] {
    auto f = std::make_unique<knxnet::ConnStateReq>();
    f->Channel = 7;
    f->Control = Hpai();
    return f;
  };
  auto state_res = [] {
    auto f = std::make_unique<knxnet::ConnStateRes>();
    f->Channel = 7;
    f->Status = knxnet::ErrCode::ConnectionID;
    return f;
  };
  auto disc_req = [] {
    auto f = std::make_unique<knxnet::DiscReq>();
    f->Channel = 7;
    f->Control = Hpai();
    return f;
  };
  auto disc_res = [] {
    auto f = std::make_unique<knxnet::DiscRes>();
    f->Channel = 7;
    return f;
  };
  auto tunnel_req = [] {
    auto f = std::make_unique<knxnet::TunnelReq>();
    f->Channel = 7;
    f->SeqNumber = 3;
    auto m = std::make_unique<cemi::LDataReq>();
    m->Control1.value = 0xBC;
    m->Control2.value = 0xE0;
    m->Destination = 0x0A03;
    m->Data = cemi::AppData{false, 0, cemi::APCI::GroupValueWrite, {0x01}};
    f->Payload = std::move(m);
    return f;
  };
  auto tunnel_res = [] {
    auto f = std::make_unique<knxnet::TunnelRes>();
    f->Channel = 7;
    f->SeqNumber = 3;
    return f;
  };
  auto search_req = [] {
    auto f = std::make_unique<knxnet::SearchReq>();
    f->Control = Hpai();
    return f;
  };
  auto describe = [](knxnet::DescriptionBlock& d) {
    d.DeviceHardware.Medium = 0x02;
    d.DeviceHardware.Source = 0x11FA;
    d.DeviceHardware.SerialNumber = {0, 1, 2, 3, 4, 5};
    d.DeviceHardware.RoutingMulticastAddress.bytes = {224, 0, 23, 12};
    d.DeviceHardware.HardwareAddr = {1, 2, 3, 4, 5, 6};
    d.DeviceHardware.FriendlyName = "knxd-test";
    d.SupportedServices.Families = {{2, 1}, {4, 1}, {5, 1}};
  };
  auto search_res = [&] {
    auto f = std::make_unique<knxnet::SearchRes>();
    f->Control = Hpai();
    describe(f->DescriptionB);
    return f;
  };
  auto desc_res = [&] {
    auto f = std::make_unique<knxnet::DescriptionRes>();
    describe(f->DescriptionB);
    return f;
  };
  // The first four bytes are the connection header carrying channel 7 and sequence 3, as
  // tunnel_req sets them; the rest is the cEMI request.
  const Bytes tunnel_body = {0x04, 0x07, 0x03, 0x00, 0x11, 0x00, 0xBC, 0xE0, 0x00, 0x00, 0x0A, 0x03, 0x01, 0x00, 0x81};
  // Body sizes are traced from the parts. The search response is 70 = 8 HPAI + 54 device + 8
  // families, and the description response is 62 = 54 + 8. The connect request is 20 = two HPAIs
  // plus a 4-byte block that carries the layer. A connect response with an error status shrinks to
  // its 2 bytes.
  const Case cases[] = {
      {"search request", search_req, Cat(Header(0x0201, 8), kHpai)},
      {"search response", search_res, Cat(Cat(Header(0x0202, 70), kHpai), Cat(DeviceInfo(), kFamilies))},
      {"description request",
       [] {
         auto f = std::make_unique<knxnet::DescriptionReq>();
         f->Control = Hpai();
         return f;
       },
       Cat(Header(0x0203, 8), kHpai)},
      {"description response", desc_res, Cat(Header(0x0204, 62), Cat(DeviceInfo(), kFamilies))},
      {"connect request", conn_req, Cat(Cat(Header(0x0205, 20), kHpai), Cat(kHpai, {0x04, 0x04, 0x02, 0x00}))},
      {"connect response", conn_res, Cat(Cat(Header(0x0206, 14), {0x07, 0x00}), Cat(kHpai, {0x04, 0x04, 0x00, 0x00}))},
      {"connect response, error", conn_res_err, Cat(Header(0x0206, 2), {0x07, 0x24})},
      {"connection state request", state_req, Cat(Cat(Header(0x0207, 10), {0x07, 0x00}), kHpai)},
      {"connection state response", state_res, Cat(Header(0x0208, 2), {0x07, 0x21})},
      {"disconnect request", disc_req, Cat(Cat(Header(0x0209, 10), {0x07, 0x00}), kHpai)},
      {"disconnect response", disc_res, Cat(Header(0x020A, 2), {0x07, 0x00})},
      {"tunnelling request", tunnel_req, Cat(Header(0x0420, tunnel_body.size()), tunnel_body)},
      {"tunnelling ack", tunnel_res, Cat(Header(0x0421, 4), {0x04, 0x07, 0x03, 0x00})},
  };
  // Each case checks three things: packing matches the wire bytes, parsing the wire bytes yields
  // the same service type, and re-packing the parsed frame reproduces the wire bytes, so no field
  // is lost on the way back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = c.make();
    Bytes packed = knxnet::Pack(*frame);
    EXPECT_EQ(packed, c.wire);
    auto r = knxnet::Unpack(c.wire);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.body->ServiceType(), frame->ServiceType());
    auto* again = dynamic_cast<knxnet::ServicePackable*>(r.body.get());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(knxnet::Pack(*again), c.wire);
    // A shorter datagram is refused, or parses from the bytes it has (a
    // description response's walk ends where the data ends; a connect
    // response's trailing data block is not read).
    for (size_t len = 0; len < c.wire.size(); ++len) {
      // Every prefix of the frame is parsed; any prefix that parses must not claim more bytes than
      // it was given.
      auto t = knxnet::Unpack(std::span(c.wire.data(), len));
      if (!t.err) {
        EXPECT_LE(t.n, len);
      }
    }
  }
}

TEST(KnxnetFrames, FrameChecks) {
  struct Case {
    std::string name;
    Bytes wire;
    std::string err;
  };
  Bytes bad_hpai = kHpai;
  bad_hpai[0] = 7;
  // Each case is well-formed but for one field, so the message shows which check fired: a connect
  // request info length of 5, connection type 3, a tunnelling header length other than 4, or a
  // cEMI message cut short.
  const Case cases[] = {
      {"connect request info length", Cat(Cat(Header(0x0205, 20), kHpai), Cat(kHpai, {0x05, 0x04, 0x02, 0x00})),
       "invalid connection request info structure length"},
      {"connect request type", Cat(Cat(Header(0x0205, 20), kHpai), Cat(kHpai, {0x04, 0x03, 0x02, 0x00})),
       "invalid connection type"},
      {"connect response bad hpai", Cat(Cat(Header(0x0206, 10), {0x07, 0x00}), bad_hpai),
       "host info structure length is invalid"},
      {"tunnelling ack header", Cat(Header(0x0421, 4), {0x05, 0x07, 0x03, 0x00}), "header length is not 4"},
      {"tunnelling request header", Cat(Header(0x0420, 7), {0x03, 0x07, 0x03, 0x00, 0x11, 0x00, 0xBC}),
       "header length is not 4"},
      {"tunnelling request cut cEMI", Cat(Header(0x0420, 7), {0x04, 0x07, 0x03, 0x00, 0x11, 0x00, 0xBC}),
       "unexpected EOF"},
      {"search request bad hpai", Cat(Header(0x0201, 8), bad_hpai), "host info structure length is invalid"},
  };
  for (const auto& c : cases) {
    auto r = knxnet::Unpack(c.wire);
    EXPECT_EQ(r.err.message(), c.err) << c.name;
  }
  // A connect response with an error status has no HPAI to read.
  auto r = knxnet::Unpack(Cat(Header(0x0206, 2), {0x07, 0x29}));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(dynamic_cast<knxnet::ConnRes*>(r.body.get())->Status, knxnet::ErrCode::TunnellingLayer);
}

// Each body is wrapped as a description response. A successful case must still yield the device
// name and the three families, whatever blocks surround them.
TEST(KnxnetDescription, BlockWalk) {
  struct Case {
    std::string name;
    Bytes body;
    std::string err;
    size_t unknown;
  };
  // Type 0xFE is kept in UnknownBlocks, while the type-7 block below is skipped, so the mixed case
  // expects a count of one.
  const Bytes manufacturer = {0x06, 0xFE, 0x00, 0x01, 0x02, 0x03};
  const Bytes other = {0x04, 0x07, 0xAA, 0xBB};
  // Structure length 7 leaves one stray byte after two families, which the walk refuses.
  Bytes odd_families = {0x07, 0x02, 0x02, 0x01, 0x04, 0x01, 0x05};
  Bytes wrong_families = {0x08, 0x02, 0x02, 0x01, 0x04, 0x01, 0x05, 0x01};
  const Case cases[] = {
      {"device and families", Cat(DeviceInfo(), kFamilies), "", 0},
      {"unknown blocks kept, other types skipped", Cat(Cat(manufacturer, DeviceInfo()), Cat(other, kFamilies)), "", 1},
      {"zero-length block", Cat(DeviceInfo(), {0x00, 0x02}), "description block length 0 is invalid", 0},
      {"one-length block", Cat(DeviceInfo(), {0x01, 0xFE}), "description block length 1 is invalid", 0},
      {"block runs past the data", Cat(DeviceInfo(), {0x0A, 0xFE, 0x00}), "unexpected EOF", 0},
      {"lone length byte", Cat(DeviceInfo(), {0x02}), "unexpected EOF", 0},
      {"device block of wrong length", Cat(DeviceInfo(55), {0x00}), "device info structure length is invalid", 0},
      {"short device block", {0x10, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "unexpected EOF", 0},
      {"odd families", Cat(DeviceInfo(), odd_families), "unable to unpack service family", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = knxnet::Unpack(Cat(Header(0x0204, c.body.size()), c.body));
    EXPECT_EQ(r.err.message(), c.err);
    if (!c.err.empty()) continue;
    auto* res = dynamic_cast<knxnet::DescriptionRes*>(r.body.get());
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->DescriptionB.DeviceHardware.FriendlyName, "knxd-test");
    EXPECT_EQ(res->DescriptionB.SupportedServices.Families,
              (std::vector<knxnet::ServiceFamily>{{2, 1}, {4, 1}, {5, 1}}));
    EXPECT_EQ(res->DescriptionB.UnknownBlocks.size(), c.unknown);
  }

  knxnet::SupportedServicesDIB dib;
  Bytes mismatched = {0x06, 0x02, 0x02, 0x01, 0x04, 0x01, 0x05};  // reads two families, leaves the rest
  EXPECT_FALSE(dib.Unpack(mismatched).err);
  EXPECT_EQ(dib.Families.size(), 2u);
  // 127 families need a structure length of 2 + 254 = 256, which one byte cannot hold, so Pack
  // throws even though the buffer is large enough.
  dib.Families.assign(127, {2, 1});
  Bytes big(2 + 2 * 127);
  EXPECT_THROW(dib.Pack(big), std::length_error);
  Bytes length_three = {0x03, 0x02, 0x02, 0x01};  // two bytes read past the announced 3
  EXPECT_EQ(dib.Unpack(length_three).err.message(), "invalid length for Supported Services structure");
}

// The name field is 30 bytes at offset 24. A 35-character name is cut to 29, leaving the last byte
// 0, and parses back as 29 characters.
TEST(KnxnetDescription, FriendlyName) {
  knxnet::DeviceInformationBlock d;
  d.FriendlyName = std::string(35, 'n');
  Bytes out(54);
  d.Pack(out);
  EXPECT_EQ(out[24 + 28], 'n');
  EXPECT_EQ(out[24 + 29], 0);
  knxnet::DeviceInformationBlock back;
  ASSERT_FALSE(back.Unpack(out).err);
  EXPECT_EQ(back.FriendlyName, std::string(29, 'n'));

  d.FriendlyName = "Caf\xC3\xA9";  // é travels as 0xE9
  d.Pack(out);
  // Offset 27 is the fourth name character: the two UTF-8 bytes of é become one byte on the wire
  // and decode back to UTF-8.
  EXPECT_EQ(out[27], 0xE9);
  ASSERT_FALSE(back.Unpack(out).err);
  EXPECT_EQ(back.FriendlyName, "Caf\xC3\xA9");

  d.FriendlyName = "\xE2\x82\xAC uro";  // not ISO-8859-1: the field stays at 0
  // Filling the buffer with 0xEE first shows that the name field is written as zeros rather than
  // left alone, while the rest of the block, such as the length byte 54, is still packed.
  std::fill(out.begin(), out.end(), 0xEE);
  d.Pack(out);
  EXPECT_EQ(Bytes(out.begin() + 24, out.end()), Bytes(30, 0));
  EXPECT_EQ(out[0], 54);
}

// Frames that knxd sent (captured once, kept beside the fuzz corpus): our
// codec parses them and packs them back to knxd's own bytes.
TEST(KnxnetFrames, KnxdCapturesPackBackToTheirBytes) {
  // Fixture files are read from under GW_SOURCE_DIR, so the test needs that source tree present
  // when it runs.
  const std::filesystem::path dir =
      std::filesystem::path(GW_SOURCE_DIR) / "left/inputs/knxip/knxnet/fuzz/corpus/knxnet_unpack";
  const std::vector<std::string> names = {"knxd_description_response",     "knxd_search_response",
                                          "knxd_connectionstate_response", "knxd_tunnelling_ack",
                                          "knxd_tunnelling_request_con",   "knxd_disconnect_response"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::ifstream in(dir / name, std::ios::binary);
    // A missing or unreadable file fails the case here instead of being parsed as empty data.
    ASSERT_TRUE(in) << "missing fixture";
    const Bytes wire((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = knxnet::Unpack(wire);
    ASSERT_FALSE(r.err) << r.err.message();
    // Each file must be consumed entirely. The reference dynamic_cast below throws std::bad_cast
    // if a parsed body cannot be packed, and re-packing must give back the same bytes.
    EXPECT_EQ(r.n, wire.size());
    EXPECT_EQ(knxnet::Pack(dynamic_cast<knxnet::ServicePackable&>(*r.body)), wire);
  }
}

}  // namespace
