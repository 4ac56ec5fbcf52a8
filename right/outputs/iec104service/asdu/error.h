// Error values of the IEC 104 data-unit codec and the decoding fault that the
// element and object readers raise.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace right::outputs::iec104service::asdu {

// Codes of the package's error values (category "asdu").
enum class Errc {
  TypeIdentifier = 1,
  CauseZero,
  CommonAddrZero,
  Param,
  OriginAddrFit,
  CommonAddrFit,
  InfoObjAddrFit,
  InfoObjIndexFit,
  LengthOutOfRange,
  NotAnyObjInfo,
  TypeIDNotMatch,
  CmdCause,
  EndOfData,  // "EOF": fewer bytes than the data needs
};

const std::error_category& ErrorCategory();
std::error_code make_error_code(Errc e);

// Maximum length of a data unit (the link layer's APDU carries at most 253
// bytes after start byte and length, 4 of them the control field).
inline constexpr int ASDUSizeMax = 249;

extern const std::error_code ErrTypeIdentifier;    // "asdu: type identification unknown"
extern const std::error_code ErrCauseZero;         // "asdu: cause of transmission 0 is not used"
extern const std::error_code ErrCommonAddrZero;    // "asdu: common address 0 is not used"
extern const std::error_code ErrParam;             // "asdu: system parameter out of range"
extern const std::error_code ErrOriginAddrFit;     // originator address with cause size 1
extern const std::error_code ErrCommonAddrFit;     // common address exceeds its size
extern const std::error_code ErrInfoObjAddrFit;    // information object address exceeds its size
extern const std::error_code ErrInfoObjIndexFit;   // "asdu: information object index not in [1, 127]"
extern const std::error_code ErrLengthOutOfRange;  // "asdu: asdu filed length large than max 249"
extern const std::error_code ErrNotAnyObjInfo;     // "asdu: not any object information"
extern const std::error_code ErrTypeIDNotMatch;    // "asdu: type identifier doesn't match call or time tag"
extern const std::error_code ErrCmdCause;          // "asdu: cause of transmission for command not standard requirement"
extern const std::error_code ErrEOF;               // "EOF"

// Raised by the readers of a decoded unit: reading past the end of the
// information-object area ("EOF"), an address size other than 1-3 (ErrParam)
// or a type identification the reader does not serve (ErrTypeIDNotMatch).
// what() is the error's text.
class DecodeFault : public std::runtime_error {
 public:
  explicit DecodeFault(std::error_code code) : std::runtime_error(code.message()), code_(code) {}
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

}  // namespace right::outputs::iec104service::asdu

template <>
struct std::is_error_code_enum<right::outputs::iec104service::asdu::Errc> : std::true_type {};
