#include "left/inputs/builtin/builtin.h"

#include "left/inputs/calculate/calculate.h"
#include "left/inputs/user/user.h"

namespace left::inputs::builtin {

void RegisterBuiltinInputs() {
  user::Register();       // "User"
  calculate::Register();  // "Calculate"
}

}  // namespace left::inputs::builtin
