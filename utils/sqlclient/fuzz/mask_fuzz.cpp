// The masking of connection texts by form (the first byte picks the form, the
// rest is the text). A MySQL text that the connection reader takes keeps its
// shape with the mask as its password; for every form, a text whose
// passwords were found reads again with the mask as each of them, and
// masking it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/mask.h"
#include "utils/sqlclient/sqlclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr utils::ConnForm kForms[] = {utils::ConnForm::kMySql, utils::ConnForm::kLibpq,
                                               utils::ConnForm::kKeyValues, utils::ConnForm::kOdbc,
                                               utils::ConnForm::kUrl};
  const utils::ConnForm form = kForms[data[0] % std::size(kForms)];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> secrets;
  const std::string masked = utils::MaskConnection(form, text, &secrets);

  if (form == utils::ConnForm::kMySql) {
    utils::sqlclient::MySqlTarget t, m;
    std::vector<std::pair<std::string, std::string>> params;
    std::string err;
    if (utils::sqlclient::ParseMySqlDsn(text, t, params, &err) && !t.password.empty()) {
      if (secrets != std::vector<std::string>{t.password}) std::abort();
      if (!utils::sqlclient::ParseMySqlDsn(masked, m, params, &err) || m.password != utils::kMaskText ||
          m.user != t.user)
        std::abort();
    }
  }
  if (!secrets.empty()) {
    std::vector<std::string> again;
    if (utils::MaskConnection(form, masked, &again) != masked || again.size() != secrets.size()) std::abort();
    for (const auto& s : again)
      if (s != utils::kMaskText) std::abort();
  }
  return 0;
}
