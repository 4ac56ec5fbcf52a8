/*
 * Tests the calculated-tag expression evaluator only through Parse and Evaluate. A table test
 * parses each case with the calculate function table and then checks one of three outcomes: a
 * parse failure, an evaluation failure against kParams, or an exact value. Exact error texts are
 * compared only when a case gives one. Further tests check that non-finite numbers come back as
 * results, that one parsed expression works with changing parameters, that a custom function table
 * outlives its source map, and that very deep nesting is refused.
 */
#include "left/inputs/calculate/expr/expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace left::inputs::calculate::expr {
namespace {

// The outcome a case expects; a case that wants ParseError never reaches Evaluate.
enum class Want { Value, ParseError, EvalError };

// The value is compared as a whole variant, so its type matters: numbers are written as 7.0 and
// texts as std::string(...), so that the expected value holds the number or text alternative.
struct Case {
  const char* expr;
  Want want;
  Value value;                  // for Want::Value
  // With nullptr, any non-empty message passes.
  const char* error = nullptr;  // for the errors: the exact message, or nullptr for any
};

// The switch follows the order of Value's alternatives: 1 is number, 2 is boolean, 3 is text, and
// monostate falls to the default. std::to_string prints six decimals, so 2.5 shows as "number
// 2.500000".
std::string Show(const Value& v) {
  switch (v.index()) {
    case 1:
      return "number " + std::to_string(std::get<double>(v));
    case 2:
      return std::get<bool>(v) ? "boolean true" : "boolean false";
    case 3:
      return "text \"" + std::get<std::string>(v) + "\"";
    default:
      return "none";
  }
}

// The operands as the calculated-tag input passes them: numbers under the
// tag ids, which may hold any character but "]".
const Parameters kParams = {
    {"dev1.t1", 5.0},
    {"dev1.t2", 3.0},
    {"zero", 0.0},
    {"neg", -2.5},
    {"frac", 0.4},
    {"温度 #1", 21.5},
    {"name", std::string("pump")},
    {"on", true},
    {"a b(c)", 7.0},
};

TEST(CalculateExpr, Table) {
  // Worked cases: "2 ** 3 ** 2" is 2**9 = 512, not 8**2 = 64, so the exponent is
  // right-associative. "-2 ** 2" is -4, so the exponent binds tighter than unary minus. "-7 % 3"
  // is -1, so the remainder keeps the dividend's sign. ".5 + 1.5e1 + 0x10" is 0.5 + 15 + 16 =
  // 31.5.
  const Case cases[] = {
      // Literals, parameters, precedence and associativity.
      {"1 + 2 * 3", Want::Value, 7.0},
      {"(1 + 2) * 3", Want::Value, 9.0},
      {"10 - 4 - 3", Want::Value, 3.0},
      {"2 ** 3 ** 2", Want::Value, 512.0},
      {"-2 ** 2", Want::Value, -4.0},
      {"2 ** -1", Want::Value, 0.5},
      {"2 ^ 3", Want::Value, 8.0},
      {"[dev1.t1]^2", Want::Value, 25.0},
      {"2 ^ 3 ^ 2", Want::Value, 512.0},
      {"2 ^ 3 ** 2", Want::Value, 512.0},
      {"-2 ^ 2", Want::Value, -4.0},
      {"2 * 3 ^ 2", Want::Value, 18.0},
      {"[neg] ^ 2 > 6", Want::Value, true},
      {"7 % 3", Want::Value, 1.0},
      {"-7 % 3", Want::Value, -1.0},
      {"8 / 4 / 2", Want::Value, 1.0},
      {".5 + 1.5e1 + 0x10", Want::Value, 31.5},
      {" [dev1.t1]*2", Want::Value, 10.0},
      {" [dev1.t1] > [dev1.t2] ", Want::Value, true},
      {"[dev1.t1] >= 5 && [dev1.t2] < 3", Want::Value, false},
      {"[dev1.t1] <= 5 || [dev1.t2] < 3", Want::Value, true},
      {"dev1.t1 + dev1.t2", Want::Value, 8.0},
      {"[温度 #1] - 1.5", Want::Value, 20.0},
      {"[a b(c)] + 1", Want::Value, 8.0},
      {"-[neg]", Want::Value, 2.5},
      {"+[neg]", Want::Value, -2.5},
      {"!([dev1.t1] > 1)", Want::Value, false},
      {"!!true", Want::Value, true},
      {"[dev1.t1] > 1 ? 'high' : 'low'", Want::Value, std::string("high")},
      {"false ? 1 : true ? 2 : 3", Want::Value, 2.0},
      {"1 + 1 == 2", Want::Value, true},
      {"1 == true", Want::Value, false},
      {"'a' != 'b'", Want::Value, true},
      {"'abc' < 'abd'", Want::Value, true},
      {"[name] + '-' + 2.5", Want::Value, std::string("pump-2.5")},
      {"\"say \\\"hi\\\"\" + ''", Want::Value, std::string("say \"hi\"")},
      {"[on] && [dev1.t1] == 5", Want::Value, true},
      {"true", Want::Value, true},
      // Short-circuit: the right side is not evaluated.
      {"false && [missing] > 1", Want::Value, false},
      {"true || max(1)", Want::Value, true},

      // The user functions.
      {"max([dev1.t1], [dev1.t2])", Want::Value, 5.0},
      {"min([dev1.t1], [dev1.t2])", Want::Value, 3.0},
      {"max(-1, min(4, 2)) * 2", Want::Value, 4.0},
      {"abs([neg])", Want::Value, 2.5},
      {"abs(3)", Want::Value, 3.0},
      {"not([frac])", Want::Value, true},
      {"not(0.7)", Want::Value, true},
      {"not(-0.5)", Want::Value, true},
      {"not(1.2)", Want::Value, false},
      {"not(-3)", Want::Value, false},
      {"max ( 1 , 2 )", Want::Value, 2.0},
      {"max([dev1.t1])", Want::EvalError, {}, "max must have two args"},
      {"max(1, 2, 3)", Want::EvalError, {}, "max must have two args"},
      {"min()", Want::EvalError, {}, "min must have two args"},
      {"abs(1, 2)", Want::EvalError, {}, "abs must have one arg"},
      {"abs()", Want::EvalError, {}, "abs must have one arg"},
      {"not(1, 0)", Want::EvalError, {}, "not must have one arg"},
      {"not()", Want::EvalError, {}, "not must have one arg"},
      {"max([dev1.t1] > 1, 2)", Want::EvalError, {}, "max needs number arguments"},
      {"abs('x')", Want::EvalError, {}, "abs needs number arguments"},

      // Evaluation errors.
      {"[C] + 1", Want::EvalError, {}, "no parameter \"C\" found"},
      {"[missing]", Want::EvalError, {}, "no parameter \"missing\" found"},
      {"[dev1.t1] && true", Want::EvalError, {}, "operator && does not apply to number"},
      {"!1", Want::EvalError, {}, "operator ! does not apply to number"},
      {"-'a'", Want::EvalError, {}, "operator - does not apply to text"},
      {"true + 1", Want::EvalError, {}, "operator + does not apply to boolean and number"},
      {"'a' * 2", Want::EvalError, {}, "operator * does not apply to text and number"},
      {"'a' < 1", Want::EvalError, {}, "operator < does not apply to text and number"},
      {"'a' ^ 2", Want::EvalError, {}, "operator ^ does not apply to text and number"},
      {"true ** 2", Want::EvalError, {}, "operator ** does not apply to boolean and number"},
      {"1 ? 2 : 3", Want::EvalError, {}, nullptr},
      {"'a' + true", Want::EvalError, {}, nullptr},

      // Parse errors.
      {"", Want::ParseError, {}, "empty expression"},
      {"   ", Want::ParseError, {}, "empty expression"},
      {"1 +", Want::ParseError, {}, nullptr},
      {"(1 + 2", Want::ParseError, {}, nullptr},
      {"1 + 2)", Want::ParseError, {}, nullptr},
      {"[dev1.t1", Want::ParseError, {}, nullptr},
      {"'open", Want::ParseError, {}, nullptr},
      {"1 2", Want::ParseError, {}, nullptr},
      {"3abc", Want::ParseError, {}, nullptr},
      {"1 = 1", Want::ParseError, {}, nullptr},
      {"1 & 1", Want::ParseError, {}, nullptr},
      {"2 ^", Want::ParseError, {}, nullptr},
      {"2 ^^ 3", Want::ParseError, {}, nullptr},
      {"1 ? 2", Want::ParseError, {}, nullptr},
      {"max(1,)", Want::ParseError, {}, nullptr},
      {"sqrt(4)", Want::ParseError, {}, "undefined function \"sqrt\" at position 1"},
      {"0x", Want::ParseError, {}, nullptr},
      {"#", Want::ParseError, {}, nullptr},
  };
  for (const Case& c : cases) {
    // Every failure below is tagged with the expression text.
    SCOPED_TRACE(c.expr);
    std::string err;
    auto e = Expression::Parse(c.expr, CalculateFunctions(), &err);
    if (c.want == Want::ParseError) {
      EXPECT_FALSE(e.has_value());
      EXPECT_FALSE(err.empty());
      if (c.error) {
        EXPECT_EQ(err, c.error);
      }
      continue;
    }
    // ASSERT ends the test here, printing the parser's message, because the evaluation below would
    // dereference an empty optional.
    ASSERT_TRUE(e.has_value()) << err;
    Value v;
    // v starts as none, so a failed expectation shows whatever Evaluate left in it.
    bool ok = e->Evaluate(kParams, v, &err);
    if (c.want == Want::EvalError) {
      EXPECT_FALSE(ok) << Show(v);
      EXPECT_FALSE(err.empty());
      if (c.error) {
        EXPECT_EQ(err, c.error);
      }
      continue;
    }
    ASSERT_TRUE(ok) << err;
    // Variant equality compares the alternative first, so the number 1.0 never equals the boolean
    // true.
    EXPECT_EQ(v, c.value) << Show(v) << " want " << Show(c.value);
  }
}

// Division by zero and overflow give numbers, not errors: the caller drops
// infinite and NaN results.
TEST(CalculateExpr, NonFiniteNumbersAreResultsNotErrors) {
  // nan selects the NaN check; otherwise inf gives the sign the infinity must have.
  const struct {
    const char* expr;
    bool nan;
    double inf;  // +1 or -1 for an infinity
  } cases[] = {
      {"[dev1.t1] / [zero]", false, 1},
      {"-1 / 0", false, -1},
      {"[zero] / 0", true, 0},
      {"5 % 0", true, 0},
      {"1e400", false, 1},
      {"10 ** 400", false, 1},
      {"10 ^ 400", false, 1},
      {"0 ^ -1", false, 1},
      {"(-8) ** 0.5", true, 0},
      {"max(0/0, 1)", true, 0},
  };
  // Examples: "1e400" overflows the literal to +inf, "0 ^ -1" is 1/0 = +inf, and "5 % 0" and "(-8)
  // ** 0.5" are NaN.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    std::string err;
    auto e = Expression::Parse(c.expr, CalculateFunctions(), &err);
    ASSERT_TRUE(e) << err;
    Value v;
    ASSERT_TRUE(e->Evaluate(kParams, v, &err)) << err;
    // Even a non-finite result must still be a number, not none.
    ASSERT_TRUE(std::holds_alternative<double>(v));
    double d = std::get<double>(v);
    if (c.nan) {
      EXPECT_TRUE(std::isnan(d)) << d;
    } else {
      // "-1 / 0" must be -inf: d > 0 is false, and so is c.inf > 0 with c.inf at -1.
      EXPECT_TRUE(std::isinf(d) && (d > 0) == (c.inf > 0)) << d;
    }
  }
}

// One parse serves three evaluations: x = 15 takes the first branch, giving 15 - 10 = 5; x = 4
// gives 4; an empty map fails naming x.
TEST(CalculateExpr, ParsedOnceEvaluatedWithChangingParameters) {
  std::string err;
  auto e = Expression::Parse("[x] > 10 ? [x] - 10 : [x]", CalculateFunctions(), &err);
  ASSERT_TRUE(e) << err;
  Value v;
  ASSERT_TRUE(e->Evaluate({{"x", 15.0}}, v));
  EXPECT_EQ(v, Value(5.0));
  ASSERT_TRUE(e->Evaluate({{"x", 4.0}}, v));
  EXPECT_EQ(v, Value(4.0));
  // err still holds the empty parse message; Evaluate overwrites it with the missing-parameter
  // text.
  EXPECT_FALSE(e->Evaluate({}, v, &err));
  EXPECT_EQ(err, "no parameter \"x\" found");
}

// Functions are looked up by name in whatever table Parse is given, so names outside
// CalculateFunctions work and its own names can be absent.
TEST(CalculateExpr, CustomFunctionTable) {
  Functions fns = {
      {"twice", [](const std::vector<Value>& a) -> Value { return std::get<double>(a.at(0)) * 2; }},
      {"boom", [](const std::vector<Value>&) -> Value { throw EvalError("boom failed"); }},
      {"none", [](const std::vector<Value>&) -> Value { return {}; }},
  };
  std::string err;
  Value v;
  auto e = Expression::Parse("twice(4) + 1", fns, &err);
  ASSERT_TRUE(e) << err;
  ASSERT_TRUE(e->Evaluate({}, v));
  EXPECT_EQ(v, Value(9.0));
  // The table is copied: the parsed expression outlives it.
  fns.clear();
  ASSERT_TRUE(e->Evaluate({}, v));
  EXPECT_EQ(v, Value(9.0));

  // This table has no max or twice, so only boom and none parse against it.
  Functions others = {{"boom", [](const std::vector<Value>&) -> Value { throw EvalError("boom failed"); }},
                      {"none", [](const std::vector<Value>&) -> Value { return {}; }}};
  auto b = Expression::Parse("boom()", others, &err);
  ASSERT_TRUE(b);
  // The EvalError thrown inside the function becomes err word for word.
  EXPECT_FALSE(b->Evaluate({}, v, &err));
  EXPECT_EQ(err, "boom failed");
  auto n = Expression::Parse("none()", others, &err);
  ASSERT_TRUE(n);
  ASSERT_TRUE(n->Evaluate({}, v));
  // A function may return none; Evaluate still succeeds and passes it on.
  EXPECT_EQ(TypeName(v), "none");
  // The parse error names the function and its place; position 1 is the first character of the
  // text.
  EXPECT_FALSE(Expression::Parse("max(1, 2)", others, &err));
  EXPECT_EQ(err, "undefined function \"max\" at position 1");
}

// 100000 open parentheses and a left-nested chain of 100000 additions must both be refused with a
// message rather than exhausting the stack. A 500-term sum must parse and evaluate to 500, so the
// depth limit lies between those two sizes.
TEST(CalculateExpr, DeepNestingIsRefusedNotACrash) {
  std::string deep(100000, '(');
  std::string err;
  EXPECT_FALSE(Expression::Parse(deep + "1" + std::string(100000, ')'), CalculateFunctions(), &err));
  EXPECT_EQ(err, "expression nested too deeply");
  std::string chain = "1";
  for (int i = 0; i < 100000; i++) chain += "+1";
  EXPECT_FALSE(Expression::Parse(chain, CalculateFunctions(), &err));
  EXPECT_EQ(err, "expression nested too deeply");
  // A realistic long expression is fine.
  std::string sum = "0";
  for (int i = 0; i < 500; i++) sum += "+1";
  auto e = Expression::Parse(sum, CalculateFunctions(), &err);
  ASSERT_TRUE(e) << err;
  Value v;
  ASSERT_TRUE(e->Evaluate({}, v));
  EXPECT_EQ(v, Value(500.0));
}

}  // namespace
}  // namespace left::inputs::calculate::expr
