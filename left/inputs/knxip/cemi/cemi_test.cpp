/*
 * Tests the cEMI codec by parsing known wire bytes, checking each field, then packing back and
 * comparing byte for byte. Tables cover both TPDU kinds, AppData packing including the 255-byte
 * cap, and additional information over 255 bytes. They also cover unknown and raw message codes,
 * truncation at every length, and the text address parsers with their exact error strings.
 */
#include "left/inputs/knxip/cemi/cemi.h"

#include <gtest/gtest.h>

namespace cemi = left::inputs::knxip::cemi;
using Bytes = std::vector<uint8_t>;

namespace {

// The buffer is exactly 1 + Size, so any mismatch between Size and Pack shows up as a wrong count
// or wrong bytes.
Bytes PackMessage(const cemi::Message& m) {
  Bytes out(1 + m.Size());
  EXPECT_EQ(cemi::Pack(out, m), out.size());
  return out;
}

TEST(Cemi, GroupWriteIndicationParsesAndPacksBack) {
  // The bytes are: code 0x29, info length 0, control 0xBC and 0xE0, source 0x1101, destination
  // 0x0A03, TPDU length 1, TPCI 0x00, then 0x81, which is Write with data 0x01.
  const Bytes wire = {0x29, 0x00, 0xBC, 0xE0, 0x11, 0x01, 0x0A, 0x03, 0x01, 0x00, 0x81};
  auto r = cemi::Unpack(wire);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, 11u);
  auto* ind = dynamic_cast<cemi::LDataInd*>(r.message.get());
  ASSERT_NE(ind, nullptr);
  EXPECT_EQ(ind->MessageCode(), cemi::MessageCode::LDataInd);
  EXPECT_EQ(cemi::String(ind->MessageCode()), "LData.ind");
  EXPECT_TRUE(ind->Info.Data.empty());
  EXPECT_EQ(ind->Control1.value, 0xBC);
  EXPECT_TRUE(ind->Control2.IsGroupAddr());
  // 0xE0 has bit 7 set, so the destination is a group address, and (0xE0 >> 4) & 7 = 6 hops.
  EXPECT_EQ(ind->Control2.Hops(), 6);
  EXPECT_EQ(ind->Source.String(), "1.1.1");
  EXPECT_EQ(cemi::GroupAddr{ind->Destination}.String(), "1/2/3");
  auto* app = std::get_if<cemi::AppData>(&ind->Data);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->Command, cemi::APCI::GroupValueWrite);
  EXPECT_TRUE(cemi::IsGroupCommand(app->Command));
  EXPECT_EQ(app->Data, Bytes{0x01});
  EXPECT_EQ(PackMessage(*ind), wire);
}

TEST(Cemi, TransportUnits) {
  struct Case {
    Bytes wire;
    std::string err;
    size_t n;
    cemi::TransportUnit want;
  };
  // Each case lists the wire bytes, the expected error, the bytes consumed and the unit. The case
  // {0x01, 0x00, 0x81, 0xFF} consumes 3 and leaves a trailing byte; the case {0x02, 0x00, 0x80}
  // announces 2 bytes after the TPCI but has only 1.
  const Case cases[] = {
      {{0x01, 0x00, 0x00}, "", 3, cemi::AppData{false, 0, cemi::APCI::GroupValueRead, {0x00}}},
      {{0x01, 0x00, 0x41}, "", 3, cemi::AppData{false, 0, cemi::APCI::GroupValueResponse, {0x01}}},
      {{0x03, 0x00, 0x80, 0x0C, 0x1A}, "", 5, cemi::AppData{false, 0, cemi::APCI::GroupValueWrite, {0x00, 0x0C, 0x1A}}},
      {{0x01, 0x00, 0x81, 0xFF}, "", 3, cemi::AppData{false, 0, cemi::APCI::GroupValueWrite, {0x01}}},
      {{0x01, 0x47, 0xC0}, "", 3, cemi::AppData{true, 1, static_cast<cemi::APCI>(0xF), {0x00}}},
      {{0x02, 0x00, 0x80}, "unexpected EOF", 0, {}},
      {{0x00, 0x00, 0x80}, "unexpected EOF", 0, {}},
      {{0x01, 0x00}, "unexpected EOF", 0, {}},
      {{0x01}, "unexpected EOF", 0, {}},
      {{}, "unexpected EOF", 0, {}},
      {{0x00, 0x81}, "", 2, cemi::ControlData{false, 0, 1}},
      {{0x00, 0xC6}, "", 2, cemi::ControlData{true, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.wire));
    cemi::TransportUnit got;
    auto r = cemi::UnpackTransportUnit(c.wire, got);
    EXPECT_EQ(r.err.message(), c.err);
    if (!c.err.empty()) continue;
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(got, c.want);
    Bytes packed(cemi::Size(got));
    cemi::Pack(packed, got);
    // Only the first n wire bytes are compared, since trailing bytes are not part of the unit.
    EXPECT_EQ(packed, Bytes(c.wire.begin(), c.wire.begin() + static_cast<ptrdiff_t>(c.n)));
  }
}

TEST(Cemi, AppDataPacking) {
  struct Case {
    cemi::AppData app;
    Bytes want;
  };
  // 300 bytes pack as length 0xFF, TPCI 0x00 and a first data byte of 0x11 with the Write bits,
  // giving 0x91. Then 254 more 0x11 bytes follow, for 2 + 255 = 257 in all.
  Bytes long_data(300, 0x11);
  Bytes long_want = {0xFF, 0x00, 0x91};
  long_want.resize(257, 0x11);
  const Case cases[] = {
      {{false, 0, cemi::APCI::GroupValueRead, {}}, {0x01, 0x00, 0x00}},
      {{false, 0, cemi::APCI::GroupValueWrite, {0x01}}, {0x01, 0x00, 0x81}},
      {{false, 0, cemi::APCI::GroupValueWrite, {0xFF}}, {0x01, 0x00, 0xBF}},  // top bits are the command's
      {{false, 0, cemi::APCI::GroupValueResponse, {0x00, 0x0C, 0x33}}, {0x03, 0x00, 0x40, 0x0C, 0x33}},
      {{true, 3, cemi::APCI::GroupValueWrite, {0x01}}, {0x01, 0x4C, 0x81}},
      {{false, 0, cemi::APCI::GroupValueWrite, long_data}, long_want},
  };
  for (const auto& c : cases) {
    Bytes out(c.app.Size());
    // Checks Size against the expected length before Pack writes into the buffer.
    ASSERT_EQ(out.size(), c.want.size());
    c.app.Pack(out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Cemi, AdditionalInformation) {
  // 300 bytes pack as length 255 and the first 255; Size counts what is written,
  // so the fields after it land where a reader looks for them.
  cemi::LDataReq req;
  req.Info.Data.assign(300, 0xAA);
  req.Control1.value = 0xBC;
  req.Control2.value = 0xE0;
  req.Source.value = 0x1101;
  req.Destination = 0x0A03;
  req.Data = cemi::AppData{false, 0, cemi::APCI::GroupValueWrite, {0x01}};
  EXPECT_EQ(req.Info.Size(), 256u);
  // The total is 256 bytes of Info, 6 fixed bytes and a 3-byte TPDU.
  EXPECT_EQ(req.Size(), 256u + 6 + 3);
  Bytes wire = PackMessage(req);
  // Byte 1 is the info length, right after the message code.
  EXPECT_EQ(wire[1], 255);
  auto r = cemi::Unpack(wire);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, wire.size());
  auto* back = dynamic_cast<cemi::LDataReq*>(r.message.get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Info.Data, Bytes(255, 0xAA));
  EXPECT_EQ(back->Destination, 0x0A03);
  EXPECT_EQ(back->Data, req.Data);

  // Announced information longer than the data.
  r = cemi::Unpack(Bytes{0x29, 0x05, 0x01, 0x02});
  // The info claims 5 bytes but only 2 follow, so parsing must fail with no message.
  EXPECT_EQ(r.err.message(), "unexpected EOF");
  EXPECT_EQ(r.message, nullptr);
}

TEST(Cemi, MessageCodesAndTruncation) {
  // 0x2A is not a known code, so the message is an UnsupportedMessage that takes all 3 bytes and
  // packs back identically.
  auto r = cemi::Unpack(Bytes{0x2A, 0x01, 0x02});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(cemi::String(r.message->MessageCode()), "0x2a");
  EXPECT_EQ(PackMessage(*r.message), (Bytes{0x2A, 0x01, 0x02}));

  cemi::LRawInd raw;
  raw.Data = {0x01, 0x02};
  EXPECT_EQ(PackMessage(raw), (Bytes{0x2D, 0x01, 0x02}));
  // A bus-monitor body of one byte is taken whole.
  r = cemi::Unpack(Bytes{0x2B, 0x09});
  ASSERT_FALSE(r.err);
  EXPECT_NE(dynamic_cast<cemi::LBusmonInd*>(r.message.get()), nullptr);
  EXPECT_EQ(cemi::String(cemi::MessageCode::LRawCon), "LRaw.con");

  const Bytes full = {0x2E, 0x00, 0xBC, 0xE0, 0x11, 0x01, 0x0A, 0x03, 0x01, 0x00, 0x81};
  // Every proper prefix of the 11-byte frame, the empty one included, must fail with EOF.
  for (size_t len = 0; len < full.size(); ++len) {
    auto t = cemi::Unpack(std::span(full.data(), len));
    EXPECT_EQ(t.err.message(), "unexpected EOF") << len;
  }
}

TEST(Cemi, IndividualAddressText) {
  struct Case {
    std::string text;
    uint16_t want;
    std::string err;
  };
  // Leading zeros and a '+' sign are accepted ("+01.001.1"), a space is not, and raw 0 and 65536
  // fall outside 1..65535.
  const Case cases[] = {
      {"1.1.1", 0x1101, ""},
      {"15.15.255", 0xFFFF, ""},
      {"16.0.1", 0, "invalid area, line or device address in 16.0.1"},
      {"1.-1.1", 0, "invalid area, line or device address in 1.-1.1"},
      {"0.0.0", 0, "invalid individual address 0.0.0"},
      {"1.2", 0x0102, ""},
      {"256.1", 0, "invalid subnetwork or device address in 256.1"},
      {"0.0", 0, "invalid individual address 0.0"},
      {"4660", 0x1234, ""},
      {"+01.001.1", 0x1101, ""},
      {"0", 0, "invalid raw individual address in 0"},
      {"65536", 0, "invalid raw individual address in 65536"},
      {"1.2.3.4", 0, "string cannot be parsed to an individual address"},
      {"1. 2.3", 0, "parsing \" 2\": invalid syntax"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"99999999999999999999", 0, "parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = cemi::NewIndividualAddrString(c.text);
    EXPECT_EQ(r.err.message(), c.err) << c.text;
    if (c.err.empty()) {
      EXPECT_EQ(r.addr.value, c.want) << c.text;
    }
  }
  // Printing always uses the three-level form: 0x0102, parsed from "1.2", prints as "0.1.2".
  EXPECT_EQ(cemi::IndividualAddr{0x0102}.String(), "0.1.2");
}

TEST(Cemi, GroupAddressText) {
  struct Case {
    std::string text;
    uint16_t want;
    std::string err;
  };
  // The cases mirror the individual table. The parse error for "x" shows the extra "invalid
  // parsing" prefix this parser adds.
  const Case cases[] = {
      {"1/2/3", 0x0A03, ""},
      {"01/02/003", 0x0A03, ""},
      {"31/7/255", 0xFFFF, ""},
      {"32/0/0", 0, "invalid main, middle or sub group address in 32/0/0"},
      {"1/8/0", 0, "invalid main, middle or sub group address in 1/8/0"},
      {"1/2047", 0x0FFF, ""},
      {"1/2048", 0, "invalid main or sub group address in 1/2048"},
      {"0/0", 0, "invalid group address 0/0"},
      {"0/0/0", 0, "invalid group address 0/0/0"},
      {"2563", 0x0A03, ""},
      {"0", 0, "invalid raw group address in 0"},
      {"x/1/1", 0, "invalid parsing parsing \"x\": invalid syntax"},
      {"1/2/3/4", 0, "string cannot be parsed to a group address"},
  };
  for (const auto& c : cases) {
    auto r = cemi::NewGroupAddrString(c.text);
    EXPECT_EQ(r.err.message(), c.err) << c.text;
    if (c.err.empty()) {
      EXPECT_EQ(r.addr.value, c.want) << c.text;
    }
  }
  // 0x0FFF from "1/2047" prints as "1/7/255", because the 11-bit sub group splits into middle 7
  // and sub 255.
  EXPECT_EQ(cemi::GroupAddr{0x0FFF}.String(), "1/7/255");
  EXPECT_EQ(cemi::GroupAddr{0xFFFF}.String(), "31/7/255");
}

}  // namespace
