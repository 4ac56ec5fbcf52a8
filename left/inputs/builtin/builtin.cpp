/*
 * Registers the built-in input packages by calling each one's Register in turn.
 */
#include "left/inputs/builtin/builtin.h"

#include "left/inputs/calculate/calculate.h"
#include "left/inputs/httpCollect/httpCollect.h"
#include "left/inputs/isolarcloud/isolarcloud.h"
#include "left/inputs/knxip/knxip.h"
#include "left/inputs/mqttClient/mqttClient.h"
#include "left/inputs/mssql/mssql.h"
#include "left/inputs/user/user.h"

namespace left::inputs::builtin {

void RegisterBuiltinInputs() {
  // The trailing names are the keys each package is expected to add.
  user::Register();         // "User"
  calculate::Register();    // "Calculate"
  httpCollect::Register();  // "HTTP_Collect"
  isolarcloud::Register();  // "iSolarCloud"
  mqttClient::Register();   // "MQTTClient", "zorvex"
  mssql::Register();        // "MsSql", "MySql"
  knxip::Register();        // "KNX_IP"
}

}  // namespace left::inputs::builtin
