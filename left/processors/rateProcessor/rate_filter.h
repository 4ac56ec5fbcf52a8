// The linear scaler "filter_Rate": engineering value = raw * rate + deviation.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "left/processors/processors.h"
#include "left/processors/rateProcessor/decimal.h"
#include "model/model.h"

namespace left::processors::rateProcessor {

struct innerRateParam {
  float Rate = 0;
  float Deviation = 0;
  // The same two numbers as exact decimals.
  Decimal rate;
  Decimal deviation;
};

class RateFilter : public IProcessor {
 public:
  // Takes a std::vector<model::RateModel>.
  bool SetTask(const std::any& conf, std::string* err) override;
  void ApplyRead(model::Records& records) override;
  void ApplyWrite(model::GoWrite& write) override;
  void ApplyWriteCallback(std::vector<model::GoWriteResult>& results) override;

  size_t RuleCount() const { return innerOrigin2Rate ? innerOrigin2Rate->size() : 0; }

 private:
  const innerRateParam* Find(const std::string& tag) const;
  std::unique_ptr<std::unordered_map<std::string, innerRateParam>> innerOrigin2Rate;
};

}  // namespace left::processors::rateProcessor
