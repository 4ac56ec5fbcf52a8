// The cellular-modem pipe: an outside modem helper writes lines such as
// "IMEI:1234|IMSI:5678|CSQ:20" into the named pipe "signal4g_pipe"; each line
// becomes the records of the modem's system tags.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "logger/logger.h"
#include "model/model.h"
#include "utils/channel.h"
#include "utils/error.h"

namespace left::handlers::system {

using LineChannel = utils::Chan<std::string>;

// The module's logger ("System").
const logger::Logger& Log();

// The signal quality (0..31, or -1) of a received strength in dBm.
int CSQFromDBm(int dbm);

// The records of one line, all with timestamp `ts`, in part order.
model::Records ParseModemLine(const std::string& line, int64_t ts);

class NamePipeServer {
 public:
  NamePipeServer();
  ~NamePipeServer();
  NamePipeServer(const NamePipeServer&) = delete;
  NamePipeServer& operator=(const NamePipeServer&) = delete;

  // Makes a named pipe (0666 before the umask) at `path` unless something is
  // there already; prints "Make named pipe file error:<err>" on failure.
  utils::Error CreateNamePipe(const std::string& path);
  // Reads the pipe on the loop (no thread of its own) and gives each line,
  // without its "\r\n", to `on_line` on the loop, in order; `on_line` must
  // not block. The pipe is held open for reading and writing, so no writer
  // is waited for and a writer that closes ends nothing. When the path is
  // not a named pipe or cannot be opened, one line is printed and the open is
  // tried again every `retry`. Reading again replaces an earlier reading.
  void StartReading(std::function<void(std::string)> on_line);
  // Ends the reading: once it returns `on_line` is not called again and no
  // call runs (from within `on_line` itself: after that call).
  void StopReading();

  // StartReading on the calling thread: reads until `st` is stopped and
  // puts each line on `out` (ends early when `out` is closed).
  void ReadNamePipe(const std::shared_ptr<LineChannel>& out, std::stop_token st);
  void CloseNamePipe();

  // The longest line taken (its "\r" included): a longer one is dropped up
  // to its next newline, with an error line (at most one a second).
  static constexpr size_t kMaxLine = 16 * 1024;

  // Time between tries to open the pipe.
  std::chrono::milliseconds retry{10000};

 private:
  class Reader;
  static int openPipe(const std::string& path, std::string& err);
  std::string pipeName;
  std::mutex mu_;  // reader_
  std::shared_ptr<Reader> reader_;
};

}  // namespace left::handlers::system
