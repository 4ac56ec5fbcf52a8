#include "right/launcher/launcher.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "logger/logger.h"
#include "logger/sprintf.h"
#include "utils/every.h"
#include "utils/files.h"
#include "utils/runtime.h"

namespace right::launcher {
namespace {

const logger::Logger& log = *new logger::Logger("launcher");  // never destroyed: tasks may log at exit

constexpr int kTrimPeriodSeconds = 30;

// The build's date and time: "Mmm dd yyyy hh:mm:ss", the day padded with a
// blank to two characters.
std::string build_time() { return std::string(__DATE__) + " " + __TIME__; }

// The real-time signal that stands for a SIGSEGV another process sent: the
// SIGSEGV handler raises it, the signal loop takes it like the others.
int forwarded_segv = 0;
// The SIGSEGV disposition found before ours (the default, or a sanitizer's).
struct sigaction previous_segv;

int ForwardedSegv() {
  if (forwarded_segv == 0) forwarded_segv = SIGRTMIN;
  return forwarded_segv;
}

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGPIPE, SIGTERM, ForwardedSegv()}) sigaddset(&set, s);
  return set;
}

// SIGSEGV stays unblocked in every thread: a real memory fault in a thread
// that blocks it cannot reach any handler and the kernel ends the process
// without a word. A SIGSEGV sent by kill(), sigqueue() or tgkill() goes on
// to the signal loop; a real fault gets the disposition found before ours
// back and, once the faulting instruction runs again, takes its course
// (the default action, or a crash report installed later in our place).
void OnSegv(int, siginfo_t* info, void*) {
  const int saved = errno;
  if (info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL)) {
    ::kill(::getpid(), forwarded_segv);
  } else {
    ::sigaction(SIGSEGV, &previous_segv, nullptr);
  }
  errno = saved;
}

void InstallSegvHandler() {
  ForwardedSegv();
  struct sigaction sa {};
  sa.sa_sigaction = OnSegv;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  ::sigaction(SIGSEGV, &sa, &previous_segv);
}

}  // namespace

const char* const VERSION = "v2.4.0";

const std::string& BUILD_TIME() {
  static const std::string t = build_time();
  return t;
}

void BlockSignals() {
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  InstallSegvHandler();
}

void LimitMallocArenas() {
  const char* env = std::getenv("MALLOC_ARENA_MAX");
  if (env != nullptr && *env != '\0') return;
  mallopt(M_ARENA_MAX, kMallocArenas);
}

void EnterAppDir() {
  std::string root = utils::GetAPPRootPath();
  if (!root.empty() && ::chdir(root.c_str()) != 0) {
    // ignored: relative paths then resolve against the start directory
  }
}

void PrintBanner() {
  logger::Console(logger::Sprintf("GateWay version: [%s] , build time: [%s]", VERSION, BUILD_TIME()));
}

std::pair<std::string, std::string> CommandParam(const std::vector<std::string>& args) {
  if (args.empty()) return {"tervan.db", "IoT Gateway"};
  std::string path = utils::PathExists(args[0]) ? args[0] : "tervan.db";
  std::string type = args.size() == 2 ? args[1] : "";
  return {path, type};
}

std::shared_ptr<utils::sqldb::DB> OpenDB(const std::string& path, std::string* err) {
  std::string chosen = utils::PathExists(path) ? path : "./2.4.db";
  std::shared_ptr<utils::sqldb::DB> db;
  std::string e;
  try {
    db = utils::sqldb::DB::OpenReadOnly(chosen);
  } catch (const std::exception& ex) {
    e = ex.what();
  }
  if (!db) {
    if (e.empty()) e = "cannot create the database handle";
    log.Errorf("open sqlite err: %v ", e);
    if (err) *err = e;
    return nullptr;
  }
  return db;
}

void CloseDB(const std::shared_ptr<utils::sqldb::DB>& db) {
  if (db) db->Close();
}

std::string SignalDescription(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

void StartRuntime() {
  std::string err;
  utils::RuntimeSettings s = utils::RuntimeSettingsFromEnv(&err);
  if (!err.empty()) log.Warning(err);
  utils::StartRuntime(s);
}

void ReceiveSignal(std::function<void()> cancel) {
  // The start context stays alive for the life of the process: nothing here
  // cancels it.
  static std::function<void()> kept;
  kept = std::move(cancel);
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Freed heap pages go back to the system at once and then every 30
  // seconds (on the worker pool): the start-up's configuration reading, and
  // later churn, leave free pages inside the heap that glibc keeps until
  // trimmed.
  malloc_trim(0);
  static utils::EveryHandle trim = utils::Every(
      std::chrono::seconds(kTrimPeriodSeconds), [] { malloc_trim(0); }, "malloc_trim", utils::Kind::Core);
  for (;;) {
    const int sig = sigwaitinfo(&set, nullptr);
    if (sig < 0) continue;
    std::string what = SignalDescription(sig == ForwardedSegv() ? SIGSEGV : sig);
    logger::Console("RECEIVE SIGNAL: " + what);
    if (sig == SIGPIPE) continue;
    logger::Console("PROCESS EXIT");
    logger::ConsoleErr("fatal error: " + what + " (signal " + std::to_string(sig == ForwardedSegv() ? SIGSEGV : sig) + ")");
    std::fflush(stdout);
    std::fflush(stderr);
    // Ends here and now: exit() would run destructors and join live tasks.
    _exit(2);
  }
}

}  // namespace right::launcher
