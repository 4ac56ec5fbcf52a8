// The data unit identifier: type identification, variable structure
// qualifier, cause of transmission, originator and common address.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace right::outputs::iec104service::asdu {

// Type identification (any byte value; the named ones below).
enum TypeID : std::uint8_t {
  // monitor direction, process information
  M_SP_NA_1 = 1,
  M_SP_TA_1 = 2,
  M_DP_NA_1 = 3,
  M_DP_TA_1 = 4,
  M_ST_NA_1 = 5,
  M_ST_TA_1 = 6,
  M_BO_NA_1 = 7,
  M_BO_TA_1 = 8,
  M_ME_NA_1 = 9,
  M_ME_TA_1 = 10,
  M_ME_NB_1 = 11,
  M_ME_TB_1 = 12,
  M_ME_NC_1 = 13,
  M_ME_TC_1 = 14,
  M_IT_NA_1 = 15,
  M_IT_TA_1 = 16,
  M_EP_TA_1 = 17,
  M_EP_TB_1 = 18,
  M_EP_TC_1 = 19,
  M_PS_NA_1 = 20,
  M_ME_ND_1 = 21,
  M_SP_TB_1 = 30,
  M_DP_TB_1 = 31,
  M_ST_TB_1 = 32,
  M_BO_TB_1 = 33,
  M_ME_TD_1 = 34,
  M_ME_TE_1 = 35,
  M_ME_TF_1 = 36,
  M_IT_TB_1 = 37,
  M_EP_TD_1 = 38,
  M_EP_TE_1 = 39,
  M_EP_TF_1 = 40,
  S_IT_TC_1 = 41,
  // control direction, process information
  C_SC_NA_1 = 45,
  C_DC_NA_1 = 46,
  C_RC_NA_1 = 47,
  C_SE_NA_1 = 48,
  C_SE_NB_1 = 49,
  C_SE_NC_1 = 50,
  C_BO_NA_1 = 51,
  C_SC_TA_1 = 58,
  C_DC_TA_1 = 59,
  C_RC_TA_1 = 60,
  C_SE_TA_1 = 61,
  C_SE_TB_1 = 62,
  C_SE_TC_1 = 63,
  C_BO_TA_1 = 64,
  // monitor direction, system information
  M_EI_NA_1 = 70,
  // secure authentication
  S_CH_NA_1 = 81,
  S_RP_NA_1 = 82,
  S_AR_NA_1 = 83,
  S_KR_NA_1 = 84,
  S_KS_NA_1 = 85,
  S_KC_NA_1 = 86,
  S_ER_NA_1 = 87,
  S_US_NA_1 = 90,
  S_UQ_NA_1 = 91,
  S_UR_NA_1 = 92,
  S_UK_NA_1 = 93,
  S_UA_NA_1 = 94,
  S_UC_NA_1 = 95,
  // control direction, system information
  C_IC_NA_1 = 100,
  C_CI_NA_1 = 101,
  C_RD_NA_1 = 102,
  C_CS_NA_1 = 103,
  C_TS_NA_1 = 104,
  C_RP_NA_1 = 105,
  C_CD_NA_1 = 106,
  C_TS_TA_1 = 107,
  // control direction, parameters
  P_ME_NA_1 = 110,
  P_ME_NB_1 = 111,
  P_ME_NC_1 = 112,
  P_AC_NA_1 = 113,
  // file transfer
  F_FR_NA_1 = 120,
  F_SR_NA_1 = 121,
  F_SC_NA_1 = 122,
  F_LS_NA_1 = 123,
  F_AF_NA_1 = 124,
  F_SG_NA_1 = 125,
  F_DR_TA_1 = 126,
  F_SC_NB_1 = 127,
};

// "TID<mnemonic>", or "TID<number>" for a value without a name.
std::string String(TypeID t);

// Element length (bytes, without the address) of one information element of
// `t`; ErrTypeIdentifier for the types the decoder does not accept.
std::error_code GetInfoObjSize(TypeID t, int& size);

// Cause of transmission (6 bits on the wire).
enum Cause : std::uint8_t {
  Unused0 = 0,
  Periodic = 1,
  Background = 2,
  Spontaneous = 3,
  Initialized = 4,
  Request = 5,
  Activation = 6,
  ActivationCon = 7,
  Deactivation = 8,
  DeactivationCon = 9,
  ActivationTerm = 10,
  ReturnInfoRemote = 11,
  ReturnInfoLocal = 12,
  FileTransfer = 13,
  Authentication = 14,
  SessionKey = 15,
  UserRoleAndUpdateKey = 16,
  InterrogatedByStation = 20,
  InterrogatedByGroup1 = 21,
  InterrogatedByGroup16 = 36,
  RequestByGeneralCounter = 37,
  RequestByGroup1Counter = 38,
  RequestByGroup4Counter = 41,
  UnknownTypeID = 44,
  UnknownCOT = 45,
  UnknownCA = 46,
  UnknownIOA = 47,
};

using OriginAddr = std::uint8_t;
using CommonAddr = std::uint16_t;
using InfoObjAddr = std::uint32_t;

inline constexpr CommonAddr InvalidCommonAddr = 0;
inline constexpr CommonAddr GlobalCommonAddr = 65535;

// Variable structure qualifier.
struct VariableStruct {
  std::uint8_t Number = 0;  // 0-127
  bool IsSequence = false;  // SQ

  std::uint8_t Value() const { return static_cast<std::uint8_t>(Number | (IsSequence ? 0x80 : 0)); }
  // "VSQ<n>" or "VSQ<sq,n>"
  std::string String() const;
  bool operator==(const VariableStruct&) const = default;
};
VariableStruct ParseVariableStruct(std::uint8_t b);

struct CauseOfTransmission {
  bool IsTest = false;      // T
  bool IsNegative = false;  // P/N
  asdu::Cause Cause = Unused0;

  std::uint8_t Value() const {
    return static_cast<std::uint8_t>(Cause | (IsNegative ? 0x40 : 0) | (IsTest ? 0x80 : 0));
  }
  // "COT<name[,neg][,test]>"
  std::string String() const;
  bool operator==(const CauseOfTransmission&) const = default;
};
CauseOfTransmission ParseCauseOfTransmission(std::uint8_t b);

struct Identifier {
  TypeID Type{};
  VariableStruct Variable;
  CauseOfTransmission Coa;
  OriginAddr OrigAddr = 0;
  asdu::CommonAddr CommonAddr = 0;

  // "TID<..> COT<..> @ca", or "TID<..> COT<..> orig@ca " with an originator.
  std::string String() const;
  bool operator==(const Identifier&) const = default;
};

}  // namespace right::outputs::iec104service::asdu
