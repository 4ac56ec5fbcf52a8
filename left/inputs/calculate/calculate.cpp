/*
 * Runs calculated tags. Start parses the task rows, trims each id and expression, and puts operand
 * ids in place of the [A] to [D] placeholders. It then starts a periodic job on the worker pool.
 * On each cycle, timerCalculate reads every operand from the latest-value cache as a number, then
 * parses and evaluates the expression with the expr evaluator. It turns the outcome into at most
 * one record per tag, and the records go to the read path as one batch. Start and the periodic job
 * both use calculateTags_, so Start stops the old job before rebuilding the list.
 */
#include "left/inputs/calculate/calculate.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "left/inputs/taskRows/taskRows.h"
#include "leftcache/cache/cache.h"
#include "utils/strings.h"

namespace left::inputs::calculate {
namespace {

// The length of the white-space character (Unicode White_Space, UTF-8) at
// the start of `s`, or 0.
size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // Matches the ASCII space and the control characters from tab through carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    return d == 0x85 || d == 0xA0 ? 2 : 0;  // NEL, NBSP
  }
  if (s.size() < 3) return 0;
  unsigned char d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
  if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
  if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
  if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character that ends `s`, or 0.
size_t SpaceBefore(std::string_view s) {
  // Tries suffixes of one to three bytes. A length counts only when SpaceAt reads exactly that
  // whole suffix as one character. For "a" followed by the two NBSP bytes, n=1 gives 0 and n=2
  // gives 2.
  for (size_t n = 1; n <= 3 && n <= s.size(); n++) {
    if (SpaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string TrimSpace(std::string_view s) {
  // Strips repeatedly, so a run of mixed spaces is removed completely, and an input made only of
  // spaces ends up empty.
  for (size_t n; (n = SpaceAt(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = SpaceBefore(s)) > 0;) s.remove_suffix(n);
  return std::string(s);
}

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

bool ParseTags(const std::string& task, std::vector<GoCalcTag>& out, std::string* err) {
  static const std::vector<std::string_view> names = {"id", "expression", "A", "B", "C", "D"};
  return taskRows::Parse<GoCalcTag>(
      task, {"calculated tags", "a calculated tag"}, names,
      [](GoCalcTag& t, int f, const taskRows::ojson& v) -> const char* {
        if (!v.is_string()) return "string";
        // f indexes the names list, so these pointers must stay in the same order. A value that is
        // not a string fails the row, and the returned "string" names the expected type.
        std::string* fields[] = {&t.Id, &t.Expression, &t.CalcA, &t.CalcB, &t.CalcC, &t.CalcD};
        *fields[f] = v.get<std::string>();
        return nullptr;
      },
      out, err);
}

std::string replaceExpression(std::string expression, const std::string& a, const std::string& b, const std::string& c,
                              const std::string& d) {
  const std::pair<const char*, const std::string*> subs[] = {{"[A]", &a}, {"[B]", &b}, {"[C]", &c}, {"[D]", &d}};
  for (const auto& [placeholder, id] : subs) {
    // An empty id leaves its placeholder in the text. Evaluation later rejects it as an unknown
    // parameter, which gives a bad record.
    if (id->empty()) continue;
    // The added spaces keep the bracketed id a separate token. For example, "[A]*2" with A
    // "dev1.t1" becomes " [dev1.t1] *2".
    const std::string with = " [" + *id + "] ";
    std::string out;
    size_t from = 0;
    // Steps past each 3-byte placeholder. Output goes to a fresh string, so an inserted id is not
    // rescanned for the same placeholder, though later placeholders still scan it.
    for (size_t at; (at = expression.find(placeholder, from)) != std::string::npos; from = at + 3) {
      out.append(expression, from, at - from);
      out += with;
    }
    out.append(expression, from, std::string::npos);
    expression = std::move(out);
  }
  return expression;
}

const expr::Functions& evalFunctions() { return expr::CalculateFunctions(); }

Calculate::Calculate() : cache_(&leftcache::cache::Instance()), period_(std::chrono::seconds(1)) {}

Calculate::Calculate(leftcache::ICache& cache, std::chrono::milliseconds period) : cache_(&cache), period_(period) {}

Error Calculate::Start(const std::string& task) {
  std::vector<GoCalcTag> rows;
  std::string err;
  if (!ParseTags(task, rows, &err)) {
    Log().Warningf("calculate point json task unmarshal error %s", err);
    return err;
  }
  // Both errors return before Stop, so a task that is already running keeps its old tags.
  if (rows.empty()) return std::string("calculate point length is zero");

  // Stop must come before the clear, because the periodic job reads calculateTags_ through this.
  Stop();  // a second Start replaces the first
  calculateTags_.clear();
  for (auto& r : rows) {
    // Id and expression are trimmed, but operand ids are kept exactly as given. The parameter
    // names in the substituted expression and the lookup keys in timerCalculate both use them raw.
    std::string id = TrimSpace(r.Id);
    std::string ex = TrimSpace(r.Expression);
    // Blank rows are dropped. If every row is blank, Start still succeeds and each cycle hands
    // over an empty batch.
    if (id.empty() || ex.empty()) continue;
    GoCalcTag t;
    t.Id = std::move(id);
    t.Expression = replaceExpression(std::move(ex), r.CalcA, r.CalcB, r.CalcC, r.CalcD);
    t.CalcA = std::move(r.CalcA);
    t.CalcB = std::move(r.CalcB);
    t.CalcC = std::move(r.CalcC);
    t.CalcD = std::move(r.CalcD);
    calculateTags_.push_back(std::move(t));
  }
  // on the worker pool: handing the records over blocks while the read queue
  // is full
  stop_ = utils::Every(
      period_, [this] { ReadStructCallback(timerCalculate(calculateTags_)); }, "calculate", utils::Kind::Polling);
  return std::nullopt;
}

void Calculate::Stop() { stop_.Stop(); }

bool Calculate::getfloatTag(const std::string& id, double& out, std::string* err) {
  model::GoRecord rec;
  // A missing tag and any quality other than good are both refused.
  if (!cache_->GetCacheTag(id, rec) || rec.Status != model::QUALITY_GOOD) {
    if (err) *err = "tag is nil or status is not Good";
    return false;
  }
  if (!utils::ParseFloat64(rec.Val, out)) {
    if (err) *err = "strconv.ParseFloat: parsing \"" + rec.Val + "\": invalid syntax";
    return false;
  }
  return true;
}

model::Records Calculate::timerCalculate(const std::vector<GoCalcTag>& tags) {
  model::Records out;
  out.reserve(tags.size());
  // An unreadable operand or a failed evaluation gives a bad-quality record with the value "0".
  auto error_record = [&](const GoCalcTag& t) { out.push_back(model::GoRecord{t.Id, model::QUALITY_BAD, "0", Now()}); };
  for (const auto& t : tags) {
    expr::Parameters params;
    bool operands_ok = true;
    // Operands are read before the expression is parsed, so a missing operand yields a bad record
    // even for text that would not parse.
    for (const std::string* id : {&t.CalcA, &t.CalcB, &t.CalcC, &t.CalcD}) {
      if (id->empty()) continue;
      double v = 0;
      if (!getfloatTag(*id, v, nullptr)) {
        operands_ok = false;
        break;
      }
      params[*id] = v;
    }
    if (!operands_ok) {
      error_record(t);
      continue;
    }
    // The expression is parsed again on every cycle for every tag, and a parse failure leaves no
    // record and no log line.
    auto e = expr::Expression::Parse(t.Expression, evalFunctions());
    if (!e) continue;  // an expression that does not parse yields nothing
    expr::Value result;
    std::string err;
    if (!e->Evaluate(params, result, &err)) {
      Log().Errorf("calcTag Expression %s occur error %v", t.Expression, err);
      error_record(t);
      continue;
    }
    if (const bool* b = std::get_if<bool>(&result)) {
      out.push_back(model::GoRecord{t.Id, model::QUALITY_GOOD, *b ? "1" : "0", Now()});
    } else if (const double* d = std::get_if<double>(&result)) {
      // Division by zero yields infinity or NaN without an error, and such results are dropped.
      if (!std::isfinite(*d)) continue;
      char buf[512];
      // Always six decimals, so 12.5 becomes "12.500000" and 28 becomes "28.000000".
      std::snprintf(buf, sizeof buf, "%.6f", *d);
      out.push_back(model::GoRecord{t.Id, model::QUALITY_GOOD, buf, Now()});
    }
    // a text or no value: no record
  }
  return out;
}

void Register() {
  Add("Calculate", [] { return std::make_shared<Calculate>(); });
}

}  // namespace left::inputs::calculate
