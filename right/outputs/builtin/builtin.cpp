#include "right/outputs/builtin/builtin.h"

#include "right/outputs/HTTP/http.h"
#include "right/outputs/mqttService/agent/agent.h"
#include "right/outputs/opcXMLDA/opcxmlda.h"
#include "right/outputs/opcua/opcua.h"

namespace right::outputs::builtin {

void RegisterBuiltinOutputs() {
  opcua::Register();
  HTTP::Register();
  mqttService::agent::Register();
  opcXMLDA::Register();
}

}  // namespace right::outputs::builtin
