// The named, levelled logger of every package. Lines go to standard output as
// "[hh:mm:ss LEVEL module file.cpp:line] message".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "logger/sprintf.h"

#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
namespace logger {
using SourceLocation = std::source_location;
}
#else
namespace logger {
// clang 14 over libstdc++ 12 (the fuzz build) has no std::source_location:
// the same from the compiler's builtins.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.function_ = function;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
}  // namespace logger
#endif

namespace logger {

enum LogLevel : int {
  CRITICAL = 1,
  ERROR = 2,
  WARNING = 3,
  NOTICE = 4,
  INFO = 5,
  DEBUG = 6,
};

// The name of a level ("WARNING"); empty outside 1..6.
std::string_view LevelName(int level);

// Threshold from the environment variable LOG_LEVEL: "INFO" 5, "WARN" 3,
// "ERROR" 2 (any letter case); anything else or unset 6.
LogLevel GetLogLevel();

// One line's fields.
struct Info {
  uint64_t Id = 0;
  std::string Time;
  std::string Module;
  LogLevel Level = DEBUG;
  int Line = 0;
  std::string Filename;
  std::string Message;
};

// A parsed message layout: literal text and field references.
struct Layout {
  struct Piece {
    std::string literal;  // used when field is empty
    std::string field;    // placeholder name, e.g. "%{time}"
  };
  std::vector<Piece> pieces;
  std::string time_format;  // strftime layout
};

Layout ParseFormat(std::string_view format);
std::string RenderLine(const Layout& layout, const Info& info);

// A format text with the caller's place; built implicitly from a literal.
struct FormatLoc {
  template <class S>
  FormatLoc(const S& f, SourceLocation l = SourceLocation::current()) : fmt(f), loc(l) {}
  std::string_view fmt;
  SourceLocation loc;
};

// A message text with the caller's place.
struct TextLoc {
  template <class S>
  TextLoc(const S& t, SourceLocation l = SourceLocation::current()) : text(t), loc(l) {}
  std::string_view text;
  SourceLocation loc;
};

class Logger {
 public:
  // Module name; destination and threshold default to standard output and
  // LOG_LEVEL.
  explicit Logger(std::string module);
  Logger(std::string module, std::ostream* out, LogLevel threshold, bool color = false);

  const std::string& Module() const { return module_; }
  LogLevel Threshold() const { return level_; }
  bool Enabled(LogLevel l) const { return l <= level_; }

  void Error(TextLoc t) const { Write(ERROR, t.text, t.loc); }
  void Warning(TextLoc t) const { Write(WARNING, t.text, t.loc); }
  void Info(TextLoc t) const { Write(INFO, t.text, t.loc); }
  void Println(TextLoc t) const { Write(INFO, t.text, t.loc); }
  void Debug(TextLoc t) const { Write(DEBUG, t.text, t.loc); }

  template <class... A>
  void Errorf(FormatLoc f, const A&... a) const { Logf(ERROR, f, a...); }
  template <class... A>
  void Warningf(FormatLoc f, const A&... a) const { Logf(WARNING, f, a...); }
  template <class... A>
  void Infof(FormatLoc f, const A&... a) const { Logf(INFO, f, a...); }
  template <class... A>
  void Debugf(FormatLoc f, const A&... a) const { Logf(DEBUG, f, a...); }
  template <class... A>
  void ErrorF(FormatLoc f, const A&... a) const { Logf(ERROR, f, a...); }
  template <class... A>
  void WarningF(FormatLoc f, const A&... a) const { Logf(WARNING, f, a...); }
  template <class... A>
  void InfoF(FormatLoc f, const A&... a) const { Logf(INFO, f, a...); }
  template <class... A>
  void DebugF(FormatLoc f, const A&... a) const { Logf(DEBUG, f, a...); }

  // Writes one line at `level` (threshold applied first).
  void Write(LogLevel level, std::string_view message, const SourceLocation& loc) const;

 private:
  template <class... A>
  void Logf(LogLevel l, const FormatLoc& f, const A&... a) const {
    if (!Enabled(l)) return;  // the threshold is tested before formatting
    Write(l, Sprintf(f.fmt, a...), f.loc);
  }

  std::string module_;
  std::ostream* out_;
  LogLevel level_;
  bool color_;
  Layout layout_;
  std::shared_ptr<std::mutex> mu_;
};

// The process-wide line counter; the first line of the process takes 1.
uint64_t NextLineNumber();

}  // namespace logger

namespace logger {
// A plain console line (not a log line): written to standard output in one
// write, with a line feed added unless the text ends with one.
void Console(std::string_view line);
// The same on standard error.
void ConsoleErr(std::string_view line);
}  // namespace logger
