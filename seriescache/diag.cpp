#include "seriescache/diag.h"

#include <ctime>
#include <mutex>

#include "logger/logger.h"

namespace seriescache::diag {
namespace {

std::mutex& SinkMu() {
  static std::mutex mu;
  return mu;
}

Sink& TheSink() {
  static Sink sink;
  return sink;
}

std::string Join(std::initializer_list<std::string_view> items) {
  std::string line;
  for (auto it : items) {
    if (!line.empty()) line += ' ';
    line += it;
  }
  return line;
}

void Emit(bool console, std::string line) {
  {
    std::lock_guard lk(SinkMu());
    if (TheSink()) {
      TheSink()(console, line);
      return;
    }
  }
  if (console) {
    logger::Console(line);
  } else {
    logger::ConsoleErr(line);
  }
}

}  // namespace

void Log(std::initializer_list<std::string_view> items) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = stamp;
  for (auto it : items) {
    line += ' ';
    line += it;
  }
  Emit(false, std::move(line));
}

void Console(std::initializer_list<std::string_view> items) { Emit(true, Join(items)); }

void SetSink(Sink sink) {
  std::lock_guard lk(SinkMu());
  TheSink() = std::move(sink);
}

}  // namespace seriescache::diag
