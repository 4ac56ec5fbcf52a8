// The gateway program: initialisation, the start sequence of the units, then
// waiting for signals for the life of the process.
#include <cstdlib>
#include <stop_token>
#include <string>
#include <vector>

#include "left/agent/agent.h"
#include "left/handlers/builtin/builtin.h"
#include "left/inputs/builtin/builtin.h"
#include "left/inputs/dllDynamicLoad/platform.h"
#include "logger/logger.h"
#include "right/agent/agent.h"
#include "right/agent/output_dispatch.h"
#include "right/launcher/launcher.h"
#include "right/links/links.h"
#include "right/outputs/builtin/builtin.h"
#include "right/project/project.h"
#include "utils/files.h"
#include "utils/platform.h"
#include "utils/task.h"

namespace launcher = right::launcher;

int main(int argc, char** argv) {
  // Before any thread exists, so every task inherits the mask and only the
  // signal loop below takes the shutdown signals.
  launcher::BlockSignals();
  launcher::LimitMallocArenas();

  // The plug-ins enter their registries before anything reads the configuration.
  right::outputs::builtin::RegisterBuiltinOutputs();
  right::agent::UseOutputUnit();
  left::inputs::builtin::RegisterBuiltinInputs();
  left::handlers::builtin::RegisterBuiltinHandlers();

  // Initialisation: board model, fatal log, platform helper library, banner.
  utils::InitPlatformName();
  utils::InitFatalLog();  // "fatal.log" beside the program
  // The working directory is the program's directory from here on, so
  // "lib/platform.so" and every later relative path resolve beside it,
  // whatever directory the process was started from.
  launcher::EnterAppDir();
  left::inputs::dllDynamicLoad::InitPlatform("lib/platform.so");
  launcher::PrintBanner();

  // The event loop and the worker pool: started before the units, and never
  // stopped: the process ends by signal without stopping the units either.
  launcher::StartRuntime();

  // The start context: never cancelled while the process runs.
  std::stop_source start;
  const std::stop_token ctx = start.get_token();

  auto [db_path, gw_type] = launcher::CommandParam(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  (void)gw_type;
  auto db = launcher::OpenDB(db_path);
  if (!db) return 1;
  // A configuration that is there but cannot be opened or read ends the
  // start: running on would leave the gateway with nothing configured. (The
  // handle opens lazily; the probe opens and reads it now.) A missing file
  // still starts the gateway unconfigured.
  if (std::string why; utils::PathExists(db->Path()) && !db->Probe(&why)) {
    logger::Logger("main").Errorf("cannot read the configuration %s: %s; the gateway exits", db->Path(), why);
    std::_Exit(1);  // the runtime's threads run: no static destructors
  }

  right::project::Start(ctx, db);  // cache settings
  right::agent::Start(ctx, db);    // outputs
  left::agent::Start(ctx, db);     // collection side
  right::links::Start(ctx, db);    // TCP bridges
  launcher::CloseDB(db);           // nothing reads the configuration again

  launcher::ReceiveSignal([&start] { start.request_stop(); });
}
