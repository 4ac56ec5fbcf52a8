// The life of the gateway process around the units: banner, working
// directory, command line, configuration database and signals.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/sqldb/sqldb.h"

namespace right::launcher {

extern const char* const VERSION;  // "v2.4.0"
// When the gateway was built, as "Oct 17 2024 09:58:03".
const std::string& BUILD_TIME();

// Blocks the shutdown signals and SIGPIPE in the calling thread, so that
// every thread started later inherits the mask and ReceiveSignal alone takes
// them. SIGSEGV stays unblocked: its handler, installed here for the whole
// process, hands a SIGSEGV sent by another process to ReceiveSignal and lets
// a real memory fault take the default action (or that of a crash report a
// driver library installs later). Call first thing in main, before any
// thread exists.
void BlockSignals();

// Limits malloc to kMallocArenas arena (unless MALLOC_ARENA_MAX is set in
// the environment, which wins), as small boards do. The process has a small
// fixed set of threads; glibc would otherwise give most of them an arena of
// their own, each keeping freed pages and partly used chunks apart from the
// others (1 MB and more for a large configuration). Per-thread caches keep
// small allocations from contending. Call first thing in main.
inline constexpr int kMallocArenas = 1;
void LimitMallocArenas();

// Makes the executable's directory the working directory (a failure is
// ignored): every relative path opened afterwards resolves there.
void EnterAppDir();

// Prints "GateWay version: [<VERSION>] , build time: [<BUILD_TIME>]".
void PrintBanner();

// The positional arguments (without the program name) -> (database path,
// gateway type). No argument: ("tervan.db", "IoT Gateway"). Otherwise the
// first argument when an entry exists at that path, else "tervan.db"; the
// type is the second argument when exactly two are given, else empty.
std::pair<std::string, std::string> CommandParam(const std::vector<std::string>& args);

// Opens the configuration database read-only ("./2.4.db" when nothing exists
// at `path`). A missing or unreadable file is no error here: every query on
// the handle fails instead (main probes an existing file at once and exits
// when it cannot be read). Null, with "open sqlite err: %v " logged, only
// when no handle can be made at all.
std::shared_ptr<utils::sqldb::DB> OpenDB(const std::string& path, std::string* err = nullptr);
void CloseDB(const std::shared_ptr<utils::sqldb::DB>& db);

// Starts the runtime's loop and worker pool (utils/runtime.h) with the
// settings GW_LOOP_THREADS and GW_WORKERS; a bad value is logged and the
// default kept. Call after BlockSignals and before the units start.
void StartRuntime();

// The description printed after "RECEIVE SIGNAL:" ("interrupt", ...).
std::string SignalDescription(int sig);

// Waits for signals for the life of the process. SIGPIPE prints its line and
// is otherwise ignored; SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGSEGV and SIGTERM
// print "RECEIVE SIGNAL: <description>" and "PROCESS EXIT", report the signal
// on standard error and end the process at once with status 2: no unit is
// stopped and no destructor runs. `cancel` is kept and never called. While
// it waits, freed heap memory is returned to the system (at once, then every
// 30 seconds on the runtime's worker pool).
[[noreturn]] void ReceiveSignal(std::function<void()> cancel);

}  // namespace right::launcher
