/*
 * Tests the codec end to end. The director is checked byte for byte against a hand-written frame,
 * other data segments through the Frame helper, and the length bounds through MarshalPacket.
 * Reading is tested through FrameStream over a scripted chunk source: each case reads its frames
 * and then expects the stream-end error. Every time used is one fixed local moment, so QN and
 * DataTime are known texts.
 */
#include "right/outputs/hj212pusher/packets/packets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <deque>

namespace right::outputs::hj212pusher::packets {
namespace {

// 2024-01-02 03:04:05.678 local time.
TimePoint ExampleTime() {
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // tm_isdst = -1 lets mktime decide whether daylight saving applies, so the result is this
  // wall-clock time in any zone.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(678);
}

// Builds the frame a sender should produce: "##", a four-digit length, the data, the CRC in upper
// or lower case and "\r\n", n + 12 bytes in all.
std::string Frame(const std::string& data, bool lower = false) {
  char head[8], crc[8];
  std::snprintf(head, sizeof head, "##%04zu", data.size());
  std::snprintf(crc, sizeof crc, lower ? "%04x" : "%04X", Crc16Checkout(data));
  return head + data + crc + "\r\n";
}

infos::Hj212DeviceInfo ExampleDevice() {
  infos::Hj212DeviceInfo d;
  d.ST = "22";
  d.CN = 2011;
  d.MN = "MN0001";
  d.Flag = 5;
  d.WithStatus = true;
  return d;
}

infos::Hj212PacketInfo Framing() { return {"##", "\r\n", {}}; }

// Code a01, suffix -Rtd, tag t1, mask N3.2. The cases show this mask rounding 12.3456 to 12.35 and
// refusing "1234" and "abc".
infos::Hj212CPMap OneItem() { return {{"a01", {{"-Rtd", "t1", "N3.2"}}}}; }

// Status defaults to 0xC0, which MarshalCP reports as N.
model::GoRecord Rec(std::string id, std::string val, uint8_t status = 0xC0) { return {id, status, val, 0}; }

TEST(Crc, CheckValues) {
  EXPECT_EQ(Crc16Checkout(std::string_view("abc")), 0xD701);
  EXPECT_EQ(Crc16CheckoutText("abc"), 0xD701);
  EXPECT_EQ(Crc16Checkout(std::string_view("")), 0xFFFF);
  // Text steps by code point, bytes by byte: they differ beyond ASCII.
  EXPECT_NE(Crc16CheckoutText("温度"), Crc16Checkout(std::string_view("温度")));
}

TEST(Director, ExampleFrameByteForByte) {
  HjPacketDirector d(OneItem(), Framing(), ExampleDevice());
  std::string id, frame;
  // The data segment is 107 bytes, 52 of head fields and 55 of CP section, hence "##0107". The
  // value appears rounded to 12.35.
  ASSERT_FALSE(d.PacketRecordsAt({Rec("t1", "12.3456")}, ExampleTime(), id, frame));
  EXPECT_EQ(frame,
            "##0107QN=20240102030405678;ST=22;CN=2011;MN=MN0001;Flag=5;CP=&&DataTime=20240102030405;"
            "a01-Rtd=12.35,a01-Flag=N&&A281\r\n");
  // The id is the device's MN followed by the QN just written.
  EXPECT_EQ(id, "MN000120240102030405678");
  // The builder starts over: the next frame is built from scratch.
  ASSERT_FALSE(d.PacketRecordsAt({Rec("t1", "12.3456")}, ExampleTime(), id, frame));
  EXPECT_EQ(frame.substr(0, 6), "##0107");
}

TEST(Director, DataSegments) {
  struct Case {
    const char* name;
    infos::Hj212DeviceInfo device;
    infos::Hj212CPMap cp;
    model::Records records;
    std::string data;  // the data segment; empty when no frame
  };
  auto off = ExampleDevice();
  off.WithStatus = false;
  infos::Hj212DeviceInfo bare;
  bare.ST = "22";
  bare.MN = "M";
  auto with_pw = ExampleDevice();
  with_pw.PW = "123456";
  infos::Hj212CPMap two = {{"a01", {{"-Rtd", "t1", "N3.2"}, {"-ZsRtd", "t2", "N3.2"}}}};
  const std::string head = "QN=20240102030405678;ST=22;CN=2011;MN=MN0001;Flag=5;";
  // The cases cover head fields left out for empty or zero values, items of one code sharing a
  // group, the flag following the last value, codes sorted by the map, and three ways a batch ends
  // in ErrNoCPData.
  const Case cases[] = {
      {"status off", off, OneItem(), {Rec("t1", "12.3456")}, head + "CP=&&DataTime=20240102030405;a01-Rtd=12.35&&"},
      {"empty PW, CN 0, Flag 0",
       bare,
       OneItem(),
       {Rec("t1", "1")},
       "QN=20240102030405678;ST=22;MN=M;CP=&&DataTime=20240102030405;a01-Rtd=1&&"},
      {"PW written",
       with_pw,
       OneItem(),
       {Rec("t1", "1")},
       "QN=20240102030405678;ST=22;CN=2011;PW=123456;MN=MN0001;Flag=5;CP=&&DataTime=20240102030405;"
       "a01-Rtd=1,a01-Flag=N&&"},
      {"two items, status",
       ExampleDevice(),
       two,
       {Rec("t2", "2"), Rec("t1", "1")},
       head + "CP=&&DataTime=20240102030405;a01-Rtd=1,a01-ZsRtd=2,a01-Flag=N&&"},
      {"two items, no status",
       off,
       two,
       {Rec("t1", "1"), Rec("t2", "2")},
       head + "CP=&&DataTime=20240102030405;a01-Rtd=1,a01-ZsRtd=2&&"},
      {"last record Error gives B",
       ExampleDevice(),
       two,
       {Rec("t1", "1"), Rec("t2", "2", 0x00)},
       head + "CP=&&DataTime=20240102030405;a01-Rtd=1,a01-ZsRtd=2,a01-Flag=B&&"},
      {"two codes",
       ExampleDevice(),
       {{"a01", {{"-Rtd", "t1", "N3.2"}}}, {"a02", {{"-Rtd", "t2", "C4"}}}},
       {Rec("t1", "1"), Rec("t2", "abcdef")},
       head + "CP=&&DataTime=20240102030405;a01-Rtd=1,a01-Flag=N;a02-Rtd=abcd,a02-Flag=N&&"},
      {"code without value adds nothing",
       ExampleDevice(),
       {{"a01", {{"-Rtd", "t1", "N3.2"}}}, {"a02", {{"-Rtd", "t9", "N3.2"}}}},
       {Rec("t1", "1")},
       head + "CP=&&DataTime=20240102030405;a01-Rtd=1,a01-Flag=N&&"},
      {"code without value adds nothing, no status",
       off,
       {{"a01", {{"-Rtd", "t1", "N3.2"}}}, {"a02", {{"-Rtd", "t9", "N3.2"}}}},
       {Rec("t1", "1")},
       head + "CP=&&DataTime=20240102030405;a01-Rtd=1&&"},
      {"a value failing its mask is left out",
       ExampleDevice(),
       two,
       {Rec("t1", "1234"), Rec("t2", "2")},
       head + "CP=&&DataTime=20240102030405;a01-ZsRtd=2,a01-Flag=N&&"},
      {"same tag twice in the batch",
       ExampleDevice(),
       OneItem(),
       {Rec("t1", "1"), Rec("t1", "2")},
       head + "CP=&&DataTime=20240102030405;a01-Rtd=1,a01-Rtd=2,a01-Flag=N&&"},
      {"no configured tag in the batch", ExampleDevice(), OneItem(), {Rec("x", "1")}, ""},
      {"empty batch", ExampleDevice(), OneItem(), {}, ""},
      {"every value failing", ExampleDevice(), OneItem(), {Rec("t1", "abc")}, ""},
  };
  for (const auto& c : cases) {
    HjPacketDirector d(c.cp, Framing(), c.device);
    std::string id, frame;
    Error err = d.PacketRecordsAt(c.records, ExampleTime(), id, frame);
    // An empty data text marks a case that must fail with ErrNoCPData. The other cases compare the
    // whole frame, so length and CRC are checked too.
    if (c.data.empty()) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(*err, ErrNoCPData) << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << *err;
    EXPECT_EQ(frame, Frame(c.data)) << c.name;
  }
}

TEST(Framing, LengthBounds) {
  std::string out;
  // 9900 bytes is the largest length accepted and gives 9912 bytes with "##" and "\r\n"; one byte
  // more fails.
  EXPECT_FALSE(MarshalPacket(Framing(), std::string(9900, 'x'), out));
  EXPECT_EQ(out.size(), 9900u + 12);
  EXPECT_EQ(out.substr(0, 6), "##9900");
  ASSERT_TRUE(MarshalPacket(Framing(), std::string(9901, 'x'), out));
  EXPECT_EQ(*MarshalPacket(Framing(), "", out), ErrLength);
  EXPECT_FALSE(MarshalPacket({"", "", {}}, "a", out));
  // With empty header and tail the frame is "0001", the byte "a" and four CRC digits, 9 bytes. The
  // check fixes the first CRC digit and takes the rest from out itself.
  EXPECT_EQ(out, "0001a" + std::string(1, "0123456789ABCDEF"[Crc16Checkout(std::string_view("a")) >> 12]) +
                     out.substr(6));  // no default header or tail
  EXPECT_EQ(out.size(), 9u);
}

// A stream of chunks; the end of the chunks is the end of the stream.
class Chunks : public IByteStream {
 public:
  explicit Chunks(std::deque<std::string> c) : c_(std::move(c)) {}
  // Each call hands out one whole chunk, so a case controls exactly where reads split. "EOF" after
  // the last chunk is the end error the Reader cases expect by default.
  Error ReadSome(std::string& out) override {
    if (c_.empty()) return std::string("EOF");
    out = std::move(c_.front());
    c_.pop_front();
    return std::nullopt;
  }

 private:
  std::deque<std::string> c_;
};

// A data segment whose CP section is empty, the shortest one UnMarshal accepts.
const std::string kAck = "QN=20240102030405678;ST=91;CN=9014;MN=MN0001;Flag=4;CP=&&&&";

TEST(Reader, Streams) {
  struct Want {
    std::string mn;
    std::string id;
  };
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    std::vector<Want> frames;  // read in order; then the stream ends
    std::string end_error = "EOF";
  };
  const std::string clean = Frame(kAck);
  const std::string id = "20240102030405678";
  std::string wrong_len = clean;
  // Length 0005 makes the scanner cut 17 bytes, which fail to decode and are dropped. The rest of
  // that frame holds no "##", so the clean frame behind it is still found.
  wrong_len.replace(2, 4, "0005");
  std::string bad_crc = clean;
  // The character at size - 3 is the last CRC digit, just before "\r\n". Switching it between '0'
  // and '1' always changes it.
  bad_crc[bad_crc.size() - 3] = bad_crc[bad_crc.size() - 3] == '0' ? '1' : '0';
  // "length not a number" ends the read with the parse error and never reaches the clean frame
  // behind it. In "short tail cut by the stream end" the scanner waits for a byte that never
  // comes, until EOF.
  const Case cases[] = {
      {"clean", {clean}, {{"MN0001", id}}},
      {"lower-case CRC", {Frame(kAck, true)}, {{"MN0001", id}}},
      {"one stray byte", {"x" + clean}, {{"MN0001", id}}},
      {"two stray bytes", {"xy" + clean}, {{"MN0001", id}}},
      {"a stray #", {"#x" + clean}, {{"MN0001", id}}},
      {"wrong length, then a clean frame", {wrong_len + clean}, {{"MN0001", id}}},
      {"bad CRC", {bad_crc}, {}},
      {"negative length, then a clean frame", {"##-001" + clean}, {{"MN0001", id}}},
      {"length not a number", {"##00a1" + clean}, {}, "strconv.Atoi: parsing \"00a1\": invalid syntax"},
      {"14-digit QN", {Frame("QN=20240102030405;CN=9014;MN=MN0001;CP=&&&&")}, {{"MN0001", "00010101000000000"}}},
      {"QN not a date", {Frame("QN=20241302030405678;CN=9014;MN=MN0001;CP=&&&&")}, {{"MN0001", "00010101000000000"}}},
      {"MN with a hyphen", {Frame("QN=20240102030405678;CN=9014;MN=MN-01;CP=&&&&")}, {{"MN-01", id}}},
      {"empty PW", {Frame("QN=20240102030405678;PW=;CN=9014;MN=MN0001;CP=&&&&")}, {{"MN0001", id}}},
      {"two frames back to back",
       {clean + Frame("QN=20240102030405679;CN=9013;MN=B;CP=&&&&")},
       {{"MN0001", id}, {"B", "20240102030405679"}}},
      {"split across reads",
       {clean.substr(0, 1), clean.substr(1, 7), clean.substr(8, 30), clean.substr(38)},
       {{"MN0001", id}}},
      {"no CP section", {Frame("QN=20240102030405678;CN=9014;MN=MN0001;")}, {}},
      {"field without =", {Frame("QN=20240102030405678;junk;CP=&&&&")}, {}},
      {"short tail cut by the stream end", {clean.substr(0, clean.size() - 1)}, {}},
  };
  for (const auto& c : cases) {
    Chunks src(c.chunks);
    // Each case gets a fresh stream and scanner, so no buffered bytes carry over between cases.
    FrameStream s(src);
    for (const auto& w : c.frames) {
      HjPdu pdu;
      Error err = s.Unpack(pdu);
      ASSERT_FALSE(err) << c.name << ": " << *err;
      EXPECT_EQ(pdu.GetMN(), w.mn) << c.name;
      EXPECT_EQ(pdu.GetID(), w.id) << c.name;
    }
    HjPdu pdu;
    Error err = s.Unpack(pdu);
    ASSERT_TRUE(err) << c.name << " read a frame too many: " << pdu.GetMN();
    EXPECT_EQ(*err, c.end_error) << c.name;
  }
}

TEST(Reader, DecodesEveryHeadField) {
  HjPdu pdu;
  ASSERT_FALSE(
      UnMarshal(Frame("QN=20240229235959999;ST=91;CN=9013;PW=pw_1;MN=MN0001;Flag=4;PNUM=3;PNO=2;CP=&&x=1&&"), pdu));
  EXPECT_EQ(pdu.GetID(), "20240229235959999");
  EXPECT_EQ(pdu.GetST(), "91");
  EXPECT_EQ(pdu.GetCN(), 9013);
  EXPECT_EQ(pdu.GetPW(), "pw_1");
  EXPECT_EQ(pdu.GetFlag(), 4);
  EXPECT_EQ(pdu.GetPNUM(), 3u);
  EXPECT_EQ(pdu.GetPNO(), 2u);
  // Numbers that do not read leave their field zero.
  ASSERT_FALSE(UnMarshal(Frame("CN=+9013;Flag=256;PNO=-1;MN=x;CP=&&&&"), pdu = HjPdu{}));
  // The record was reset first because UnMarshal keeps fields the frame lacks. "+9013" fails on
  // its sign, 256 is out of uint8_t's range, and "-1" has a sign.
  EXPECT_EQ(pdu.GetCN(), 0);
  EXPECT_EQ(pdu.GetFlag(), 0);
  EXPECT_EQ(pdu.GetPNO(), 0u);
  EXPECT_EQ(*UnMarshal("", pdu), "UnMarshal empty pdu");
  // The data segment received back from the example frame, lower-case CRC.
  std::string ex = Frame(
      "QN=20240102030405678;ST=22;CN=2011;MN=MN0001;Flag=5;CP=&&DataTime=20240102030405;"
      "a01-Rtd=12.35,a01-Flag=N&&",
      true);
  EXPECT_EQ(ex.substr(ex.size() - 6, 4), "a281");
  // A lower-case CRC is accepted as well.
  EXPECT_FALSE(UnMarshal(ex, pdu));
}

TEST(Reader, LogsMaskThePassword) {
  // The value becomes six asterisks whatever its length, and an empty PW stays empty.
  EXPECT_EQ(MaskPassword("##0030QN=1;PW=123456;MN=x;CP=&&&&"), "##0030QN=1;PW=******;MN=x;CP=&&&&");
  EXPECT_EQ(MaskPassword("PW=;PW=a"), "PW=;PW=******");
  EXPECT_EQ(MaskPassword("no password"), "no password");
}

TEST(Reader, ScannerHoldsAtMostOneFrame) {
  FrameScanner s;
  // 100000 bytes without any '#' are all dropped in one call.
  s.Feed(std::string(100000, 'x'));
  EXPECT_FALSE(s.Next());
  EXPECT_EQ(s.Buffered(), 0u);
  // A frame of the largest length, 10011 bytes, is cut, fails to decode and is dropped. The 9995
  // 'y' bytes left contain no "##" and are discarded too.
  s.Feed("##9999" + std::string(20000, 'y'));
  while (auto r = s.Next()) {
  }
  EXPECT_LE(s.Buffered(), 10011u);
}

}  // namespace
}  // namespace right::outputs::hj212pusher::packets
