/*
 * Gives the package's Errc codes a std::error_category named "asdu" whose message() maps each code
 * to its text, and builds the exported Err* constants from that category. Because ErrorCategory
 * hands out one function-local instance, every code made through make_error_code shares the same
 * category object, so codes compare equal by category and value.
 */
#include "right/outputs/iec104service/asdu/error.h"

namespace right::outputs::iec104service::asdu {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "asdu"; }
  // Values that match no enumerator, such as 0 or anything above EndOfData, fall through to the
  // generic text; 99 gives "asdu: unknown error 99".
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::TypeIdentifier:
        return "asdu: type identification unknown";
      case Errc::CauseZero:
        return "asdu: cause of transmission 0 is not used";
      case Errc::CommonAddrZero:
        return "asdu: common address 0 is not used";
      case Errc::Param:
        return "asdu: system parameter out of range";
      case Errc::OriginAddrFit:
        return "asdu: originator address not allowed with cause size 1 system parameter";
      case Errc::CommonAddrFit:
        return "asdu: common address exceeds size system parameter";
      case Errc::InfoObjAddrFit:
        return "asdu: information object address exceeds size system parameter";
      case Errc::InfoObjIndexFit:
        return "asdu: information object index not in [1, 127]";
      case Errc::LengthOutOfRange:
        // The limit in the text is taken from ASDUSizeMax, so it follows any change to that
        // constant.
        return "asdu: asdu filed length large than max " + std::to_string(ASDUSizeMax);
      case Errc::NotAnyObjInfo:
        return "asdu: not any object information";
      case Errc::TypeIDNotMatch:
        return "asdu: type identifier doesn't match call or time tag";
      case Errc::CmdCause:
        return "asdu: cause of transmission for command not standard requirement";
      case Errc::EndOfData:
        return "EOF";
    }
    return "asdu: unknown error " + std::to_string(ev);
  }
};

}  // namespace

const std::error_category& ErrorCategory() {
  // Built on first call; C++ guarantees this initialisation runs once even under concurrent calls,
  // and the single object is what category comparisons rely on.
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), ErrorCategory()}; }

// ErrorCategory builds its object on first use, so these constants do not depend on the order in
// which this file's namespace-scope objects are initialised.
const std::error_code ErrTypeIdentifier = make_error_code(Errc::TypeIdentifier);
const std::error_code ErrCauseZero = make_error_code(Errc::CauseZero);
const std::error_code ErrCommonAddrZero = make_error_code(Errc::CommonAddrZero);
const std::error_code ErrParam = make_error_code(Errc::Param);
const std::error_code ErrOriginAddrFit = make_error_code(Errc::OriginAddrFit);
const std::error_code ErrCommonAddrFit = make_error_code(Errc::CommonAddrFit);
const std::error_code ErrInfoObjAddrFit = make_error_code(Errc::InfoObjAddrFit);
const std::error_code ErrInfoObjIndexFit = make_error_code(Errc::InfoObjIndexFit);
const std::error_code ErrLengthOutOfRange = make_error_code(Errc::LengthOutOfRange);
const std::error_code ErrNotAnyObjInfo = make_error_code(Errc::NotAnyObjInfo);
const std::error_code ErrTypeIDNotMatch = make_error_code(Errc::TypeIDNotMatch);
const std::error_code ErrCmdCause = make_error_code(Errc::CmdCause);
const std::error_code ErrEOF = make_error_code(Errc::EndOfData);

}  // namespace right::outputs::iec104service::asdu
