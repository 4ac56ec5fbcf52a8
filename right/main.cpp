// The gateway program. Start-up order: board model, fatal log, platform
// helper library, banner; then the configuration database and the units.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "left/platform/platform.h"
#include "logger/logger.h"
#include "utils/files.h"
#include "utils/platform.h"
#include "utils/sqldb/sqldb.h"
#include "utils/task.h"

int main(int argc, char** argv) {
  utils::InitPlatformName();
  // The fatal log lives beside the program, like every later path.
  utils::InitFatalLog();
  std::string root = utils::GetAPPRootPath();
  left::platform::Init(root.empty() ? "lib/platform.so" : root + "/lib/platform.so");
  logger::Console("GateWay version: [v2.4.0] , build time: [" __DATE__ " " __TIME__ "]");
  if (!root.empty() && ::chdir(root.c_str()) != 0) {
    // ignored: relative paths then resolve against the start directory
  }
  std::string path = "tervan.db";
  if (argc > 1 && utils::PathExists(argv[1])) path = argv[1];
  if (!utils::PathExists(path)) path = "./2.4.db";
  auto db = utils::sqldb::DB::OpenReadOnly(path);
  db->Close();

  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM, SIGPIPE}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    const char* what = sig == SIGHUP    ? "hangup"
                       : sig == SIGINT  ? "interrupt"
                       : sig == SIGQUIT ? "quit"
                       : sig == SIGABRT ? "aborted"
                       : sig == SIGPIPE ? "broken pipe"
                                        : "terminated";
    logger::Console(std::string("RECEIVE SIGNAL: ") + what);
    if (sig == SIGPIPE) continue;
    logger::Console("PROCESS EXIT");
    std::fflush(stdout);
    _exit(2);
  }
}
