// Bit sub-tags: tags taken bit-wise from another tag of the same device,
// registered in the tag structure registry when the device's tags are read.
#pragma once

#include <string>

#include "leftcache/leftcache.h"
#include "utils/sqldb/sqldb.h"

namespace left::leftdb::processorsSets::bitsSets {

// Registers the bit sub-tags of one device (table left_middleware_bits)
// under the input's name. Errors are logged; rows that cannot be read are
// skipped.
void InnerGetFilterBits(utils::sqldb::DB& db, const std::string& input_name, const std::string& device_code);
// The same, into the given registry.
void InnerGetFilterBits(utils::sqldb::DB& db, const std::string& input_name, const std::string& device_code,
                        leftcache::IStructure& registry);

}  // namespace left::leftdb::processorsSets::bitsSets
