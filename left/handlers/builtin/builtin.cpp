/*
 * Fills three registries with creators before anything looks them up: left handlers, their
 * configuration providers and the alarm notifiers. Each left handler is registered next to the
 * provider that uses the same key. The test calls this once per test case, and a later creator
 * under a key replaces the earlier one, so a repeat call leaves the handler registry with one
 * entry per key.
 */
#include "left/handlers/builtin/builtin.h"

#include "left/alarmhandlers/email/email.h"
#include "left/alarmhandlers/sms/sms.h"
#include "left/alarmhandlers/tagWrite/tagWrite.h"
#include "left/alarmhandlers/wecom/wecom.h"
#include "left/handlers/alarm/alarm.h"
#include "left/handlers/js/js.h"
#include "left/handlers/scheduler/scheduler.h"
#include "left/handlers/synchronizer/synchronizer.h"
#include "left/leftdb/handlerSets/alarmSets/alarmSets.h"
#include "left/leftdb/handlerSets/jsSets/jsSets.h"
#include "left/leftdb/handlerSets/schedulerSets/schedulerSets.h"
#include "left/leftdb/handlerSets/synchronizerSets/synchronizerSets.h"
#include "left/handlers/system/system.h"
#include "left/leftdb/handlerSets/systemSets/systemSets.h"

namespace left::handlers::builtin {

void RegisterBuiltinHandlers() {
  // Left handlers and their providers, by key.
  alarm::Register();                           // "alarm"
  // The provider registry is separate from the handler registry, so both can hold "alarm" without
  // a clash; the test looks up each with its own Lookup.
  leftdb::handlerSets::alarmSets::Register();  // "alarm"
  scheduler::Register();                                     // "scheduler"
  leftdb::handlerSets::schedulerSets::Register();            // "scheduler"
  synchronizer::Register();                                  // "synchronizer"
  leftdb::handlerSets::synchronizerSets::Register();         // "synchronizer"
  js::Register();                                            // "js"
  leftdb::handlerSets::jsSets::Register();                   // "js"
  system::Register();                          // "system"
  leftdb::handlerSets::systemSets::Register();  // "system"
  // Alarm handlers (notifiers), by key.
  alarmhandlers::tagWrite::Register();  // "tagWrite"
  // These keys name notifiers that the alarm engine can trigger, not left handlers the unit
  // starts.
  alarmhandlers::wecom::Register();     // "wecom"
  alarmhandlers::sms::Register();       // "sms"
  alarmhandlers::email::Register();     // "email"
}

}  // namespace left::handlers::builtin
