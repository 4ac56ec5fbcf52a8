/*
 * Records one configuration per left handler key, refusing and logging keys that Lookup does not
 * find. The plugin unit then starts the recorded handlers under the stop token. It is given a
 * predicate that accepts only configurations holding a value, and a callback that logs each start
 * failure by key.
 */
#include "left/handlers/leftHandlersUnit/leftHandlersUnit.h"

#include "logger/logger.h"

namespace left::handlers::leftHandlersUnit {
namespace {
const logger::Logger& Log() {
  static const logger::Logger* log = new logger::Logger("LeftHandlerUnit");
  return *log;
}
}  // namespace

void LeftHandlerUnit::SetTask(const std::string& key, std::any conf) {
  if (!Lookup(key)) {
    Log().Errorf("left handler [%s] not found in packages", key);
    return;
  }
  unit_.Put(key, key, std::move(conf));
}

void LeftHandlerUnit::StartLeftHandlers(std::stop_token ctx) {
  unit_.Start(
      ctx, [](const std::any& conf) { return conf.has_value(); },
      [](const std::string& key, const std::string& err) {
        Log().Errorf("left handler [%s] start failure [%v]", key, err);
      });
}

std::vector<std::string> LeftHandlerUnit::RunningKeys() const { return unit_.RunningKeys(); }

}  // namespace left::handlers::leftHandlersUnit
