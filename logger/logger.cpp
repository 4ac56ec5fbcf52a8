/*
 * Formats and writes log lines. ParseFormat turns a layout text with %{name} placeholders into
 * literal and field pieces, and RenderLine fills those pieces from one line's Info. Logger::Write
 * gathers that Info (process-wide number, local time, module, the caller's base file name and
 * line, message), optionally wraps the line in an ANSI color, and writes it under a mutex to a
 * stream or to standard output. Console and ConsoleErr write plain lines straight to their file
 * descriptors.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <unordered_map>

namespace logger {
namespace {

// Atomic, so concurrent loggers each get a distinct number without sharing a lock.
std::atomic<uint64_t> g_log_no{0};

// Indexed by level minus one: CRITICAL is 1, so it sits at index 0.
constexpr std::string_view kLevelNames[] = {"CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
// ANSI foreground color codes in the same order as kLevelNames, one per level.
constexpr int kColors[] = {35, 31, 33, 37, 32, 34};
constexpr std::string_view kDefaultTimeFormat = "%H:%M:%S";
// The layout every Logger parses at construction.
constexpr std::string_view kGatewayFormat = "[%{time} %{level} %{module} %{filename}:%{line}] %{message}";

// Only these names are ever rendered; ParseFormat drops any other %{...} without output, as
// "%{unknown}" in the tests shows.
bool IsPlaceholder(std::string_view name) {
  static const std::string_view names[] = {"%{id}",   "%{time}",  "%{module}", "%{filename}", "%{file}",
                                           "%{line}", "%{level}", "%{lvl}",    "%{message}"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Loops because write may accept only part of the text, advancing past what was taken; EINTR
// retries the same rest.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed write to the console is ignored
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The feed is added by copying into one buffer, so text and feed go out through one WriteAll
// instead of two writes.
void WriteLine(int fd, std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    WriteAll(fd, line);
  } else {
    std::string s;
    s.reserve(line.size() + 1);
    s.append(line);
    s.push_back('\n');
    WriteAll(fd, s);
  }
}

// strftime returns 0 when the result does not fit the 128 bytes, which gives an empty time string;
// localtime_r keeps the conversion usable from many threads.
std::string FormatTime(const std::string& layout) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, layout.c_str(), &tm);
  return std::string(buf, n);
}

// A null path gives an empty name; "src/a.cpp" gives "a.cpp", and a path without '/' is returned
// whole.
std::string_view BaseName(const char* path) {
  std::string_view p(path ? path : "");
  auto s = p.rfind('/');
  return s == std::string_view::npos ? p : p.substr(s + 1);
}

}  // namespace

std::string_view LevelName(int level) {
  if (level < 1 || level > 6) return {};
  return kLevelNames[level - 1];
}

// Uppercases a copy so "warn" and "WaRn" match; the full word "WARNING" is not among the names and
// falls back to DEBUG.
LogLevel GetLogLevel() {
  const char* v = std::getenv("LOG_LEVEL");
  if (!v) return DEBUG;
  std::string s(v);
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (s == "INFO") return INFO;
  if (s == "WARN") return WARNING;
  if (s == "ERROR") return ERROR;
  return DEBUG;
}

uint64_t NextLineNumber() { return g_log_no.fetch_add(1) + 1; }

// Scans left to right for '%'. lit merges consecutive literal text into the last piece when that
// piece has no field, so "100% 5" ends up as one literal.
Layout ParseFormat(std::string_view f) {
  Layout out;
  out.time_format = std::string(kDefaultTimeFormat);
  auto lit = [&](std::string_view s) {
    if (s.empty()) return;
    if (!out.pieces.empty() && out.pieces.back().field.empty()) {
      out.pieces.back().literal.append(s);
    } else {
      out.pieces.push_back({std::string(s), {}});
    }
  };
  // Any format under ten characters selects the default layout, whatever it contains: "123456789"
  // renders as "#7 09:05:03 a.cpp:12 ▶ DEB hello".
  if (f.size() < 10) {
    // the default layout: "#id time file:line ▶ lvl message"
    out.pieces = {{"#", ""},  {"", "%{id}"},   {" ", ""},    {"", "%{time}"},    {" ", ""}, {"", "%{filename}"},
                  {":", ""},  {"", "%{line}"}, {" ▶ ", ""}, {"", "%{lvl}"},     {" ", ""}, {"", "%{message}"}};
    return out;
  }
  size_t i = 0;
  while (i < f.size()) {
    size_t p = f.find('%', i);
    if (p == std::string_view::npos) {
      lit(f.substr(i));
      break;
    }
    lit(f.substr(i, p - i));
    // A '%' among the last two characters cannot start a placeholder, so it and what follows are
    // kept as text.
    if (f.size() - p <= 2) {
      lit(f.substr(p));
      break;
    }
    // A '%' not followed by '{' is literal and scanning resumes after it, so "%1" stays "%1".
    if (f[p + 1] != '{') {
      lit("%");
      i = p + 1;
      continue;
    }
    size_t close = f.find('}', p);
    if (close == std::string_view::npos) {
      i = p + 1;  // the "%" is dropped
      continue;
    }
    // When another "%{" starts before this placeholder's '}', this '%' is text and the later one
    // is parsed next.
    size_t next = f.find("%{", p + 1);
    if (next != std::string_view::npos && next < close) {
      lit("%");
      i = p + 1;
      continue;
    }
    std::string_view ph = f.substr(p, close - p + 1);
    i = close + 1;
    // Anything shorter than "%{x}" has no name to look up, so the text is skipped.
    if (ph.size() < 4) continue;
    std::string name;
    std::string arg;
    // The first colon splits off an argument: "%{time:%H:%M}" gives name "%{time}" and argument
    // "%H:%M"; the argument is used only for time.
    auto colon = ph.find(':');
    if (colon != std::string_view::npos) {
      name = std::string(ph.substr(0, colon)) + "}";
      arg = std::string(ph.substr(colon + 1, ph.size() - colon - 2));
    } else {
      name = std::string(ph);
    }
    if (!IsPlaceholder(name)) continue;
    if (name == "%{time}" && !arg.empty()) out.time_format = arg;
    out.pieces.push_back({{}, name});
  }
  return out;
}

// Fields are matched by name for each piece; %{lvl} is the first three letters of the level name,
// so "DEBUG" gives "DEB".
std::string RenderLine(const Layout& layout, const Info& info) {
  std::string out;
  out.reserve(64 + info.Message.size());
  for (const auto& p : layout.pieces) {
    if (p.field.empty()) {
      out += p.literal;
    } else if (p.field == "%{id}") {
      out += std::to_string(info.Id);
    } else if (p.field == "%{time}") {
      out += info.Time;
    } else if (p.field == "%{module}") {
      out += info.Module;
    } else if (p.field == "%{filename}" || p.field == "%{file}") {
      out += info.Filename;
    } else if (p.field == "%{line}") {
      out += std::to_string(info.Line);
    } else if (p.field == "%{level}") {
      out += LevelName(info.Level);
    } else if (p.field == "%{lvl}") {
      out += LevelName(info.Level).substr(0, 3);
    } else if (p.field == "%{message}") {
      out += info.Message;
    }
  }
  return out;
}

// Delegates with a null stream, which Write takes as standard output, and no color.
Logger::Logger(std::string module) : Logger(std::move(module), nullptr, GetLogLevel(), false) {}

Logger::Logger(std::string module, std::ostream* out, LogLevel threshold, bool color)
    : module_(std::move(module)),
      out_(out),
      level_(threshold),
      color_(color),
      layout_(ParseFormat(kGatewayFormat)),
      mu_(std::make_shared<std::mutex>()) {}

// The threshold is checked before the clock is read or anything is formatted. The line is built
// outside the lock, and only the write is serialized, on a mutex that copies of this logger share.
void Logger::Write(LogLevel level, std::string_view message, const SourceLocation& loc) const {
  if (!Enabled(level)) return;
  logger::Info info;
  info.Id = NextLineNumber();
  info.Time = FormatTime(layout_.time_format);
  info.Module = module_;
  info.Level = level;
  info.Line = static_cast<int>(loc.line());
  info.Filename = std::string(BaseName(loc.file_name()));
  info.Message = std::string(message);
  std::string line = RenderLine(layout_, info);
  if (color_) {
    line = "\x1b[" + std::to_string(kColors[level - 1]) + "m" + line + "\x1b[0m";
  }
  // Without color, a message already ending in '\n' gets no second one; with color, the feed
  // follows the reset code.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lk(*mu_);
  if (out_) {
    // Flushes after each line so the text reaches the stream before Write returns.
    out_->write(line.data(), static_cast<std::streamsize>(line.size()));
    out_->flush();
  } else {
    WriteAll(STDOUT_FILENO, line);
  }
}

void Console(std::string_view line) { WriteLine(STDOUT_FILENO, line); }
void ConsoleErr(std::string_view line) { WriteLine(STDERR_FILENO, line); }

}  // namespace logger
