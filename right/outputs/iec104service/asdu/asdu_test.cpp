/*
 * Unit tests for the ASDU layer: error texts, parameter checks, the element-size table, identifier
 * encoding and decoding, text forms, copies and mirrors, element appends and decodes, time tags,
 * the monitor and command builders, their readers, and malformed units. Builders send through
 * CaptureConn, which keeps each encoded unit in `sent` and counts calls in `sends`. Expected bytes
 * are written as spaced hex and compared through Hex. An ASDU only points at its Params, so every
 * unit here is built from ParamsWide or from a named local that outlives it; the deleted rvalue
 * constructors reject temporaries.
 */
#include "right/outputs/iec104service/asdu/asdu.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "right/outputs/iec104service/asdu/capture_conn.h"
#include "right/outputs/iec104service/asdu/cproc.h"
#include "right/outputs/iec104service/asdu/fuzz/every_reader.h"
#include "right/outputs/iec104service/asdu/mproc.h"
#include "right/outputs/iec104service/asdu/test_util.h"

namespace right::outputs::iec104service::asdu {
namespace {

using testing::Bytes;
using testing::CaptureConn;
using testing::CST;
using testing::H;
using testing::Hex;
using testing::T;

// Wide matches ParamsWide as a fresh, editable value: cause 2 bytes, originator 0, common address
// 2 bytes, object address 3 bytes, UTC. Sizes changes only the three sizes.
Params Wide() { return Params{2, 0, 2, 3, UTC()}; }
Params Sizes(int cause, int ca, int ioa) { return Params{cause, 0, ca, ioa, UTC()}; }

// The helper takes cause, negative, test, but CauseOfTransmission is built test first, then
// negative, then cause.
CauseOfTransmission Cot(Cause c, bool neg = false, bool test = false) { return CauseOfTransmission{test, neg, c}; }

// By default the unit has one object, SQ 0, originator 0, and a cause with neither the negative
// nor the test bit.
Identifier Id(TypeID t, Cause c, CommonAddr ca, OriginAddr orig = 0, std::uint8_t n = 1, bool sq = false) {
  return Identifier{t, VariableStruct{n, sq}, Cot(c), orig, ca};
}

// Decodes `hex` with `params`; fails the test on an error.
ASDU Decode(const Params& params, std::string_view hex) {
  // The returned unit still points at `params`, so the caller's Params must outlive it.
  ASDU u(params);
  const Bytes raw = H(hex);
  EXPECT_FALSE(u.UnmarshalBinary(raw)) << hex;
  return u;
}

// A refusal comes back as "error: " plus the message, so one string column in a table can hold
// either encoded bytes or an expected error.
std::string Encoded(ASDU& u) {
  auto [bytes, err] = u.MarshalBinary();
  if (err) return "error: " + err.message();
  return Hex(bytes);
}

// Returns the code of a DecodeFault raised by f, or an empty code when f returns normally; any
// other exception passes through.
template <typename F>
std::error_code FaultOf(F&& f) {
  try {
    f();
  } catch (const DecodeFault& e) {
    return e.code();
  }
  return {};
}

// ---------------------------------------------------------------- errors

TEST(AsduErrors, TextsAreExact) {
  // Messages are compared character for character, so changing any error text breaks this test.
  EXPECT_EQ(ErrLengthOutOfRange.message(), "asdu: asdu filed length large than max 249");
  EXPECT_EQ(ErrTypeIdentifier.message(), "asdu: type identification unknown");
  EXPECT_EQ(ErrCauseZero.message(), "asdu: cause of transmission 0 is not used");
  EXPECT_EQ(ErrCommonAddrZero.message(), "asdu: common address 0 is not used");
  EXPECT_EQ(ErrParam.message(), "asdu: system parameter out of range");
  EXPECT_EQ(ErrOriginAddrFit.message(), "asdu: originator address not allowed with cause size 1 system parameter");
  EXPECT_EQ(ErrCommonAddrFit.message(), "asdu: common address exceeds size system parameter");
  EXPECT_EQ(ErrInfoObjAddrFit.message(), "asdu: information object address exceeds size system parameter");
  EXPECT_EQ(ErrInfoObjIndexFit.message(), "asdu: information object index not in [1, 127]");
  EXPECT_EQ(ErrNotAnyObjInfo.message(), "asdu: not any object information");
  EXPECT_EQ(ErrTypeIDNotMatch.message(), "asdu: type identifier doesn't match call or time tag");
  EXPECT_EQ(ErrCmdCause.message(), "asdu: cause of transmission for command not standard requirement");
  EXPECT_EQ(ErrEOF.message(), "EOF");
  // DecodeFault::what gives the same text as the code's message.
  EXPECT_STREQ(DecodeFault(ErrEOF).what(), "EOF");
}

// ---------------------------------------------------------------- parameters

TEST(AsduParams, ValidAndCommonAddress) {
  // The identifier size is cause 2 + common address 2 + type and variable-structure bytes 2 = 6.
  EXPECT_FALSE(ParamsWide.Valid());
  EXPECT_EQ(ParamsWide.IdentifierSize(), 6);
  EXPECT_EQ(ParamsWide.InfoObjAddrSize, 3);
  Params p = Wide();
  // Dropping only the time zone is enough for Valid to refuse.
  p.InfoObjTimeZone.reset();
  EXPECT_EQ(p.Valid(), ErrParam);
  // Each tuple puts exactly one size out of range: cause 0 or 3, common address 0 or 3, object
  // address 0 or 4.
  for (auto [c, ca, ioa] : {std::tuple{0, 2, 3}, {3, 2, 3}, {2, 0, 3}, {2, 3, 3}, {2, 2, 0}, {2, 2, 4}}) {
    EXPECT_EQ(Sizes(c, ca, ioa).Valid(), ErrParam) << c << ca << ioa;
  }
  Params narrow = Sizes(1, 1, 1);
  // Valid does not look at OrigAddress. Encoding a nonzero originator with cause size 1 is refused
  // later with ErrOriginAddrFit.
  narrow.OrigAddress = 9;  // not checked
  EXPECT_FALSE(narrow.Valid());
  EXPECT_EQ(narrow.ValidCommonAddr(0), ErrCommonAddrZero);
  EXPECT_FALSE(narrow.ValidCommonAddr(255));
  // With CommonAddrSize 1 there are 8 bits, so 255 is the largest accepted address and 256 needs a
  // ninth bit.
  EXPECT_EQ(narrow.ValidCommonAddr(256), ErrCommonAddrFit);
  EXPECT_EQ(narrow.ValidCommonAddr(65535), ErrCommonAddrFit);
  EXPECT_FALSE(Wide().ValidCommonAddr(65535));
}

TEST(AsduParams, ElementSizeTable) {
  // The 57 accepted type identifications and their element lengths.
  const std::vector<std::pair<int, int>> want = {
      {1, 1},   {2, 4},   {3, 1},   {4, 4},   {5, 2},   {6, 5},   {7, 5},   {8, 8},   {9, 3},   {10, 6},
      {11, 3},  {12, 6},  {13, 5},  {14, 8},  {15, 5},  {16, 8},  {17, 6},  {18, 7},  {19, 7},  {20, 5},
      {21, 2},  {30, 8},  {31, 8},  {32, 9},  {33, 12}, {34, 10}, {35, 10}, {36, 12}, {37, 12}, {38, 10},
      {39, 11}, {40, 11}, {45, 1},  {46, 1},  {47, 1},  {48, 3},  {49, 3},  {50, 5},  {51, 4},  {70, 1},
      {100, 1}, {101, 1}, {102, 0}, {103, 7}, {104, 2}, {105, 1}, {106, 2}, {110, 3}, {111, 3}, {112, 5},
      {113, 1}, {120, 6}, {121, 7}, {122, 4}, {123, 5}, {124, 4}, {126, 13}};
  ASSERT_EQ(want.size(), 57u);
  // Types found in the table must give their length. All other values from 0 to 255 must give
  // ErrTypeIdentifier; on that path `size` is not checked.
  std::map<int, int> table(want.begin(), want.end());
  for (int t = 0; t < 256; ++t) {
    int size = -1;
    const std::error_code ec = GetInfoObjSize(static_cast<TypeID>(t), size);
    if (auto it = table.find(t); it != table.end()) {
      EXPECT_FALSE(ec) << t;
      EXPECT_EQ(size, it->second) << t;
    } else {
      EXPECT_EQ(ec, ErrTypeIdentifier) << t;
    }
  }
}

// ---------------------------------------------------------------- header encoding

TEST(AsduMarshal, IdentifierChecksInOrder) {
  struct Row {
    const char* name;
    Params params;
    Identifier id;
    std::string want;  // hex, or the error text
  };
  // The cause-0 row also has common-address size 3 and an originator, yet it reports ErrCauseZero,
  // so the cause is checked first. With a 1-byte common address, 65535 (global) is written as FF,
  // while 255 and 300 fail with ErrParam. Last row: VSQ 0x80 | 3 = 83; cause 7 with negative 0x40
  // and test 0x80 = C7; originator 03; address 0x1234 written little-endian as 34 12.
  const std::vector<Row> rows = {
      {"wide C_IC_NA_1 activation", Wide(), Id(C_IC_NA_1, Activation, 1), "64 01 06 00 01 00"},
      {"cause 0 before anything else", Sizes(1, 3, 3), Id(C_IC_NA_1, Unused0, 0, 5),
       "error: " + ErrCauseZero.message()},
      {"originator with cause size 1", Sizes(1, 2, 3), Id(C_IC_NA_1, Activation, 1, 5),
       "error: " + ErrOriginAddrFit.message()},
      {"cause size 3", Sizes(3, 2, 3), Id(C_IC_NA_1, Activation, 1), "error: " + ErrParam.message()},
      {"common address 0", Wide(), Id(C_IC_NA_1, Activation, 0), "error: " + ErrCommonAddrZero.message()},
      {"1-byte address 254", Sizes(1, 1, 3), Id(C_IC_NA_1, Activation, 254), "64 01 06 FE"},
      {"1-byte global address", Sizes(1, 1, 3), Id(C_IC_NA_1, Activation, 65535), "64 01 06 FF"},
      {"1-byte address 255", Sizes(1, 1, 3), Id(C_IC_NA_1, Activation, 255), "error: " + ErrParam.message()},
      {"1-byte address 300", Sizes(1, 1, 3), Id(C_IC_NA_1, Activation, 300), "error: " + ErrParam.message()},
      {"common address size 3", Sizes(2, 3, 3), Id(C_IC_NA_1, Activation, 1), "error: " + ErrParam.message()},
      {"originator, bits and SQ", Wide(),
       Identifier{C_IC_NA_1, VariableStruct{3, true}, Cot(ActivationCon, true, true), 3, 0x1234}, "64 83 C7 03 34 12"},
  };
  // Each row builds the unit with NewASDU-style construction and appends nothing, so only the
  // identifier is encoded.
  for (const Row& r : rows) {
    ASDU u(r.params, r.id);
    EXPECT_EQ(Encoded(u), r.want) << r.name;
  }
}

TEST(AsduUnmarshal, OneByteGlobalAddress) {
  const Params narrow = Sizes(1, 1, 1);
  // FF in a 1-byte common address decodes to the global address 65535. It encodes back to FF, so
  // the round trip keeps the bytes.
  ASDU u = Decode(narrow, "64 01 06 FF 00 14");
  EXPECT_EQ(u.CommonAddr, 65535);
  EXPECT_EQ(u.OrigAddr, 0);
  EXPECT_EQ(Encoded(u), "64 01 06 FF 00 14");
}

TEST(AsduUnmarshal, LengthCheck) {
  struct Row {
    const char* name;
    std::string raw;
    std::error_code err;
    std::string area;  // kept area when decoded
  };
  std::string long_unit = "01 7F 03 00 01 00";  // M_SP_NA_1, 127 objects of 4 bytes: 508 bytes
  for (int i = 0; i < 508; ++i) long_unit += " 00";
  // Area length is number × (address + element) for SQ 0, and address + number × element for SQ 1.
  // Worked examples: C_IC_NA_1 with one object is 3 + 1 = 4 bytes, so a fifth byte is cut.
  // M_EP_TD_1 is 3 + 10 = 13 bytes. SQ 1 with three single points is 3 + 3 = 6 bytes, so FF is
  // cut. C_RD_NA_1 is the address alone. Cause 0 and common address 0 are accepted here, though
  // encoding refuses both.
  const std::vector<Row> rows = {
      {"5 area bytes: the fifth is cut", "64 01 06 00 01 00 00 00 00 14 99", {}, "00 00 00 14"},
      {"4 area bytes", "64 01 06 00 01 00 00 00 00 14", {}, "00 00 00 14"},
      {"3 area bytes", "64 01 06 00 01 00 00 00 00", ErrEOF, ""},
      {"number 0", "64 00 06 00 01 00 00 00 00 14", ErrInfoObjIndexFit, ""},
      {"SQ = 1 number 0 keeps the address", "64 80 06 00 01 00 01 02 03 04 05", {}, "01 02 03"},
      {"SQ = 1 number 0 short", "64 80 06 00 01 00 01 02", ErrEOF, ""},
      {"M_EP_TD_1 13 bytes",
       "26 01 03 00 01 00 01 00 00 01 02 03 04 05 06 07 08 09 0A",
       {},
       "01 00 00 01 02 03 04 05 06 07 08 09 0A"},
      {"M_EP_TD_1 12 bytes", "26 01 03 00 01 00 01 00 00 01 02 03 04 05 06 07 08 09", ErrEOF, ""},
      {"M_SP_NA_1 SQ = 1 three elements", "01 83 14 00 01 00 05 00 00 01 00 01 FF", {}, "05 00 00 01 00 01"},
      {"shorter than the identifier", "64 01 06 00 01", ErrEOF, ""},
      {"empty", "", ErrEOF, ""},
      {"identifier only", "64 01 06 00 01 00", ErrEOF, ""},
      {"cause 0 accepted", "64 01 00 00 01 00 00 00 00 14", {}, "00 00 00 14"},
      {"common address 0 accepted", "64 01 06 00 00 00 00 00 00 14", {}, "00 00 00 14"},
      {"C_RD_NA_1 address only", "66 01 05 00 01 00 10 00 00", {}, "10 00 00"},
      {"announced objects exceed one unit", long_unit, ErrLengthOutOfRange, ""},
  };
  for (const Row& r : rows) {
    ASDU u(ParamsWide);
    const Bytes raw = H(r.raw);
    // The area is compared only after a successful decode. On an error, only the returned code
    // matters.
    EXPECT_EQ(u.UnmarshalBinary(raw), r.err) << r.name;
    if (!r.err) {
      EXPECT_EQ(Hex(u.InfoObj()), r.area) << r.name;
    }
  }
}

TEST(AsduUnmarshal, UnknownTypesKeepTheIdentifier) {
  // None of these types is in the element-size table. The identifier is still filled: 86 is cause
  // 6 with the test bit, 07 is the originator, and 02 01 reads as 0x0102.
  for (int t : {0, 22, 29, 41, 42, 44, 52, 58, 59, 60, 61, 62, 63, 64, 69, 71, 99, 107, 108, 114, 125, 127, 200, 255}) {
    ASDU u(ParamsWide);
    Bytes raw = H("00 01 86 07 02 01 00 00 00 01");
    raw[0] = static_cast<std::uint8_t>(t);
    EXPECT_EQ(u.UnmarshalBinary(raw), ErrTypeIdentifier) << t;
    EXPECT_EQ(u.Type, t);
    EXPECT_EQ(u.Variable, (VariableStruct{1, false}));
    EXPECT_EQ(u.Coa, Cot(Activation, false, true));
    EXPECT_EQ(u.OrigAddr, 7);
    EXPECT_EQ(u.CommonAddr, 0x0102);
  }
}

TEST(AsduUnmarshal, ParameterSizesChecked) {
  const Params cause3 = Sizes(3, 2, 3);
  ASDU u(cause3);
  // Cause size 3 makes the parameters invalid, so decoding stops with ErrParam before reading the
  // area.
  EXPECT_EQ(u.UnmarshalBinary(H("64 01 06 00 00 01 00 00 00 00 14")), ErrParam);
  const Params ca0 = Sizes(2, 0, 3);
  ASDU v(ca0);
  EXPECT_EQ(v.UnmarshalBinary(H("64 01 06 00 01 00 00 00 00 14")), ErrParam);
  // The object address size is not checked by decoding; readers fault on it.
  const Params odd = Sizes(2, 2, 4);
  ASDU w(odd);
  // The accepted area is 5 bytes, four address bytes plus the qualifier, so the length computation
  // used size 4 as given. Only the address reader refuses that size.
  ASSERT_FALSE(w.UnmarshalBinary(H("64 01 06 00 01 00 00 00 00 00 14")));
  EXPECT_EQ(FaultOf([&] { w.GetInterrogationCmd(); }), ErrParam);
}

// ---------------------------------------------------------------- text forms

TEST(AsduText, Forms) {
  struct Row {
    Identifier id;
    std::string want;
  };
  // Text form: TID<type> COT<cause[,neg][,test]>, then the originator (when nonzero) and @ with
  // the common address. A nonzero originator also adds a trailing space. Unnamed types print as
  // their number. Unnamed causes print as Reserved17 or Special63 (the two shown here).
  const std::vector<Row> rows = {
      {Id(C_IC_NA_1, Activation, 1), "TID<C_IC_NA_1> COT<Activation> @1"},
      {Identifier{C_IC_NA_1, {}, Cot(ActivationCon, true), 3, 1}, "TID<C_IC_NA_1> COT<ActivationCon,neg> 3@1 "},
      {Id(static_cast<TypeID>(200), Activation, 1), "TID<200> COT<Activation> @1"},
      {Identifier{M_ME_TF_1, {}, Cot(Periodic, false, true), 0, 65535}, "TID<M_ME_TF_1> COT<Periodic,test> @65535"},
      {Identifier{F_SC_NB_1, {}, Cot(UnknownIOA, true, true), 0, 2}, "TID<F_SC_NB_1> COT<UnknownIOA,neg,test> @2"},
      {Id(S_IT_TC_1, static_cast<Cause>(17), 1), "TID<S_IT_TC_1> COT<Reserved17> @1"},
      {Id(C_TS_TA_1, static_cast<Cause>(63), 1), "TID<C_TS_TA_1> COT<Special63> @1"},
      {Id(S_UC_NA_1, RequestByGeneralCounter, 1), "TID<S_UC_NA_1> COT<RequestByGeneralCounter> @1"},
      {Id(static_cast<TypeID>(0), Unused0, 0), "TID<0> COT<Unused0> @0"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.id.String(), r.want);
    // The unit's String gives the same text as its identifier's.
    EXPECT_EQ(ASDU(ParamsWide, r.id).String(), r.want);
  }
  EXPECT_EQ((VariableStruct{3, false}).String(), "VSQ<3>");
  EXPECT_EQ((VariableStruct{3, true}).String(), "VSQ<sq,3>");
  // 0x85 is the SQ bit 0x80 with number 5. 0xEF is test 0x80 + negative 0x40 + cause 0x2F (47,
  // UnknownIOA). Without the test bit, the value is 0x40 | 47 = 0x6F.
  EXPECT_EQ(ParseVariableStruct(0x85), (VariableStruct{5, true}));
  EXPECT_EQ(ParseCauseOfTransmission(0xEF), Cot(UnknownIOA, true, true));
  EXPECT_EQ(Cot(UnknownIOA, true, false).Value(), 0x6F);
}

// ---------------------------------------------------------------- copies and mirrors

TEST(AsduMirror, RepeatsTheWholeRequestWithOnlyTheCauseChanged) {
  CaptureConn conn;
  // Cause byte 86 is Activation (6) with the test bit set.
  ASDU req = Decode(ParamsWide, "64 01 86 00 01 00 00 00 00 14");  // test bit set
  auto [ioa, qoi] = req.GetInterrogationCmd();
  EXPECT_EQ(ioa, 0u);
  EXPECT_EQ(qoi, 20);
  EXPECT_EQ(req.Unread().size(), 1u);  // qualifier taken without advancing
  // Both mirrors carry the whole area whatever the read position: 87 is test + 7 (ActivationCon),
  // and 8A is test + 10 (ActivationTerm).
  ASSERT_FALSE(req.SendReplyMirror(conn, ActivationCon));
  req.DecodeByte();  // everything read
  ASSERT_FALSE(req.SendReplyMirror(conn, ActivationTerm));
  ASSERT_EQ(conn.sent.size(), 2u);
  EXPECT_EQ(Hex(conn.sent[0]), "64 01 87 00 01 00 00 00 00 14");
  EXPECT_EQ(Hex(conn.sent[1]), "64 01 8A 00 01 00 00 00 00 14");

  // Cause byte 46 is Activation with the negative bit. UnknownIOA is a refusal, so the mirror is
  // 0x40 | 47 = 6F.
  ASDU neg = Decode(ParamsWide, "2D 01 46 00 01 00 01 60 00 01");  // negative bit set
  neg.GetSingleCmd();
  ASSERT_FALSE(neg.SendReplyMirror(conn, UnknownIOA));
  EXPECT_EQ(Hex(conn.sent[2]), "2D 01 6F 00 01 00 01 60 00 01");
}

// A refusal (44 to 47) is sent negative; the test bit is repeated; other
// causes keep the request's negative bit.
TEST(AsduMirror, RefusalsAreNegative) {
  struct Case {
    const char* request;
    Cause cause;
    const char* mirror;
  };
  // Causes 44 to 47 give cause bytes 6C to 6F (0x40 added). A request with the test bit keeps it:
  // 86 becomes EF. Causes 48 (30) and 41 (29) are not refusals, so no negative bit is added.
  const std::vector<Case> cases = {
      {"2D 01 06 00 01 00 01 60 00 01", UnknownTypeID, "2D 01 6C 00 01 00 01 60 00 01"},
      {"2D 01 06 00 01 00 01 60 00 01", UnknownCOT, "2D 01 6D 00 01 00 01 60 00 01"},
      {"2D 01 06 00 01 00 01 60 00 01", UnknownCA, "2D 01 6E 00 01 00 01 60 00 01"},
      {"2D 01 06 00 01 00 01 60 00 01", UnknownIOA, "2D 01 6F 00 01 00 01 60 00 01"},
      {"2D 01 86 00 01 00 01 60 00 01", UnknownIOA, "2D 01 EF 00 01 00 01 60 00 01"},
      {"2D 01 06 00 01 00 01 60 00 01", ActivationCon, "2D 01 07 00 01 00 01 60 00 01"},
      {"2D 01 06 00 01 00 01 60 00 01", static_cast<Cause>(48), "2D 01 30 00 01 00 01 60 00 01"},
      {"2D 01 06 00 01 00 01 60 00 01", RequestByGroup4Counter, "2D 01 29 00 01 00 01 60 00 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    CaptureConn conn;
    ASSERT_FALSE(Decode(ParamsWide, c.request).SendReplyMirror(conn, c.cause));
    ASSERT_EQ(conn.sent.size(), 1u);
    EXPECT_EQ(Hex(conn.sent[0]), c.mirror);
  }
}

TEST(AsduMirror, CommonAddressZeroIsRepeated) {
  CaptureConn conn;
  ASDU req = Decode(ParamsWide, "64 01 06 00 00 00 00 00 00 14");
  // The decoded request cannot be re-encoded itself, because its common address is 0. The mirror
  // below is still sent with 00 00.
  EXPECT_EQ(Encoded(req), "error: " + ErrCommonAddrZero.message());
  ASSERT_FALSE(req.SendReplyMirror(conn, UnknownCA));
  ASSERT_EQ(conn.sent.size(), 1u);
  EXPECT_EQ(Hex(conn.sent[0]), "64 01 6E 00 00 00 00 00 00 14");
  // Only the mirror skips that check; a clone of the request does not.
  ASDU clone = req.Clone();
  EXPECT_EQ(Encoded(clone), "error: " + ErrCommonAddrZero.message());
  // A mirror with cause 0 is still refused.
  EXPECT_EQ(req.SendReplyMirror(conn, Unused0), ErrCauseZero);
}

TEST(AsduMirror, CloneAndReply) {
  // 0D (M_ME_NC_1) with two objects, SQ 0, cause 3. The area is 2 × (3 + 4 + 1) = 16 bytes.
  // Reading the first address moves the position of u only; the clone starts again at 0.
  ASDU u = Decode(ParamsWide, "0D 02 03 00 01 00 01 00 00 00 00 80 3F 00 02 00 00 00 00 00 40 00");
  u.DecodeInfoObjAddr();
  ASDU c = u.Clone();
  EXPECT_EQ(c.GetIdentifier(), u.GetIdentifier());
  EXPECT_EQ(&c.Params(), &u.Params());
  EXPECT_EQ(c.Unread().size(), 16u);  // read position at the start of the whole area
  EXPECT_EQ(c.GetMeasuredValueFloat().size(), 2u);

  // Reply writes the new common address into u itself but leaves u's cause alone. The copy carries
  // cause 5 (Request) and the whole area, as the encoding shows.
  ASDU r = u.Reply(Request, 9);
  EXPECT_EQ(u.CommonAddr, 9);
  EXPECT_EQ(r.CommonAddr, 9);
  EXPECT_EQ(r.Coa.Cause, Request);
  EXPECT_EQ(u.Coa.Cause, Spontaneous);
  EXPECT_EQ(Encoded(r), "0D 02 05 00 09 00 01 00 00 00 00 80 3F 00 02 00 00 00 00 00 40 00");
}

TEST(AsduMirror, SetVariableNumber) {
  ASDU u(ParamsWide);
  // 127 is the largest accepted number. A refused 128 leaves the previous number in place.
  EXPECT_FALSE(u.SetVariableNumber(127));
  EXPECT_EQ(u.Variable.Number, 127);
  EXPECT_EQ(u.SetVariableNumber(128), ErrInfoObjIndexFit);
  EXPECT_EQ(u.Variable.Number, 127);
}

// ---------------------------------------------------------------- appends

TEST(AsduAppend, OnePastTheBufferIsRefusedNotWritten) {
  ASDU u(ParamsWide, Id(M_SP_NA_1, Spontaneous, 1));
  // 243 = 249 − 6 identifier bytes, so this fill exactly reaches the buffer end and still encodes.
  const Bytes fill(243, 0xAB);
  u.AppendBytes(fill);
  auto [bytes, err] = u.MarshalBinary();
  ASSERT_FALSE(err);
  EXPECT_EQ(bytes.size(), 249u);
  // A one-byte append that no longer fits is refused whole: nothing is written, the area stays at
  // 243 bytes, and the unit is marked too long.
  u.AppendBytes({0x01});
  EXPECT_TRUE(u.TooLong());
  EXPECT_EQ(u.InfoObj().size(), 243u);
  EXPECT_EQ(u.MarshalBinary().second, ErrLengthOutOfRange);
  // Every later append is refused as well, also one that would fit alone.
  ASDU v(ParamsWide, Id(M_SP_NA_1, Spontaneous, 1));
  // The 300-byte append is refused outright. Because the too-long mark stays set, the following
  // 1-byte append is refused as well.
  v.AppendBytes(Bytes(300, 1)).AppendBytes({2});
  EXPECT_TRUE(v.TooLong());
  EXPECT_EQ(v.InfoObj().size(), 0u);
  EXPECT_EQ(v.MarshalBinary().second, ErrLengthOutOfRange);
}

TEST(AsduElements, InfoObjAddr) {
  struct Row {
    int size;
    InfoObjAddr addr;
    std::string want;
    std::error_code err;
  };
  // The largest address is 2^(8 × size) − 1. For example, 74565 = 0x012345 is written
  // little-endian as 45 23 01. Sizes 4 and 0 give ErrParam, and in every error row the area stays
  // empty.
  const std::vector<Row> rows = {
      {3, 74565, "45 23 01", {}},
      {3, 16777215, "FF FF FF", {}},
      {3, 16777216, "", ErrInfoObjAddrFit},
      {2, 65535, "FF FF", {}},
      {2, 65536, "", ErrInfoObjAddrFit},
      {1, 255, "FF", {}},
      {1, 256, "", ErrInfoObjAddrFit},
      {4, 1, "", ErrParam},
      {0, 1, "", ErrParam},
  };
  for (const Row& r : rows) {
    const Params p = Sizes(2, 2, r.size);
    ASDU u(p, Id(M_SP_NA_1, Spontaneous, 1));
    EXPECT_EQ(u.AppendInfoObjAddr(r.addr), r.err) << r.size << " " << r.addr;
    EXPECT_EQ(Hex(u.InfoObj()), r.want) << r.size << " " << r.addr;
    if (!r.err) {
      EXPECT_EQ(u.DecodeInfoObjAddr(), r.addr);
    }
  }
  // With an object-address size of 4, decoding an address raises DecodeFault carrying ErrParam
  // rather than reading four bytes.
  const Params wide4 = Sizes(2, 2, 4);
  ASDU odd(wide4);
  odd.AppendBytes({1, 2, 3, 4});
  EXPECT_EQ(FaultOf([&] { odd.DecodeInfoObjAddr(); }), ErrParam);
}

TEST(AsduElements, Values) {
  ASDU u(ParamsWide);
  // 1.0f is 0x3F800000 in IEEE 754, written little-endian as 00 00 80 3F.
  u.AppendFloat32(1.0f);
  EXPECT_EQ(Hex(u.InfoObj()), "00 00 80 3F");

  ASDU bcr(ParamsWide);
  // The counter −1 is written as FF FF FF FF. The sequence 33 keeps only its low 5 bits, 33 & 0x1F
  // = 1. The two set flags add 0x20 and 0x80, giving A1. Decoding therefore returns sequence 1,
  // not 33.
  bcr.AppendBinaryCounterReading(BinaryCounterReading{-1, 33, true, false, true});
  EXPECT_EQ(Hex(bcr.InfoObj()), "FF FF FF FF A1");
  EXPECT_EQ(bcr.DecodeBinaryCounterReading(), (BinaryCounterReading{-1, 1, true, false, true}));

  ASDU v(ParamsWide);
  v.AppendNormalize({-32768})
      .AppendNormalize({32767})
      .AppendScaled(-2)
      .AppendBitsString32(0x12345678)
      .AppendStatusAndStatusChangeDetection(0xA0B0C0D0)
      .AppendCP16Time2a(59999)
      .AppendUint16(0x0102);
  // All values are little-endian: −32768 is 00 80, 32767 is FF 7F, −2 is FE FF, and 59999 = 0xEA5F
  // is 5F EA.
  EXPECT_EQ(Hex(v.InfoObj()), "00 80 FF 7F FE FF 78 56 34 12 D0 C0 B0 A0 5F EA 02 01");
  const Normalize lo = v.DecodeNormalize();
  // The normalized value is raw / 32768: −32768 gives −1.0 and 32767 gives about 0.999969.
  EXPECT_EQ(lo.Float64(), -1.0);
  EXPECT_NEAR(v.DecodeNormalize().Float64(), 0.999969, 1e-6);
  EXPECT_EQ(v.DecodeScaled(), -2);
  EXPECT_EQ(v.DecodeBitsString32(), 0x12345678u);
  EXPECT_EQ(v.DecodeStatusAndStatusChangeDetection(), 0xA0B0C0D0u);
  EXPECT_EQ(v.DecodeCP16Time2a(), 59999);
  EXPECT_EQ(v.DecodeUint16(), 0x0102);
  // Every appended byte has been decoded, so one more byte faults with ErrEOF.
  EXPECT_EQ(FaultOf([&] { v.DecodeByte(); }), ErrEOF);
}

TEST(AsduElements, PackedBytes) {
  struct Vti {
    std::uint8_t b;
    int val;
    bool transient;
  };
  // VTI byte: bit 7 is the transient flag, and the low 7 bits are a two's-complement value. 0x7F
  // is −1, 0xC1 is transient −63, 0x40 is −64, and 0x3F is 63.
  for (const Vti& r :
       {Vti{0x7F, -1, false}, Vti{0xC1, -63, true}, Vti{0x3F, 63, false}, Vti{0x40, -64, false}, Vti{0x80, 0, true}}) {
    EXPECT_EQ(ParseStepPosition(r.b), (StepPosition{r.val, r.transient})) << int(r.b);
    EXPECT_EQ((StepPosition{r.val, r.transient}).Value(), r.b);
  }
  // QOC: QU sits in bits 2–6 and S/E in bit 7, so {1, true} is 1 << 2 | 0x80 = 0x84. QU 0x3F is
  // cut to 0x1F, and 0x1F << 2 = 0x7C.
  EXPECT_EQ((QualifierOfCommand{1, true}).Value(), 0x84);
  EXPECT_EQ(ParseQualifierOfCommand(0x84), (QualifierOfCommand{1, true}));
  EXPECT_EQ((QualifierOfCommand{0x3F, false}).Value(), 0x7C);  // QU masked to 5 bits
  EXPECT_EQ((QualifierOfSetpointCmd{0xFF, true}).Value(), 0xFF);
  EXPECT_EQ(ParseQualifierOfSetpointCmd(0x85), (QualifierOfSetpointCmd{5, true}));
  // QCC: request in the low 6 bits, freeze in the top 2. {0x45, 0x41} gives 0x05 | 0x40 = 0x45,
  // and parsing 0xC5 gives request 5 with freeze 0xC0.
  EXPECT_EQ((QualifierCountCall{0x45, 0x41}).Value(), 0x45);
  EXPECT_EQ(ParseQualifierCountCall(0xC5), (QualifierCountCall{5, 0xC0}));
  // QPM: kind in the low 6 bits, then flags in bits 6 and 7; parsing 0x43 sets only the first
  // flag. COI: {2, true} is 2 | 0x80 = 0x82.
  EXPECT_EQ((QualifierOfParameterMV{3, true, true}).Value(), 0xC3);
  EXPECT_EQ(ParseQualifierOfParameterMV(0x43), (QualifierOfParameterMV{3, true, false}));
  EXPECT_EQ((CauseOfInitial{2, true}).Value(), 0x82);
  EXPECT_EQ(ParseCauseOfInitial(0x82), (CauseOfInitial{2, true}));
}

// ---------------------------------------------------------------- time tags

TEST(AsduTime, CP56Time2aEncode) {
  struct Row {
    const char* name;
    SysTime t;
    const TimeZone* zone;
    std::string want;
  };
  // CP56 layout: milliseconds LE (15250 = 0x3B92 gives 92 3B), minute 1E = 30, hour 08, then
  // weekday << 5 | day. Sunday the 10th gives 0A, and Monday the 11th gives 1 << 5 | 11 = 2B. Then
  // month 03 and year 2024 − 2000 = 0x18. CST is eight hours ahead, so 00:30 UTC gives the same
  // bytes as 08:30 UTC. The year 2200 is written as C8 (200), not cut to 7 bits.
  const std::vector<Row> rows = {
      {"Sunday, UTC", T(2024, 3, 10, 8, 30, 15, 250), &UTC(), "92 3B 1E 08 0A 03 18"},
      {"Monday", T(2024, 3, 11, 8, 30, 15, 250), &UTC(), "92 3B 1E 08 2B 03 18"},
      {"no zone is UTC", T(2024, 3, 10, 8, 30, 15, 250), nullptr, "92 3B 1E 08 0A 03 18"},
      {"same wall time in CST", T(2024, 3, 10, 0, 30, 15, 250), &CST(), "92 3B 1E 08 0A 03 18"},
      {"CST crosses the date", T(2024, 3, 9, 16, 0, 0, 0), &CST(), "00 00 00 00 0A 03 18"},
      {"sub-millisecond truncated", T(2024, 3, 10, 8, 30, 15, 250) + std::chrono::microseconds(999), &UTC(),
       "92 3B 1E 08 0A 03 18"},
      {"Wednesday 2127-12-31", T(2127, 12, 31, 23, 59, 59, 999), &UTC(), "5F EA 3B 17 7F 0C 7F"},
      {"2000-01-01 Saturday", T(2000, 1, 1, 0, 0, 0, 0), &UTC(), "00 00 00 00 C1 01 00"},
      {"year 2200 as a byte", T(2200, 1, 1, 0, 0, 0, 0), &UTC(), "00 00 00 00 61 01 C8"},
      {"zero time", kZeroTime, &UTC(), "00 00 00 00 81 01 E2"},
  };
  for (const Row& r : rows) EXPECT_EQ(Hex(CP56Time2a(r.t, r.zone)), r.want) << r.name;
  // The ends of the time range encode without fault.
  CP56Time2a(SysTime::min(), &CST());
  CP56Time2a(SysTime::max(), &CST());
  CP24Time2a(SysTime::min(), nullptr);
  EXPECT_EQ(FromCivil(40000, 1, 1, 0, 0, 0, 0, nullptr), SysTime::max());
  EXPECT_EQ(FromCivil(2024, 1, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, nullptr), SysTime::max());
  EXPECT_EQ(FromCivil(2024, INT32_MIN, 1, 0, 0, 0, 0, nullptr), SysTime::min());
}

TEST(AsduTime, CP56Time2aParse) {
  struct Row {
    const char* name;
    std::string bytes;
    const TimeZone* zone;
    SysTime want;
  };
  // IV (0x80 in the minute byte) and a short tag both give kZeroTime. SU and the weekday bits are
  // ignored. The year is masked to 7 bits (FF becomes 127, so 2127). Out-of-range fields carry
  // forward: 0xEE48 = 61000 ms gives 08:31:01. Day 0 gives the 29th of February, and month 0 gives
  // December of the year before. All-mask row: month 15 of 2127 is March 2128; day 31 plus hour 31
  // is April 1 at 07:00; minute 63 and 65535 ms give 08:04:05.535.
  const std::vector<Row> rows = {
      {"UTC", "92 3B 1E 08 0A 03 18", &UTC(), T(2024, 3, 10, 8, 30, 15, 250)},
      {"CST", "92 3B 1E 08 0A 03 18", &CST(), T(2024, 3, 10, 0, 30, 15, 250)},
      {"IV set", "92 3B 9E 08 0A 03 18", &UTC(), kZeroTime},
      {"6 bytes", "92 3B 1E 08 0A 03", &UTC(), kZeroTime},
      {"SU and day of week ignored", "92 3B 1E 88 EA 03 18", &UTC(), T(2024, 3, 10, 8, 30, 15, 250)},
      {"year 2127", "5F EA 3B 17 7F 0C 7F", &UTC(), T(2127, 12, 31, 23, 59, 59, 999)},
      {"year byte modulo 128", "00 00 00 00 01 01 FF", &UTC(), T(2127, 1, 1, 0, 0, 0)},
      {"month 0 is December before", "00 00 00 00 01 00 18", &UTC(), T(2023, 12, 1, 0, 0, 0)},
      {"second above 59 carries", "48 EE 1E 08 0A 03 18", &UTC(), T(2024, 3, 10, 8, 31, 1, 0)},
      {"day 0 is the last day before", "00 00 00 00 00 03 18", &UTC(), T(2024, 2, 29, 0, 0, 0)},
      {"all fields at their mask", "FF FF 3F 1F 1F 0F 7F", &UTC(), T(2128, 4, 1, 8, 4, 5, 535)},
  };
  for (const Row& r : rows) EXPECT_EQ(ParseCP56Time2a(H(r.bytes), r.zone), r.want) << r.name;
  for (SysTime t : {T(2000, 1, 1, 0, 0, 0), T(2127, 12, 31, 23, 59, 59, 999), T(2063, 6, 15, 12, 0, 0, 1)}) {
    EXPECT_EQ(ParseCP56Time2a(CP56Time2a(t, &UTC()), &UTC()), t);
  }
  // In CST the last UTC hours of 2127 are already 2128, which the 7-bit year
  // cannot hold: the year comes back modulo 128.
  EXPECT_EQ(ParseCP56Time2a(CP56Time2a(T(2063, 6, 15, 12, 0, 0, 1), &CST()), &CST()), T(2063, 6, 15, 12, 0, 0, 1));
  // 2127-12-31 23:00 UTC is 2128-01-01 07:00 CST. The year 128 wraps to 0, so the tag parses as
  // 2000-01-01 07:00 CST, which is 1999-12-31 23:00 UTC.
  EXPECT_EQ(ParseCP56Time2a(CP56Time2a(T(2127, 12, 31, 23, 0, 0), &CST()), &CST()), T(1999, 12, 31, 23, 0, 0));
}

TEST(AsduTime, CP24AndCP16) {
  // CP24 holds only milliseconds and minutes, so the same instant gives the first three bytes of
  // its CP56 tag.
  EXPECT_EQ(Hex(CP24Time2a(T(2024, 3, 10, 8, 30, 15, 250), &UTC())), "92 3B 1E");
  // Date and hour come from "now" in the same zone.
  EXPECT_EQ(ParseCP24Time2a(H("92 3B 1E"), &UTC(), T(2024, 3, 10, 8, 59, 0)), T(2024, 3, 10, 8, 30, 15, 250));
  // 23:00 UTC is 07:00 the next day in CST.
  EXPECT_EQ(ParseCP24Time2a(H("92 3B 1E"), &CST(), T(2024, 3, 10, 23, 0, 0)), T(2024, 3, 10, 23, 30, 15, 250));
  // 0xEA60 = 60000 ms in minute 59 of hour 23 carries through the hour and the day to 2024-03-11
  // 00:00.
  EXPECT_EQ(ParseCP24Time2a(H("60 EA 3B"), &UTC(), T(2024, 3, 10, 23, 0, 0)), T(2024, 3, 11, 0, 0, 0));
  EXPECT_EQ(ParseCP24Time2a(H("92 3B 9E"), &UTC(), T(2024, 3, 10, 8, 0, 0)), kZeroTime);
  // A two-byte CP24 tag parses to kZeroTime instead of faulting, while a one-byte CP16 tag faults
  // with ErrEOF. A third CP16 byte is ignored.
  EXPECT_EQ(ParseCP24Time2a(H("92 3B"), &UTC(), T(2024, 3, 10, 8, 0, 0)), kZeroTime);
  EXPECT_EQ(Hex(CP16Time2a(59999)), "5F EA");
  EXPECT_EQ(ParseCP16Time2a(H("5F EA 00")), 59999);
  EXPECT_EQ(FaultOf([] { ParseCP16Time2a(H("5F")); }), ErrEOF);
}

TEST(AsduTime, DecodeAdvancesByTheFullLength) {
  ASDU u(ParamsWide);
  u.AppendBytes(H("92 3B 9E 08 0A 03 18"));
  // A tag whose IV bit is set still uses up all 7 bytes, so nothing is left unread.
  EXPECT_EQ(u.DecodeCP56Time2a(), kZeroTime);
  EXPECT_TRUE(u.Unread().empty());

  const Params cst_params{2, 0, 2, 3, CST()};
  ASDU cst(cst_params);
  cst.AppendBytes(H("92 3B 1E 08 0A 03 18"));
  EXPECT_EQ(cst.DecodeCP56Time2a(), T(2024, 3, 10, 0, 30, 15, 250));

  ASDU short_tag(ParamsWide);
  short_tag.AppendBytes(H("92 3B 1E 08 0A 03"));
  // Decoding from a unit needs all 7 (or 3) bytes in the area and faults with ErrEOF, even though
  // the parse alone would return kZeroTime.
  EXPECT_EQ(FaultOf([&] { short_tag.DecodeCP56Time2a(); }), ErrEOF);
  ASDU short24(ParamsWide);
  short24.AppendBytes(H("92 3B"));
  EXPECT_EQ(FaultOf([&] { short24.DecodeCP24Time2a(); }), ErrEOF);
}

// ---------------------------------------------------------------- monitor builders

std::vector<SinglePointInfo> Points(int n) {
  std::vector<SinglePointInfo> v;
  // Addresses start at 1, values alternate starting with true, quality is 0, and the time is
  // fixed.
  for (int i = 0; i < n; ++i) v.push_back({static_cast<InfoObjAddr>(i + 1), i % 2 == 0, 0, T(2024, 1, 1, 0, 0, 0)});
  return v;
}

std::vector<MeasuredValueFloatInfo> Floats(int n) {
  std::vector<MeasuredValueFloatInfo> v;
  for (int i = 0; i < n; ++i) v.push_back({static_cast<InfoObjAddr>(i + 1), i * 0.5f, 0, T(2024, 1, 1, 0, 0, 0)});
  return v;
}

TEST(AsduMonitorBuilders, SizeLimits) {
  using Build = std::function<std::error_code(Connect&, int)>;
  const Build single = [](Connect& c, int n) { return Single(c, false, Cot(Spontaneous), 1, Points(n)); };
  const Build single_seq = [](Connect& c, int n) { return Single(c, true, Cot(Spontaneous), 1, Points(n)); };
  const Build single56 = [](Connect& c, int n) { return SingleCP56Time2a(c, Cot(Spontaneous), 1, Points(n)); };
  const Build flt = [](Connect& c, int n) { return MeasuredValueFloat(c, false, Cot(Periodic), 1, Floats(n)); };
  const Build flt56 = [](Connect& c, int n) { return MeasuredValueFloatCP56Time2a(c, Cot(Periodic), 1, Floats(n)); };
  struct Row {
    const char* name;
    Build build;
    int n;
    std::error_code err;
    std::size_t len;
  };
  // Sizes: Single gives 6 + 60 × (3 + 1) = 246, and 61 objects would be 250. CP56 singles give 6 +
  // 22 × 11 = 248. Floats give 6 + 30 × 8 = 246. CP56 floats give 6 + 15 × 16 + 16 = 246 for 16
  // objects. SQ 1: 6 + 3 + 127 = 136. For 240 objects the unit would be exactly 249 bytes, yet the
  // number is refused. For 241 objects (250 bytes) the length error wins.
  const std::vector<Row> rows = {
      {"Single 60", single, 60, {}, 246},
      {"Single 61", single, 61, ErrLengthOutOfRange, 0},
      {"SingleCP56Time2a 22", single56, 22, {}, 248},
      {"SingleCP56Time2a 23", single56, 23, ErrLengthOutOfRange, 0},
      {"MeasuredValueFloat 30", flt, 30, {}, 246},
      {"MeasuredValueFloat 31", flt, 31, ErrLengthOutOfRange, 0},
      {"MeasuredValueFloatCP56Time2a 16", flt56, 16, {}, 246},
      {"MeasuredValueFloatCP56Time2a 17", flt56, 17, ErrLengthOutOfRange, 0},
      {"Single SQ = 1 127", single_seq, 127, {}, 136},
      {"Single SQ = 1 200", single_seq, 200, ErrInfoObjIndexFit, 0},
      {"Single SQ = 1 240", single_seq, 240, ErrInfoObjIndexFit, 0},
      {"Single SQ = 1 241", single_seq, 241, ErrLengthOutOfRange, 0},
  };
  for (const Row& r : rows) {
    CaptureConn conn;
    EXPECT_EQ(r.build(conn, r.n), r.err) << r.name;
    if (r.err) {
      // A refused build never calls Send.
      EXPECT_EQ(conn.sends, 0) << r.name;
    } else {
      ASSERT_EQ(conn.sent.size(), 1u) << r.name;
      EXPECT_EQ(conn.sent[0].size(), r.len) << r.name;
    }
  }
}

TEST(AsduMonitorBuilders, AcceptedCauses) {
  using Build = std::function<std::error_code(Connect&, CauseOfTransmission)>;
  struct Row {
    const char* name;
    Build build;
    std::set<int> accepted;
  };
  // The interrogation-response causes 20 to 36 are accepted by the untimed builders only. Their
  // time-tagged forms take the short lists given in the rows below.
  std::set<int> interrogated;
  for (int c = 20; c <= 36; ++c) interrogated.insert(c);
  auto with = [&](std::set<int> s) {
    s.insert(interrogated.begin(), interrogated.end());
    return s;
  };
  const std::vector<Row> rows = {
      {"Single", [](Connect& c, CauseOfTransmission k) { return Single(c, false, k, 1, Points(1)); },
       with({2, 3, 5, 11, 12})},
      {"SingleCP56Time2a",
       [](Connect& c, CauseOfTransmission k) { return SingleCP56Time2a(c, k, 1, Points(1)); },
       {3, 5, 11, 12}},
      {"MeasuredValueFloat",
       [](Connect& c, CauseOfTransmission k) { return MeasuredValueFloat(c, false, k, 1, Floats(1)); },
       with({1, 2, 3, 5})},
      {"MeasuredValueFloatCP56Time2a",
       [](Connect& c, CauseOfTransmission k) { return MeasuredValueFloatCP56Time2a(c, k, 1, Floats(1)); },
       {1, 3, 5}},
  };
  for (const Row& r : rows) {
    for (int cause = 0; cause < 64; ++cause) {
      CaptureConn conn;
      // Every cause from 0 to 63 is tried with both the negative and test bits set, to show that
      // the builders pass those bits through unchanged.
      const std::error_code ec = r.build(conn, Cot(static_cast<Cause>(cause), true, true));
      if (r.accepted.count(cause)) {
        EXPECT_FALSE(ec) << r.name << " " << cause;
        ASSERT_EQ(conn.sent.size(), 1u);
        // Byte 2 of the encoded unit is the cause byte.
        EXPECT_EQ(conn.sent[0][2], 0xC0 | cause) << "test and negative bits pass through";
      } else {
        EXPECT_EQ(ec, ErrCmdCause) << r.name << " " << cause;
        EXPECT_EQ(conn.sends, 0);
      }
    }
  }
}

TEST(AsduMonitorBuilders, ChecksBeforeSending) {
  CaptureConn bad(Sizes(2, 2, 0));
  // With object-address size 0, an empty list reports ErrNotAnyObjInfo and one point reports
  // ErrParam. So emptiness is checked before the parameters, and the cause before both.
  EXPECT_EQ(Single(bad, false, Cot(Spontaneous), 1, {}), ErrNotAnyObjInfo);
  EXPECT_EQ(Single(bad, false, Cot(Spontaneous), 1, Points(1)), ErrParam);
  EXPECT_EQ(Single(bad, false, Cot(Activation), 1, {}), ErrCmdCause);  // the cause comes first
  Params no_zone = Wide();
  no_zone.InfoObjTimeZone.reset();
  CaptureConn zoneless(no_zone);
  // A time-tagged builder refuses a connection that has no time zone.
  EXPECT_EQ(MeasuredValueFloatCP56Time2a(zoneless, Cot(Periodic), 1, Floats(1)), ErrParam);
  CaptureConn conn;
  std::vector<SinglePointInfo> far = {{16777216, true, 0, {}}};
  EXPECT_EQ(Single(conn, false, Cot(Spontaneous), 1, far), ErrInfoObjAddrFit);
  // With SQ = 1 only the first address is written and checked.
  std::vector<SinglePointInfo> seq = {{1, true, 0, {}}, {16777216, true, 0, {}}};
  // Only the first address is written in sequence mode, so the second, oversized address never
  // reaches the address check.
  EXPECT_FALSE(Single(conn, true, Cot(Spontaneous), 1, seq));
  conn.send_error = std::make_error_code(std::errc::no_buffer_space);
  // The Send error is returned as is. `sent` still holds only the earlier SQ unit.
  EXPECT_EQ(Single(conn, false, Cot(Spontaneous), 1, Points(1)), std::errc::no_buffer_space);
  EXPECT_EQ(conn.sent.size(), 1u);
}

TEST(AsduMonitorBuilders, GoldenUnits) {
  const SysTime sunday = T(2024, 3, 10, 8, 30, 15, 250);
  struct Row {
    const char* name;
    std::function<std::error_code(Connect&)> build;
    std::string want;
  };
  // A single-point byte holds the value in bit 0 plus the quality bits of 0xF0, so 0x81 with value
  // true gives 81. A float QDS keeps quality & 0xF1, so 0x8F gives 81. In the SQ row, quality 0x10
  // with value true gives 11, and the addresses 9 and 12 are never written.
  const std::vector<Row> rows = {
      {"single point keeps IV, drops OV",
       [](Connect& c) {
         return Single(c, false, Cot(InterrogatedByStation), 1, std::vector<SinglePointInfo>{{1, true, 0x81, {}}});
       },
       "01 01 14 00 01 00 01 00 00 81"},
      {"float keeps IV and OV",
       [](Connect& c) {
         return MeasuredValueFloat(c, false, Cot(InterrogatedByStation), 1,
                                   std::vector<MeasuredValueFloatInfo>{{0x4001, 2.5f, 0x8F, {}}});
       },
       "0D 01 14 00 01 00 01 40 00 00 00 20 40 81"},
      {"SQ = 1 writes the first address once",
       [](Connect& c) {
         return Single(c, true, Cot(InterrogatedByStation), 1,
                       std::vector<SinglePointInfo>{{5, true, 0, {}}, {9, false, 0, {}}, {12, true, 0x10, {}}});
       },
       "01 83 14 00 01 00 05 00 00 01 00 11"},
      {"M_ME_TF_1",
       [&](Connect& c) {
         return MeasuredValueFloatCP56Time2a(c, Cot(Periodic), 1,
                                             std::vector<MeasuredValueFloatInfo>{{0x4001, 2.5f, 0, sunday}});
       },
       "24 01 01 00 01 00 01 40 00 00 00 20 40 00 92 3B 1E 08 0A 03 18"},
      {"M_SP_TB_1",
       [&](Connect& c) {
         return SingleCP56Time2a(c, Cot(Spontaneous), 1, std::vector<SinglePointInfo>{{1, true, 0, sunday}});
       },
       "1E 01 03 00 01 00 01 00 00 01 92 3B 1E 08 0A 03 18"},
  };
  for (const Row& r : rows) {
    CaptureConn conn;
    ASSERT_FALSE(r.build(conn)) << r.name;
    ASSERT_EQ(conn.sent.size(), 1u);
    EXPECT_EQ(Hex(conn.sent[0]), r.want) << r.name;
  }
  // The connection's zone is used for the time tag.
  CaptureConn cst(Params{2, 0, 2, 3, CST()});
  ASSERT_FALSE(SingleCP56Time2a(cst, Cot(Spontaneous), 1,
                                std::vector<SinglePointInfo>{{1, true, 0, T(2024, 3, 10, 0, 30, 15, 250)}}));
  // 00:30 UTC is 08:30 in CST, so the tag matches the UTC golden bytes above.
  EXPECT_EQ(Hex(cst.sent[0]), "1E 01 03 00 01 00 01 00 00 01 92 3B 1E 08 0A 03 18");
}

TEST(AsduMonitorBuilders, DecodeBackWhatWasBuilt) {
  CaptureConn conn;
  std::vector<MeasuredValueFloatInfo> in;
  for (int i = 0; i < 16; ++i) {
    // 16 timed floats of 3 + 4 + 1 + 7 = 15 bytes each fill the unit. Odd entries use quality
    // 0x81; times step by one second and 7 ms.
    in.push_back({static_cast<InfoObjAddr>(0x4001 + i), i * 1.25f - 3, static_cast<QualityDescriptor>(i % 2 ? 0x81 : 0),
                  T(2024, 3, 10, 8, 30, i, 7 * i)});
  }
  ASSERT_FALSE(MeasuredValueFloatCP56Time2a(conn, Cot(Periodic), 7, in));
  // The sent bytes are decoded again with ParamsWide, and the float reader also covers the
  // time-tagged type.
  ASDU u = Decode(ParamsWide, Hex(conn.sent[0]));
  EXPECT_EQ(u.GetMeasuredValueFloat(), in);

  std::vector<SinglePointInfo> pts = {{5, true, 0xF0, {}}, {6, false, 0, {}}, {7, true, 0x10, {}}};
  ASSERT_FALSE(Single(conn, true, Cot(Request), 1, pts));
  ASDU s = Decode(ParamsWide, Hex(conn.sent[1]));
  EXPECT_EQ(s.GetSinglePoint(), pts);
}

// ---------------------------------------------------------------- monitor readers

TEST(AsduMonitorReaders, ReadEveryServedType) {
  const std::string tag = "92 3B 1E 08 0A 03 18";
  const SysTime when = T(2024, 3, 10, 8, 30, 15, 250);
  {
    // SQ 1 with three elements from address 5. F1 is the value true with quality 0xF0.
    ASDU u = Decode(ParamsWide, "01 83 14 00 01 00 05 00 00 01 00 F1");
    EXPECT_EQ(u.GetSinglePoint(),
              (std::vector<SinglePointInfo>{{5, true, 0, {}}, {6, false, 0, {}}, {7, true, 0xF0, {}}}));
  }
  {
    // 1F is M_DP_TB_1. F2 carries the double point 2 in the low bits and quality F0.
    ASDU u = Decode(ParamsWide, "1F 01 03 00 01 00 0A 00 00 F2 " + tag);
    EXPECT_EQ(u.GetDoublePoint(), (std::vector<DoublePointInfo>{{10, 2, 0xF0, when}}));
  }
  {
    // C1 is transient −63 with quality 10; 7F is −1, not transient.
    ASDU u = Decode(ParamsWide, "05 02 03 00 01 00 01 00 00 C1 10 02 00 00 7F 00");
    EXPECT_EQ(u.GetStepPosition(),
              (std::vector<StepPositionInfo>{{1, {-63, true}, 0x10, {}}, {2, {-1, false}, 0, {}}}));
  }
  {
    ASDU u = Decode(ParamsWide, "21 01 03 00 01 00 01 00 00 78 56 34 12 80 " + tag);
    EXPECT_EQ(u.GetBitString32(), (std::vector<BitString32Info>{{1, 0x12345678, 0x80, when}}));
  }
  {
    ASDU u = Decode(ParamsWide, "09 01 03 00 01 00 01 00 00 00 80 10");
    EXPECT_EQ(u.GetMeasuredValueNormal(), (std::vector<MeasuredValueNormalInfo>{{1, {-32768}, 0x10, {}}}));
    // 15 (M_ME_ND_1) has no quality byte, so quality reads as 0. 82 is SQ with two objects, so the
    // addresses are 8 and 9.
    ASDU nd = Decode(ParamsWide, "15 82 03 00 01 00 08 00 00 FF 7F 00 40");
    EXPECT_EQ(nd.GetMeasuredValueNormal(),
              (std::vector<MeasuredValueNormalInfo>{{8, {32767}, 0, {}}, {9, {16384}, 0, {}}}));
    ASDU td = Decode(ParamsWide, "22 01 03 00 01 00 01 00 00 00 40 01 " + tag);
    EXPECT_EQ(td.GetMeasuredValueNormal(), (std::vector<MeasuredValueNormalInfo>{{1, {16384}, 0x01, when}}));
  }
  {
    ASDU u = Decode(ParamsWide, "23 01 03 00 01 00 01 00 00 FE FF 0F " + tag);
    EXPECT_EQ(u.GetMeasuredValueScaled(), (std::vector<MeasuredValueScaledInfo>{{1, -2, 0x0F, when}}));
  }
  {
    ASDU u = Decode(ParamsWide, "0D 01 03 00 01 00 01 00 00 00 00 C0 3F FF");
    EXPECT_EQ(u.GetMeasuredValueFloat(), (std::vector<MeasuredValueFloatInfo>{{1, 1.5f, 0xF1, {}}}));
  }
  {
    // Cause 0x25 is 37; A1 decodes as in the element test above.
    ASDU u = Decode(ParamsWide, "25 01 25 00 01 00 01 00 00 FF FF FF FF A1 " + tag);
    EXPECT_EQ(u.GetIntegratedTotals(), (std::vector<BinaryCounterReadingInfo>{{1, {-1, 1, true, false, true}, when}}));
  }
  {
    // E8 03 is the CP16 time 1000 ms.
    ASDU u = Decode(ParamsWide, "26 01 03 00 01 00 01 00 00 FB E8 03 " + tag);
    EXPECT_EQ(u.GetEventOfProtectionEquipment(),
              (std::vector<EventOfProtectionEquipmentInfo>{{1, 3, 0xF1, 1000, when}}));
  }
  {
    ASDU u = Decode(ParamsWide, "27 01 03 00 01 00 01 00 00 3F FF E8 03 " + tag);
    EXPECT_EQ(u.GetPackedStartEventsOfProtectionEquipment(),
              (PackedStartEventsOfProtectionEquipmentInfo{1, 0x3F, 0xF1, 1000, when}));
    ASDU f = Decode(ParamsWide, "28 01 03 00 01 00 01 00 00 0F 08 E8 03 " + tag);
    EXPECT_EQ(f.GetPackedOutputCircuitInfo(), (PackedOutputCircuitInfoInfo{1, 0x0F, 0x00, 1000, when}));
    // More than one object, or SQ = 1: an empty record, nothing read.
    ASDU two = Decode(ParamsWide, "27 02 03 00 01 00 01 00 00 3F FF E8 03 " + tag + " 02 00 00 3F FF E8 03 " + tag);
    EXPECT_EQ(two.GetPackedStartEventsOfProtectionEquipment(), PackedStartEventsOfProtectionEquipmentInfo{});
    // Nothing was read, so both 14-byte objects are still unread: 28 bytes.
    EXPECT_EQ(two.Unread().size(), 28u);
  }
  {
    // The status word 0F 00 01 00 reads little-endian as 0x0001000F, and 10 is the quality.
    ASDU u = Decode(ParamsWide, "14 01 03 00 01 00 01 00 00 0F 00 01 00 10");
    EXPECT_EQ(u.GetPackedSinglePointWithSCD(), (std::vector<PackedSinglePointWithSCDInfo>{{1, 0x0001000F, 0x10}}));
  }
  {
    ASDU u = Decode(ParamsWide, "46 01 04 00 01 00 00 00 00 82");
    // 82 is cause of initialisation 2 with the flag set. The qualifier is read without advancing,
    // so one byte stays unread.
    EXPECT_EQ(u.GetEndOfInitialization(), (std::pair<InfoObjAddr, CauseOfInitial>{0, {2, true}}));
    EXPECT_EQ(u.Unread().size(), 1u);
  }
  {
    // CP24 tags: minute and second from the tag, the rest from today.
    ASDU u = Decode(ParamsWide, "02 01 03 00 01 00 01 00 00 01 92 3B 1E");
    const auto pts = u.GetSinglePoint();
    ASSERT_EQ(pts.size(), 1u);
    const CivilTime c = ToCivil(pts[0].Time, nullptr);
    EXPECT_EQ(c.Minute, 30);
    EXPECT_EQ(c.Second, 15);
    EXPECT_EQ(c.Millisecond, 250);
  }
}

TEST(AsduMonitorReaders, ReaderOfAnotherTypeFaults) {
  struct Row {
    const char* unit;
    std::function<void(ASDU&)> read;
  };
  // Each unit's type differs from the one its reader serves. For example, 03 (double point) is
  // read as single points, so every reader faults before reading.
  const std::vector<Row> rows = {
      {"03 01 03 00 01 00 01 00 00 01", [](ASDU& u) { u.GetSinglePoint(); }},
      {"01 01 03 00 01 00 01 00 00 01", [](ASDU& u) { u.GetDoublePoint(); }},
      {"0D 01 03 00 01 00 01 00 00 00 00 C0 3F 00", [](ASDU& u) { u.GetMeasuredValueScaled(); }},
      {"0B 01 03 00 01 00 01 00 00 00 00 C0 3F 00", [](ASDU& u) { u.GetMeasuredValueNormal(); }},
      {"2E 01 06 00 01 00 01 00 00 01", [](ASDU& u) { u.GetSingleCmd(); }},
      {"2D 01 06 00 01 00 01 00 00 01", [](ASDU& u) { u.GetDoubleCmd(); }},
      {"32 01 06 00 01 00 01 00 00 00 00 C0 3F 00", [](ASDU& u) { u.GetSetpointCmdScaled(); }},
  };
  for (const Row& r : rows) {
    ASDU u = Decode(ParamsWide, r.unit);
    EXPECT_EQ(FaultOf([&] { r.read(u); }), ErrTypeIDNotMatch) << r.unit;
  }
}

// ---------------------------------------------------------------- command builders

TEST(AsduCommandBuilders, GoldenUnits) {
  const SysTime sunday = T(2024, 3, 10, 8, 30, 15, 250);
  struct Row {
    const char* name;
    std::function<std::error_code(Connect&)> build;
    std::string want;  // hex, or the error text
  };
  // In these rows, select-off gives QOC 0x84 with the value 0 in bit 0. The timed single command
  // (3A) gives 0x85 followed by the tag, and UnknownIOA negative gives 0x6F. The timed float
  // set-point (3F) gives QOS 5 | 0x80 = 85. Clock synchronisation accepts any cause, whereas float
  // set-points refuse 10.
  const std::vector<Row> rows = {
      {"interrogation confirmation", [](Connect& c) { return InterrogationCmd(c, Cot(ActivationCon), 1, QOIStation); },
       "64 01 07 00 01 00 00 00 00 14"},
      {"interrogation termination", [](Connect& c) { return InterrogationCmd(c, Cot(ActivationTerm), 1, QOIStation); },
       "64 01 0A 00 01 00 00 00 00 14"},
      {"interrogation, spontaneous", [](Connect& c) { return InterrogationCmd(c, Cot(Spontaneous), 1, QOIStation); },
       "error: " + ErrCmdCause.message()},
      {"single command confirmation",
       [](Connect& c) {
         return SingleCmd(c, C_SC_NA_1, Cot(ActivationCon), 1, {0x6001, true, {}, {}});
       },
       "2D 01 07 00 01 00 01 60 00 01"},
      {"single command negative 47",
       [](Connect& c) {
         return SingleCmd(c, C_SC_NA_1, Cot(UnknownIOA, true), 1, {0x6001, true, {}, {}});
       },
       "2D 01 6F 00 01 00 01 60 00 01"},
      {"single command select off",
       [](Connect& c) {
         return SingleCmd(c, C_SC_NA_1, Cot(Deactivation), 1, {0x6001, false, {1, true}, {}});
       },
       "2D 01 08 00 01 00 01 60 00 84"},
      {"single command with time",
       [&](Connect& c) {
         return SingleCmd(c, C_SC_TA_1, Cot(Activation), 1, {0x6001, true, {1, true}, sunday});
       },
       "3A 01 06 00 01 00 01 60 00 85 92 3B 1E 08 0A 03 18"},
      {"single command of a double type",
       [](Connect& c) {
         return SingleCmd(c, C_DC_NA_1, Cot(ActivationCon), 1, {0x6001, true, {}, {}});
       },
       "error: " + ErrTypeIDNotMatch.message()},
      {"single command, spontaneous",
       [](Connect& c) {
         return SingleCmd(c, C_SC_NA_1, Cot(Spontaneous), 1, {0x6001, true, {}, {}});
       },
       "error: " + ErrCmdCause.message()},
      {"single command, address too large",
       [](Connect& c) {
         return SingleCmd(c, C_SC_NA_1, Cot(Activation), 1, {16777216, true, {}, {}});
       },
       "error: " + ErrInfoObjAddrFit.message()},
      {"set-point 1.5",
       [](Connect& c) {
         return SetpointCmdFloat(c, C_SE_NC_1, Cot(ActivationCon), 1, {0x6001, 1.5f, {}, {}});
       },
       "32 01 07 00 01 00 01 60 00 00 00 C0 3F 00"},
      {"set-point with time and select",
       [&](Connect& c) {
         return SetpointCmdFloat(c, C_SE_TC_1, Cot(Activation), 1, {0x6001, 1.5f, {5, true}, sunday});
       },
       "3F 01 06 00 01 00 01 60 00 00 00 C0 3F 85 92 3B 1E 08 0A 03 18"},
      {"set-point of a normalised type",
       [](Connect& c) {
         return SetpointCmdFloat(c, C_SE_NA_1, Cot(ActivationCon), 1, {0x6001, 1.5f, {}, {}});
       },
       "error: " + ErrTypeIDNotMatch.message()},
      {"set-point, cause 10",
       [](Connect& c) {
         return SetpointCmdFloat(c, C_SE_NC_1, Cot(ActivationTerm), 1, {0x6001, 1.5f, {}, {}});
       },
       "error: " + ErrCmdCause.message()},
      {"clock synchronisation confirmation",
       [&](Connect& c) { return ClockSynchronizationCmd(c, Cot(ActivationCon), 1, sunday); },
       "67 01 07 00 01 00 00 00 00 92 3B 1E 08 0A 03 18"},
      {"clock synchronisation, any cause",
       [&](Connect& c) { return ClockSynchronizationCmd(c, Cot(Spontaneous), 1, sunday); },
       "67 01 03 00 01 00 00 00 00 92 3B 1E 08 0A 03 18"},
  };
  for (const Row& r : rows) {
    CaptureConn conn;
    const std::error_code ec = r.build(conn);
    if (ec) {
      EXPECT_EQ("error: " + ec.message(), r.want) << r.name;
      EXPECT_EQ(conn.sends, 0) << r.name;
    } else {
      ASSERT_EQ(conn.sent.size(), 1u) << r.name;
      EXPECT_EQ(Hex(conn.sent[0]), r.want) << r.name;
    }
  }
  // The cause is judged before the parameters.
  CaptureConn bad(Sizes(2, 2, 0));
  // With invalid parameters, a wrong cause still reports ErrCmdCause first. Only a valid cause
  // reaches the ErrParam check.
  EXPECT_EQ(SingleCmd(bad, C_SC_NA_1, Cot(Spontaneous), 1, {}), ErrCmdCause);
  EXPECT_EQ(SingleCmd(bad, C_SC_NA_1, Cot(Activation), 1, {}), ErrParam);
  EXPECT_EQ(InterrogationCmd(bad, Cot(Activation), 1, 20), ErrParam);
  EXPECT_EQ(ClockSynchronizationCmd(bad, Cot(Activation), 1, {}), ErrParam);
}

// ---------------------------------------------------------------- command readers

TEST(AsduCommandReaders, ReadEveryCommand) {
  const std::string tag = "92 3B 1E 08 0A 03 18";
  const SysTime when = T(2024, 3, 10, 8, 30, 15, 250);
  {
    // 85 is value 1, QU 1 (bits 2–6), S/E set.
    ASDU u = Decode(ParamsWide, "2D 01 06 00 01 00 01 60 00 85");
    EXPECT_EQ(u.GetSingleCmd(), (SingleCommandInfo{0x6001, true, {1, true}, {}}));
  }
  {
    // 86 is DCS 2 with QU 1 and select. 0A is RCS 2 with QU 2 and no select.
    ASDU u = Decode(ParamsWide, "2E 01 06 00 01 00 02 00 00 86");
    EXPECT_EQ(u.GetDoubleCmd(), (DoubleCommandInfo{2, 2, {1, true}, {}}));
    ASDU s = Decode(ParamsWide, "2F 01 06 00 01 00 03 00 00 0A");
    EXPECT_EQ(s.GetStepCmd(), (StepCommandInfo{3, 2, {2, false}, {}}));
  }
  {
    ASDU u = Decode(ParamsWide, "30 01 06 00 01 00 01 00 00 00 40 85");
    EXPECT_EQ(u.GetSetpointNormalCmd(), (SetpointCommandNormalInfo{1, {16384}, {5, true}, {}}));
    ASDU s = Decode(ParamsWide, "31 01 06 00 01 00 01 00 00 FE FF 00");
    EXPECT_EQ(s.GetSetpointCmdScaled(), (SetpointCommandScaledInfo{1, -2, {}, {}}));
    ASDU f = Decode(ParamsWide, "32 01 06 00 01 00 01 60 00 00 00 C0 3F 00");
    EXPECT_EQ(f.GetSetpointFloatCmd(), (SetpointCommandFloatInfo{0x6001, 1.5f, {}, {}}));
    ASDU b = Decode(ParamsWide, "33 01 06 00 01 00 01 00 00 78 56 34 12");
    EXPECT_EQ(b.GetBitsString32Cmd(), (BitsString32CommandInfo{1, 0x12345678, {}}));
  }
  {
    ASDU u = Decode(ParamsWide, "64 01 06 00 01 00 00 00 00 14");
    EXPECT_EQ(u.GetInterrogationCmd(), (std::pair<InfoObjAddr, QualifierOfInterrogation>{0, 20}));
    EXPECT_EQ(u.Unread().size(), 1u);
    // C5 is request 5 with freeze 0xC0. Like interrogation, the qualifier is read without
    // advancing.
    ASDU c = Decode(ParamsWide, "65 01 06 00 01 00 00 00 00 C5");
    EXPECT_EQ(c.GetCounterInterrogationCmd(), (std::pair<InfoObjAddr, QualifierCountCall>{0, {5, 0xC0}}));
    EXPECT_EQ(c.Unread().size(), 1u);
    ASDU r = Decode(ParamsWide, "66 01 05 00 01 00 10 00 00");
    EXPECT_EQ(r.GetReadCmd(), 16u);
  }
  {
    ASDU u = Decode(ParamsWide, "67 01 06 00 01 00 00 00 00 " + tag);
    EXPECT_EQ(u.GetClockSynchronizationCmd(), (std::pair<InfoObjAddr, SysTime>{0, when}));
    ASDU iv = Decode(ParamsWide, "67 01 06 00 01 00 00 00 00 92 3B 9E 08 0A 03 18");
    EXPECT_EQ(iv.GetClockSynchronizationCmd().second, kZeroTime);
    const Params cst_params{2, 0, 2, 3, CST()};
    ASDU cst(cst_params);
    ASSERT_FALSE(cst.UnmarshalBinary(H("67 01 06 00 01 00 00 00 00 " + tag)));
    EXPECT_EQ(cst.GetClockSynchronizationCmd().second, T(2024, 3, 10, 0, 30, 15, 250));
  }
  {
    // AA 55 is accepted as the test pattern and 55 AA is not. Both forms use up the two bytes.
    ASDU ok = Decode(ParamsWide, "68 01 06 00 01 00 00 00 00 AA 55");
    EXPECT_EQ(ok.GetTestCommand(), (std::pair<InfoObjAddr, bool>{0, true}));
    EXPECT_TRUE(ok.Unread().empty());
    ASDU swapped = Decode(ParamsWide, "68 01 06 00 01 00 00 00 00 55 AA");
    EXPECT_EQ(swapped.GetTestCommand(), (std::pair<InfoObjAddr, bool>{0, false}));
    EXPECT_TRUE(swapped.Unread().empty());
  }
  {
    ASDU u = Decode(ParamsWide, "69 01 06 00 01 00 00 00 00 01");
    EXPECT_EQ(u.GetResetProcessCmd(), (std::pair<InfoObjAddr, QualifierOfResetProcessCmd>{0, 1}));
    ASDU d = Decode(ParamsWide, "6A 01 06 00 01 00 00 00 00 E8 03");
    EXPECT_EQ(d.GetDelayAcquireCommand(), (std::pair<InfoObjAddr, std::uint16_t>{0, 1000}));
  }
  {
    // C_TS_TA_1 is refused by decoding; its reader still works on a built area.
    ASDU refused(ParamsWide);
    EXPECT_EQ(refused.UnmarshalBinary(H("6B 01 06 00 01 00 00 00 00 AA 55 " + tag)), ErrTypeIdentifier);
    ASDU u(ParamsWide, Id(C_TS_TA_1, Activation, 1));
    u.AppendBytes(H("00 00 00 AA 55 " + tag));
    const auto r = u.GetTestCommandCP56Time2a();
    EXPECT_EQ(r.Ioa, 0u);
    EXPECT_TRUE(r.Valid);
    EXPECT_EQ(r.Time, when);
  }
  {
    // C3 is kind 3 with both flags. The parameter qualifier is read without advancing.
    ASDU n = Decode(ParamsWide, "6E 01 06 00 01 00 01 00 00 00 40 C3");
    EXPECT_EQ(n.GetParameterNormal(), (ParameterNormalInfo{1, {16384}, {3, true, true}}));
    EXPECT_EQ(n.Unread().size(), 1u);
    ASDU s = Decode(ParamsWide, "6F 01 06 00 01 00 01 00 00 FE FF 41");
    EXPECT_EQ(s.GetParameterScaled(), (ParameterScaledInfo{1, -2, {1, true, false}}));
    ASDU f = Decode(ParamsWide, "70 01 06 00 01 00 01 00 00 00 00 C0 3F 02");
    EXPECT_EQ(f.GetParameterFloat(), (ParameterFloatInfo{1, 1.5f, {2, false, false}}));
    ASDU a = Decode(ParamsWide, "71 01 06 00 01 00 01 00 00 03");
    EXPECT_EQ(a.GetParameterActivation(), (ParameterActivationInfo{1, 3}));
  }
  // A time-tagged command never reaches its reader.
  ASDU sc_ta(ParamsWide);
  EXPECT_EQ(sc_ta.UnmarshalBinary(H("3A 01 06 00 01 00 01 60 00 01 " + tag)), ErrTypeIdentifier);
}

// ---------------------------------------------------------------- malformed units

TEST(AsduMalformed, EveryReaderStaysInsideTheArea) {
  // 0xFF is SQ with 127 elements, so the area is 3 + 127 = 130 bytes. Dropping the last " 01"
  // removes one element, and decoding then faults with ErrEOF.
  std::string seq127 = "01 FF 03 00 01 00 01 00 00";
  for (int i = 0; i < 127; ++i) seq127 += " 01";
  struct Row {
    const char* name;
    std::string raw;
    std::error_code decode;
    // reader -> expected fault; readers not named may fault with EOF or
    // ErrTypeIDNotMatch, or return.
    std::vector<std::pair<std::string_view, std::error_code>> faults;
  };
  const std::vector<Row> rows = {
      {"fewer bytes than the identifier", "64 01 06 00", ErrEOF, {}},
      {"number 0", "64 00 06 00 01 00 00 00 00 14", ErrInfoObjIndexFit, {}},
      {"area one byte short", "64 01 06 00 01 00 00 00 00", ErrEOF, {}},
      {"type 41", "29 01 06 00 01 00 00 00 00 14", ErrTypeIdentifier, {}},
      {"type 107", "6B 01 06 00 01 00 00 00 00 AA 55", ErrTypeIdentifier, {}},
      {"type 200", "C8 01 06 00 01 00 00 00 00 14", ErrTypeIdentifier, {}},
      {"surplus bytes are cut, not read",
       "64 01 06 00 01 00 00 00 00 14 AA 55 00 00 00 00 00 00 00",
       {},
       {{"GetInterrogationCmd", {}},
        {"GetTestCommand", ErrEOF},
        {"GetSinglePoint", ErrTypeIDNotMatch},
        {"GetMeasuredValueFloat", ErrEOF},
        {"GetSingleCmd", ErrTypeIDNotMatch},
        {"GetClockSynchronizationCmd", ErrEOF},
        {"DecodeToEnd", ErrEOF}}},
      {"cause 0 and common address 0 decode", "64 01 00 00 00 00 00 00 00 14", {}, {{"GetInterrogationCmd", {}}}},
      {"address only (C_RD_NA_1)",
       "66 01 05 00 01 00 10 00 00",
       {},
       {{"GetReadCmd", {}},
        {"GetInterrogationCmd", ErrEOF},
        {"GetEndOfInitialization", ErrEOF},
        {"GetParameterActivation", ErrEOF},
        {"GetPackedSinglePointWithSCD", ErrEOF}}},
      {"SQ = 1 with number 0 (address only)", "01 80 03 00 01 00 05 00 00", {}, {{"GetSinglePoint", {}}}},
      {"127 single points in sequence", seq127, {}, {{"GetSinglePoint", {}}, {"DecodeToEnd", ErrEOF}}},
      {"127 single points, one short", seq127.substr(0, seq127.size() - 3), ErrEOF, {}},
      {"single point read as floats",
       "01 01 03 00 01 00 01 00 00 01",
       {},
       {{"GetSinglePoint", {}}, {"GetMeasuredValueFloat", ErrEOF}, {"GetIntegratedTotals", ErrEOF}}},
  };
  for (const Row& r : rows) {
    ASDU u(ParamsWide);
    const Bytes raw = H(r.raw);
    EXPECT_EQ(u.UnmarshalBinary(raw), r.decode) << r.name;
    // A unit whose decode fails is not passed to the readers.
    if (r.decode) continue;
    // The harness runs every reader once on this input and records the fault of each. Whatever the
    // unit, a reader may only return, run out of bytes, or see a type mismatch.
    const auto runs = fuzz::RunEveryReader(ParamsWide, raw);
    ASSERT_EQ(runs.size(), fuzz::EveryReader().size()) << r.name;
    std::map<std::string_view, std::error_code> got;
    for (const auto& run : runs) {
      got[run.reader] = run.fault;
      EXPECT_TRUE(!run.fault || run.fault == ErrEOF || run.fault == ErrTypeIDNotMatch)
          << r.name << " " << run.reader << " " << run.fault.message();
    }
    // Named readers must match exactly. In the surplus row, the interrogation area is 4 bytes, so
    // the cut AA 55 is out of reach and GetTestCommand faults with ErrEOF.
    for (const auto& [reader, fault] : r.faults) EXPECT_EQ(got[reader], fault) << r.name << " " << reader;
  }
}

}  // namespace
}  // namespace right::outputs::iec104service::asdu
