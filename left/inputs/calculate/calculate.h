// The "Calculate" input: calculated tags. Each has an expression over up to
// four other tags, A to D; once a second their current values are read from
// the latest-value cache, every expression is evaluated and the results go
// to the read path as one batch. The input takes no writes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "left/inputs/calculate/expr/expr.h"
#include "left/inputs/inputs.h"
#include "leftcache/leftcache.h"
#include "utils/every.h"

namespace left::inputs::calculate {

// One calculated tag of the task document (a bare JSON array of tag rows).
struct GoCalcTag {
  std::string Id;          // "id"
  std::string Expression;  // "expression", with "[A]" to "[D]"
  std::string CalcA;       // "A": tag id for "[A]"; empty: no operand
  std::string CalcB;       // "B"
  std::string CalcC;       // "C"
  std::string CalcD;       // "D"
};

// Parses the task rows. Keys match without regard to letter case and other
// keys are ignored; null leaves a field empty. False with `err` set when the
// text is not an array of rows with text fields.
bool ParseTags(const std::string& task, std::vector<GoCalcTag>& out, std::string* err);

// Replaces, in the order A, B, C, D, every "[X]" whose tag id is not empty by
// " [<tag id>] ", the id unchanged: the evaluator's bracketed parameter.
std::string replaceExpression(std::string expression, const std::string& a, const std::string& b, const std::string& c,
                              const std::string& d);

// The user functions max, min, abs and not.
const expr::Functions& evalFunctions();

class Calculate final : public IInputPlugin {
 public:
  // Reads the process-wide cache once a second.
  Calculate();
  // Reads `cache` (which must outlive the input) once per `period`.
  Calculate(leftcache::ICache& cache, std::chrono::milliseconds period);
  ~Calculate() override { Stop(); }

  Error Start(const std::string& task) override;
  // Ends the periodic task; a cycle in progress finishes first.
  void Stop() override;

  // One cycle over `tags`: at most one record per tag, in order.
  model::Records timerCalculate(const std::vector<GoCalcTag>& tags);
  // The tags as prepared by Start: ids trimmed, placeholders substituted.
  const std::vector<GoCalcTag>& calculateTags() const { return calculateTags_; }

 private:
  bool getfloatTag(const std::string& id, double& out, std::string* err);

  utils::EveryHandle stop_;
  std::vector<GoCalcTag> calculateTags_;
  leftcache::ICache* cache_;
  std::chrono::milliseconds period_;
};

// Enters the input into the registry under "Calculate".
void Register();

}  // namespace left::inputs::calculate
