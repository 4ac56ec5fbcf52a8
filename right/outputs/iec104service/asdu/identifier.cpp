/*
 * Maps the identifier fields of a data unit between their wire bytes and readable text, and gives
 * the per-type element length that the length checks and builders use. Type names are found by a
 * linear search of a table of known types. Element lengths come from a 256-entry table built at
 * compile time, so any byte indexes it. Cause names come from a 64-entry table indexed by the
 * 6-bit cause. The parse functions split one byte into fields by mask, and the matching Value
 * methods in the header pack them back.
 */
#include "right/outputs/iec104service/asdu/identifier.h"

#include <array>
#include <string_view>

#include "right/outputs/iec104service/asdu/error.h"

namespace right::outputs::iec104service::asdu {

namespace {

// One entry of the name table; an id not listed here is printed as its number instead.
struct TypeName {
  std::uint8_t id;
  std::string_view name;
};

// The entries are in ascending id order, but String searches the table linearly, so the order does
// not change its result.
constexpr TypeName kTypeNames[] = {
    {1, "M_SP_NA_1"},   {2, "M_SP_TA_1"},   {3, "M_DP_NA_1"},   {4, "M_DP_TA_1"},   {5, "M_ST_NA_1"},
    {6, "M_ST_TA_1"},   {7, "M_BO_NA_1"},   {8, "M_BO_TA_1"},   {9, "M_ME_NA_1"},   {10, "M_ME_TA_1"},
    {11, "M_ME_NB_1"},  {12, "M_ME_TB_1"},  {13, "M_ME_NC_1"},  {14, "M_ME_TC_1"},  {15, "M_IT_NA_1"},
    {16, "M_IT_TA_1"},  {17, "M_EP_TA_1"},  {18, "M_EP_TB_1"},  {19, "M_EP_TC_1"},  {20, "M_PS_NA_1"},
    {21, "M_ME_ND_1"},  {30, "M_SP_TB_1"},  {31, "M_DP_TB_1"},  {32, "M_ST_TB_1"},  {33, "M_BO_TB_1"},
    {34, "M_ME_TD_1"},  {35, "M_ME_TE_1"},  {36, "M_ME_TF_1"},  {37, "M_IT_TB_1"},  {38, "M_EP_TD_1"},
    {39, "M_EP_TE_1"},  {40, "M_EP_TF_1"},  {41, "S_IT_TC_1"},  {45, "C_SC_NA_1"},  {46, "C_DC_NA_1"},
    {47, "C_RC_NA_1"},  {48, "C_SE_NA_1"},  {49, "C_SE_NB_1"},  {50, "C_SE_NC_1"},  {51, "C_BO_NA_1"},
    {58, "C_SC_TA_1"},  {59, "C_DC_TA_1"},  {60, "C_RC_TA_1"},  {61, "C_SE_TA_1"},  {62, "C_SE_TB_1"},
    {63, "C_SE_TC_1"},  {64, "C_BO_TA_1"},  {70, "M_EI_NA_1"},  {81, "S_CH_NA_1"},  {82, "S_RP_NA_1"},
    {83, "S_AR_NA_1"},  {84, "S_KR_NA_1"},  {85, "S_KS_NA_1"},  {86, "S_KC_NA_1"},  {87, "S_ER_NA_1"},
    {90, "S_US_NA_1"},  {91, "S_UQ_NA_1"},  {92, "S_UR_NA_1"},  {93, "S_UK_NA_1"},  {94, "S_UA_NA_1"},
    {95, "S_UC_NA_1"},  {100, "C_IC_NA_1"}, {101, "C_CI_NA_1"}, {102, "C_RD_NA_1"}, {103, "C_CS_NA_1"},
    {104, "C_TS_NA_1"}, {105, "C_RP_NA_1"}, {106, "C_CD_NA_1"}, {107, "C_TS_TA_1"}, {110, "P_ME_NA_1"},
    {111, "P_ME_NB_1"}, {112, "P_ME_NC_1"}, {113, "P_AC_NA_1"}, {120, "F_FR_NA_1"}, {121, "F_SR_NA_1"},
    {122, "F_SC_NA_1"}, {123, "F_LS_NA_1"}, {124, "F_AF_NA_1"}, {125, "F_SG_NA_1"}, {126, "F_DR_TA_1"},
    {127, "F_SC_NB_1"},
};

// Element lengths by type identification; -1: not accepted by the decoder.
constexpr std::array<std::int8_t, 256> MakeInfoObjSize() {
  std::array<std::int8_t, 256> t{};
  // Every slot starts at -1, so any type not set below is refused; for example 41, 58-64, 81-95,
  // 107, 125 and 127 stay -1.
  for (auto& v : t) v = -1;
  constexpr std::int8_t m1[] = {1, 4, 1, 4, 2, 5, 5, 8, 3, 6, 3, 6, 5, 8, 5, 8, 6, 7, 7, 5, 2};  // 1-21
  // Slot 1 + i takes m1[i], so type 13 is i = 12 and gets 5.
  for (int i = 0; i < 21; ++i) t[1 + i] = m1[i];
  constexpr std::int8_t m2[] = {8, 8, 9, 12, 10, 10, 12, 12, 10, 11, 11};  // 30-40
  for (int i = 0; i < 11; ++i) t[30 + i] = m2[i];
  constexpr std::int8_t c1[] = {1, 1, 1, 3, 3, 5, 4};  // 45-51
  for (int i = 0; i < 7; ++i) t[45 + i] = c1[i];
  t[70] = 1;
  constexpr std::int8_t s1[] = {1, 1, 0, 7, 2, 1, 2};  // 100-106
  // Type 102 gets 0, meaning an element of that type has no bytes after its address.
  for (int i = 0; i < 7; ++i) t[100 + i] = s1[i];
  constexpr std::int8_t p1[] = {3, 3, 5, 1};  // 110-113
  for (int i = 0; i < 4; ++i) t[110 + i] = p1[i];
  constexpr std::int8_t f1[] = {6, 7, 4, 5, 4};  // 120-124
  for (int i = 0; i < 5; ++i) t[120 + i] = f1[i];
  // Type 126 is set on its own because 125 and 127 stay refused.
  t[126] = 13;
  return t;
}

// Built once at compile time; it is indexed by an 8-bit value, so every TypeID falls inside the
// table.
constexpr std::array<std::int8_t, 256> kInfoObjSize = MakeInfoObjSize();

// Holds one name for each value of the 6-bit cause field, so any cause from
// ParseCauseOfTransmission has a name; codes without a named Cause get Reserved or Special
// placeholders.
constexpr std::array<std::string_view, 64> kCauseSemantics = {
    "Unused0",
    "Periodic",
    "Background",
    "Spontaneous",
    "Initialized",
    "Request",
    "Activation",
    "ActivationCon",
    "Deactivation",
    "DeactivationCon",
    "ActivationTerm",
    "ReturnInfoRemote",
    "ReturnInfoLocal",
    "FileTransfer",
    "Authentication",
    "SessionKey",
    "UserRoleAndUpdateKey",
    "Reserved17",
    "Reserved18",
    "Reserved19",
    "InterrogatedByStation",
    "InterrogatedByGroup1",
    "InterrogatedByGroup2",
    "InterrogatedByGroup3",
    "InterrogatedByGroup4",
    "InterrogatedByGroup5",
    "InterrogatedByGroup6",
    "InterrogatedByGroup7",
    "InterrogatedByGroup8",
    "InterrogatedByGroup9",
    "InterrogatedByGroup10",
    "InterrogatedByGroup11",
    "InterrogatedByGroup12",
    "InterrogatedByGroup13",
    "InterrogatedByGroup14",
    "InterrogatedByGroup15",
    "InterrogatedByGroup16",
    "RequestByGeneralCounter",
    "RequestByGroup1Counter",
    "RequestByGroup2Counter",
    "RequestByGroup3Counter",
    "RequestByGroup4Counter",
    "Reserved42",
    "Reserved43",
    "UnknownTypeID",
    "UnknownCOT",
    "UnknownCA",
    "UnknownIOA",
    "Special48",
    "Special49",
    "Special50",
    "Special51",
    "Special52",
    "Special53",
    "Special54",
    "Special55",
    "Special56",
    "Special57",
    "Special58",
    "Special59",
    "Special60",
    "Special61",
    "Special62",
    "Special63",
};

}  // namespace

// Returns the first match in the table; an id missing from it, such as 200, gives "TID<200>".
std::string String(TypeID t) {
  for (const auto& n : kTypeNames) {
    if (n.id == t) return "TID<" + std::string(n.name) + ">";
  }
  return "TID<" + std::to_string(static_cast<unsigned>(t)) + ">";
}

// On a refused type, size keeps whatever the caller set and ErrTypeIdentifier is returned; type 13
// sets size to 5, and type 41 fails.
std::error_code GetInfoObjSize(TypeID t, int& size) {
  const int s = kInfoObjSize[static_cast<std::uint8_t>(t)];
  if (s < 0) return ErrTypeIdentifier;
  size = s;
  return {};
}

std::string VariableStruct::String() const {
  if (IsSequence) return "VSQ<sq," + std::to_string(Number) + ">";
  return "VSQ<" + std::to_string(Number) + ">";
}

VariableStruct ParseVariableStruct(std::uint8_t b) {
  // The low 7 bits are the count and bit 7 is the SQ flag, so 0x85 gives Number 5 with IsSequence
  // true.
  return VariableStruct{static_cast<std::uint8_t>(b & 0x7F), (b & 0x80) != 0};
}

std::string CauseOfTransmission::String() const {
  // Causes come from ParseCauseOfTransmission or the constants (0-63); any
  // other value is shown by its number.
  std::string s = "COT<";
  if (Cause < kCauseSemantics.size()) {
    s += kCauseSemantics[Cause];
  } else {
    s += std::to_string(static_cast<unsigned>(Cause));
  }
  // The flags follow the name in a fixed order, neg before test; cause 7 with both flags set gives
  // "COT<ActivationCon,neg,test>".
  if (IsNegative && IsTest) {
    s += ",neg,test";
  } else if (IsNegative) {
    s += ",neg";
  } else if (IsTest) {
    s += ",test";
  }
  return s + ">";
}

CauseOfTransmission ParseCauseOfTransmission(std::uint8_t b) {
  // Bit 7 is T, bit 6 is P/N and bits 0-5 are the cause, in the field order of
  // CauseOfTransmission. So 0xC7 gives test, negative, cause 7, and Value() packs that back to
  // 0xC7.
  return CauseOfTransmission{(b & 0x80) != 0, (b & 0x40) != 0, static_cast<Cause>(b & 0x3F)};
}

std::string Identifier::String() const {
  // A zero originator is left out of the text entirely.
  if (OrigAddr == 0) return asdu::String(Type) + " " + Coa.String() + " @" + std::to_string(CommonAddr);
  return asdu::String(Type) + " " + Coa.String() + " " + std::to_string(OrigAddr) + "@" + std::to_string(CommonAddr) +
         " ";
}

}  // namespace right::outputs::iec104service::asdu
