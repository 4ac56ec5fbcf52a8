#include "left/inputs/builtin/builtin.h"

#include "left/inputs/mqttClient/mqttClient.h"
#include "left/inputs/mssql/mssql.h"

namespace left::inputs::builtin {

void RegisterBuiltinInputs() {
  mqttClient::Register();
  mssql::Register();
}

}  // namespace left::inputs::builtin
