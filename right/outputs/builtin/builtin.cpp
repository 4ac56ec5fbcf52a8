/*
 * Registers each built-in output plug-in with the output registry by calling its Register
 * function, in this fixed order: opcua, HTTP, mqttService agent, hj212pusher, iec104service and
 * rdb agent.
 */
#include "right/outputs/builtin/builtin.h"

#include "right/outputs/HTTP/http.h"
#include "right/outputs/hj212pusher/hj212.h"
#include "right/outputs/mqttService/agent/agent.h"
#include "right/outputs/iec104service/iec104.h"
#include "right/outputs/opcua/opcua.h"
#include "right/outputs/rdb/agent/agent.h"

namespace right::outputs::builtin {

void RegisterBuiltinOutputs() {
  opcua::Register();
  HTTP::Register();
  mqttService::agent::Register();
  hj212pusher::Register();
  iec104service::Register();
  rdb::agent::Register();
}

}  // namespace right::outputs::builtin
