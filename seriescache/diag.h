// The store's diagnostics: plain lines, not logger lines. A log line goes to
// standard error as "YYYY/MM/DD hh:mm:ss item item ..."; a console line goes
// to standard output as "item item ...".
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace seriescache::diag {

void Log(std::initializer_list<std::string_view> items);
void Console(std::initializer_list<std::string_view> items);

// Tests watch the lines through a sink (console: true for standard output);
// the lines then go to the sink only. An empty function restores the streams.
using Sink = std::function<void(bool console, const std::string& line)>;
void SetSink(Sink sink);

}  // namespace seriescache::diag
