/*
 * Registers one device's bit sub-tags: it first collects those of the device's tags that are
 * originals in left_middleware_bits, then reads each original's sub-tag rows, checks their bit
 * lists with CheckBits and registers each passing row under the input's name. Query and read
 * errors are logged and the affected row or original skipped; nothing is returned.
 */
#include "left/leftdb/processorsSets/bitsSets/bitsSets.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "left/leftdb/leftdb.h"
#include "utils/jsonparse/jsonparse.h"

namespace left::leftdb::processorsSets::bitsSets {
namespace {

// `bits` must be a JSON array of integers from 0 to 255.
bool CheckBits(const std::string& text, std::string* err) {
  nlohmann::json j;
  try {
    // A parse failure throws and its message becomes err. An empty array passes because the loop
    // has nothing to check; "[300]" fails with "bit number 300 is not an integer from 0 to 255".
    j = utils::jsonparse::Parse(text);
  } catch (const std::exception& e) {
    *err = e.what();
    return false;
  }
  if (!j.is_array()) {
    *err = "bits " + text + " is not an array of bit numbers";
    return false;
  }
  for (const auto& b : j) {
    if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) {
      *err = "bit number " + b.dump() + " is not an integer from 0 to 255";
      return false;
    }
  }
  return true;
}

}  // namespace

void InnerGetFilterBits(utils::sqldb::DB& db, const std::string& input_name, const std::string& device_code,
                        leftcache::IStructure& registry) {
  std::string err;
  std::vector<std::string> originals;
  {
    // This result set lives only in the block, so it is read into originals and released before
    // the per-original queries run.
    utils::sqldb::Rows rows;
    if (!db.Query("SELECT distinct original_id,left_inputTag.id from left_inputTag,left_middleware_bits where "
                  "left_inputTag.id=left_middleware_bits.original_id and left_inputTag.deviceCode=?",
                  {device_code}, rows, &err)) {
      Log().Error(err);
      return;
    }
    while (rows.Next()) {
      std::string original, id;
      if (!rows.Text(0, original, &err) || !rows.Text(1, id, &err)) {
        Log().Error(err);
        continue;
      }
      originals.push_back(std::move(original));
    }
    if (!rows.Err().empty()) Log().Error(rows.Err());
  }
  for (const auto& original : originals) {
    utils::sqldb::Rows rows;
    if (!db.Query("SELECT left_inputTag.id,left_inputTag.deviceCode,left_inputTag.tagCode,left_inputTag.description,"
                  "left_inputTag.objectType,left_middleware_bits.bits from left_inputTag,left_middleware_bits where "
                  "original_id=? and left_inputTag.id=left_middleware_bits.id",
                  {original}, rows, &err)) {
      Log().Error(err);
      continue;
    }
    while (rows.Next()) {
      std::string id, device, tag_code, description, object_type, bits;
      if (!rows.Text(0, id, &err) || !rows.Text(1, device, &err) || !rows.Text(2, tag_code, &err) ||
          !rows.Text(3, description, &err) || !rows.Text(4, object_type, &err) || !rows.Text(5, bits, &err)) {
        Log().Error(err);
        continue;
      }
      if (!CheckBits(bits, &err)) {
        Log().Error(err);
        continue;
      }
      // The device recorded is the sub-tag's own deviceCode column, and its objectType text goes
      // through ConvertObjectType.
      registry.InsertTag(model::TagModel{id, input_name, device, model::ConvertObjectType(object_type)});
    }
    if (!rows.Err().empty()) Log().Error(rows.Err());
  }
}

}  // namespace left::leftdb::processorsSets::bitsSets
