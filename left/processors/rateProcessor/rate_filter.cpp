/*
 * RateFilter keeps one exact decimal rate and deviation per tag, built by SetTask from RateModel
 * rules. It applies raw * rate + deviation to good-quality readings and successful write results,
 * and the inverse to write requests. A tag without a rule passes unchanged, and a value that does
 * not parse is left as it was with one warning.
 */
#include "left/processors/rateProcessor/rate_filter.h"

namespace left::processors::rateProcessor {
namespace {

void WarnNotNumber(const std::string& tag, const std::string& value, const std::string& err) {
  Log().Warningf("tag %s value %s convert float occur error %s", tag, value, err);
}

}  // namespace

bool RateFilter::SetTask(const std::any& conf, std::string* err) {
  const auto* rules = std::any_cast<std::vector<model::RateModel>>(&conf);
  if (!rules) {
    if (err) *err = "Rate processor configure model is error ";
    return false;
  }
  if (rules->empty()) {
    if (err) *err = "Rate processor configure model is empty ";
    return false;
  }
  // The map is created once and kept across calls, so a later SetTask adds or overwrites rules by
  // tag without clearing earlier ones; within one list, a later rule for a tag replaces an earlier
  // one.
  if (!innerOrigin2Rate) innerOrigin2Rate = std::make_unique<std::unordered_map<std::string, innerRateParam>>();
  for (const auto& r : *rules) {
    innerRateParam p;
    p.Rate = r.Rate;
    p.Deviation = r.Deviation;
    // A rate or deviation beyond the float range (or NaN) has no decimal
    // value; such a rule would only produce nonsense, so it is left out.
    if (!DecimalFromFloat(r.Rate, p.rate) || !DecimalFromFloat(r.Deviation, p.deviation)) {
      Log().Errorf("tag %s rate %v deviation %v is not a finite number, rule ignored", r.TagId, r.Rate, r.Deviation);
      continue;
    }
    (*innerOrigin2Rate)[r.TagId] = std::move(p);
  }
  // Checked after the loop, so a list whose every rule was dropped is refused unless an earlier
  // SetTask left rules in the map.
  if (innerOrigin2Rate->empty()) {
    if (err) *err = "Rate processor configure model is empty ";
    return false;
  }
  return true;
}

const innerRateParam* RateFilter::Find(const std::string& tag) const {
  if (!innerOrigin2Rate) return nullptr;
  auto it = innerOrigin2Rate->find(tag);
  return it == innerOrigin2Rate->end() ? nullptr : &it->second;
}

void RateFilter::ApplyRead(model::Records& records) {
  // v and err are reused for every record; a successful parse sets both the mantissa and the
  // exponent.
  Decimal v;
  std::string err;
  for (auto& rec : records) {
    const innerRateParam* p = Find(rec.Id);
    // Readings with any quality other than QUALITY_GOOD keep their raw value.
    if (!p || rec.Status != model::QUALITY_GOOD) continue;
    if (!ParseDecimal(rec.Val, v, &err)) {
      WarnNotNumber(rec.Id, rec.Val, err);
      continue;
    }
    rec.Val = ScaleForward(v, p->rate, p->deviation);
  }
}

void RateFilter::ApplyWrite(model::GoWrite& write) {
  Decimal v;
  std::string err;
  for (auto& item : write.WriteItems) {
    const innerRateParam* p = Find(item.TagId);
    // Write items have no status, so every item with a rule is inverted.
    if (!p) continue;
    if (!ParseDecimal(item.TagValue, v, &err)) {
      WarnNotNumber(item.TagId, item.TagValue, err);
      continue;
    }
    // Checked before dividing: GMP ends the process on a division by zero.
    if (sgn(p->rate.mant) == 0) {
      WarnNotNumber(item.TagId, item.TagValue, "rate is 0, the value cannot be converted back");
      continue;
    }
    item.TagValue = ScaleInverse(v, p->rate, p->deviation);
  }
}

void RateFilter::ApplyWriteCallback(std::vector<model::GoWriteResult>& results) {
  Decimal v;
  std::string err;
  for (auto& res : results) {
    const innerRateParam* p = Find(res.TagId);
    // Results carry device values, so successful ones are scaled forward as readings are; failed
    // ones keep their value.
    if (!p || !res.Status) continue;
    if (!ParseDecimal(res.TagValue, v, &err)) {
      WarnNotNumber(res.TagId, res.TagValue, err);
      continue;
    }
    res.TagValue = ScaleForward(v, p->rate, p->deviation);
  }
}

}  // namespace left::processors::rateProcessor
