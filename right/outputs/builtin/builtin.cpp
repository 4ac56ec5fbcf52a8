#include "right/outputs/builtin/builtin.h"

#include "right/outputs/HTTP/http.h"
#include "right/outputs/opcua/opcua.h"

namespace right::outputs::builtin {

void RegisterBuiltinOutputs() {
  opcua::Register();
  HTTP::Register();
}

}  // namespace right::outputs::builtin
