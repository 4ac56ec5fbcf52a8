// The configuration record of one storage: one row of `right_rdb`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace right::outputs::rdb::infos {

// The storing mode of the row's `pattern`.
enum PatternType : uint8_t { Timer = 0, Clock = 1, Changed = 2, Collect = 3 };

struct StorageConfig {
  std::string Name;                 // `name`: the storage kind
  PatternType Pattern = Changed;    // `pattern`
  std::string Connection;           // `connection`; empty when NULL
  std::string SQL;                  // `SQL`
  std::string Parameter;            // `param`
  std::vector<std::string> Points;  // never filled by the reader
  std::string ConnectionJson;       // `connectionJson`; empty when NULL
};

// "timer", "clock", "changed", "collect".
const char* PatternName(PatternType p);

}  // namespace right::outputs::rdb::infos
