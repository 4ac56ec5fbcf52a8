/*
 * Registers one device's bit sub-tags into the process-wide structure registry by forwarding to
 * the four-argument overload.
 */
#include "left/leftdb/processorsSets/bitsSets/bitsSets.h"

namespace left::leftdb::processorsSets::bitsSets {

void InnerGetFilterBits(utils::sqldb::DB& db, const std::string& input_name, const std::string& device_code) {
  InnerGetFilterBits(db, input_name, device_code, leftcache::structure::Instance());
}

}  // namespace left::leftdb::processorsSets::bitsSets
