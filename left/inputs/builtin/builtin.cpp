#include "left/inputs/builtin/builtin.h"

#include "left/inputs/httpCollect/httpCollect.h"
#include "left/inputs/isolarcloud/isolarcloud.h"

namespace left::inputs::builtin {

void RegisterBuiltinInputs() {
  httpCollect::Register();  // "HTTP_Collect"
  isolarcloud::Register();  // "iSolarCloud"
}

}  // namespace left::inputs::builtin
