// Tasks: named threads that stop through a std::stop_token and never let an
// exception escape. A failure ends the task (not the process) and leaves a
// record in "fatal.log" beside the program.
#pragma once

#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace utils {

// The panic record: "[Process Exit ] <what> <local time>", the memory line
// and the stack of the calling thread, appended to the fatal log.
void CatchRoutinePanicErrorInfo(std::string_view what);

// Where failure records go: "<executable's directory>/fatal.log" unless set.
std::string FatalLogPath();
void SetFatalLogPath(std::string path);

// Start-up: cut the fatal log to zero length when larger than 102400 bytes
// and append "[Process Start] ======================= <local time>".
void InitFatalLog();

void SetCurrentThreadName(std::string_view name);

// Runs `f` and turns any exception into a panic record; true when `f`
// returned normally. For loops that must go on after one bad item.
template <class F>
bool RunGuarded(std::string_view name, F&& f) {
  try {
    f();
    return true;
  } catch (const std::exception& e) {
    CatchRoutinePanicErrorInfo(std::string(name) + ": " + e.what());
  } catch (...) {
    CatchRoutinePanicErrorInfo(std::string(name) + ": unknown exception");
  }
  return false;
}

// Starts a named task. `f` takes a std::stop_token or nothing.
template <class F>
std::jthread Go(std::string name, F f) {
  return std::jthread([name = std::move(name), f = std::move(f)](std::stop_token st) mutable {
    SetCurrentThreadName(name);
    RunGuarded(name, [&] {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        f(st);
      } else {
        f();
      }
    });
  });
}

}  // namespace utils
