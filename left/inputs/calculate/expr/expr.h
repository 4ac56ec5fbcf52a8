// The expression language of calculated tags: a small typed evaluator.
//
// Values are numbers (64-bit floating point), booleans and texts. The language:
//   literals     12  1.5  .5  2e3  0x1F  'text'  "text"  true  false
//   parameters   [any name but "]"]   or a bare name such as dev1.t1
//   operators    by falling precedence:
//                  ?:   (right-associative; the condition must be a boolean)
//                  ||   &&          (booleans; the right side only when needed)
//                  ==  !=           (any types; values of different types differ)
//                  <  <=  >  >=     (two numbers or two texts)
//                  +  -             (+ on a text joins texts, numbers shown short)
//                  *  /  %          (numbers; x/0 gives an infinity or NaN)
//                  unary - + !
//                  **  ^            (exponent, right-associative)
//   calls        name(arg, ...) resolved through the function table at parse
//
// Parsing and evaluating fail separately: a text that is not an expression,
// or calls a function the table does not hold, fails to parse; a missing
// parameter, an operator given the wrong types or a failing function fails the
// evaluation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace left::inputs::calculate::expr {

// None (monostate), number, boolean or text.
using Value = std::variant<std::monostate, double, bool, std::string>;

// "none", "number", "boolean" or "text".
std::string_view TypeName(const Value& v);

// Thrown by a function to fail the evaluation with its message.
class EvalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Function = std::function<Value(const std::vector<Value>& args)>;
using Functions = std::map<std::string, Function, std::less<>>;
using Parameters = std::map<std::string, Value, std::less<>>;

class Expression {
 public:
  // Parses `text`, resolving calls through `functions` (copied in). On a parse
  // error returns nothing with `err` set.
  static std::optional<Expression> Parse(std::string_view text, const Functions& functions, std::string* err = nullptr);

  // Evaluates with the parameter values. On an evaluation error returns false
  // with `err` set to its message (a function's own message unchanged).
  bool Evaluate(const Parameters& params, Value& out, std::string* err = nullptr) const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

// The functions of calculated tags:
//   max(a, b)  the larger number      "max must have two args"
//   min(a, b)  the smaller number     "min must have two args"
//   abs(x)     the absolute value     "abs must have one arg"
//   not(x)     true when x truncated toward zero is 0, else false
//                                     "not must have one arg"
// Arguments that are not numbers fail with "<name> needs number arguments".
const Functions& CalculateFunctions();

}  // namespace left::inputs::calculate::expr
