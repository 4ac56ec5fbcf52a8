// The expression language of calculated tags: any text parsed, and what
// parses evaluated with parameters of every type.
#include <cstdint>
#include <string>

#include "left/inputs/calculate/expr/expr.h"

namespace expr = left::inputs::calculate::expr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = size ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
  std::string err;
  auto e = expr::Expression::Parse(text, expr::CalculateFunctions(), &err);
  if (!e) return 0;
  static const expr::Parameters params = {{"a", 1.5},          {"b", true},          {"c", std::string("text")},
                                          {"dev1.t1", -2.0},   {"z", 0.0},           {"big", 1e308},
                                          {"n", expr::Value{}}, {"s", std::string()}};
  expr::Value out;
  e->Evaluate(params, out, &err);
  e->Evaluate({}, out, &err);
  return 0;
}
