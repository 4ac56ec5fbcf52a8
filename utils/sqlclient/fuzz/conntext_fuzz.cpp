// Connection texts from the configuration database: the MySQL and SQL Server
// readers, and the masking of whatever text they are given. A password read
// from a MySQL text never survives masking with it as a known secret.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/mask.h"
#include "utils/sqlclient/sqlclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  utils::sqlclient::MySqlTarget t;
  std::vector<std::pair<std::string, std::string>> params;
  std::string err;
  if (utils::sqlclient::ParseMySqlDsn(text, t, params, &err) && t.password.size() >= 4 &&
      t.password.find('*') == std::string::npos) {
    const std::string masked = utils::MaskSecrets(text, {t.password});
    if (masked.find(t.password) != std::string::npos) std::abort();
  }
  std::string odbc;
  std::vector<std::string> ignored;
  utils::sqlclient::MsSqlOdbcFromKeyValues(text, odbc, ignored, &err);
  (void)utils::MaskSecrets(text);
  return 0;
}
