/*
 * Reads lines from a named pipe and turns modem helper lines into system-tag records. StartReading
 * makes a Reader that runs on a strand of the shared loop. The Reader opens the pipe (retrying
 * after `retry`), reads into a fixed buffer, cuts the stream into lines and calls the callback for
 * each one. StartReading replaces and stops any earlier Reader. ReadNamePipe turns those callbacks
 * into a blocking loop that forwards lines to a LineChannel.
 */
#include "left/handlers/system/namepipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "logger/ratelimit.h"
#include "utils/runtime.h"
#include "utils/task.h"

namespace left::handlers::system {
namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    // Empty pieces are kept, so "a||b" gives "a", "", "b", and a string with no separator gives
    // itself once.
    out.push_back(s.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) return out;
    start = i + 1;
  }
}

bool Bad(const std::string& v) { return v.empty() || v == "error"; }

model::GoRecord Rec(const char* id, const std::string& v, int64_t ts) {
  if (Bad(v)) return {id, model::QUALITY_BAD, "", ts};
  return {id, model::QUALITY_GOOD, v, ts};
}

}  // namespace

int CSQFromDBm(int dbm) {
  if (dbm >= -51) return 31;
  // Maps dBm to the 0–31 scale by (dbm + 113) / 2: -73 gives 20, -109 gives 2 and -53 gives 30.
  if (dbm >= -109 && dbm <= -53) return (dbm + 113) / 2;
  if (dbm == -111) return 1;
  if (dbm <= -113) return 0;
  return -1;  // -52, -110, -112
}

model::Records ParseModemLine(const std::string& line, int64_t ts) {
  model::Records out;
  // A line is a '|'-separated list of key:value parts. Unknown keys are ignored, and a value is
  // cut at its first ':'.
  for (const auto& part : Split(line, '|')) {
    if (part.empty()) continue;
    auto f = Split(part, ':');
    if (f.size() < 2) continue;  // a key without a value
    const std::string& key = f[0];
    const std::string& val = f[1];
    if (key == "IMEI") {
      out.push_back(Rec("system.IMEI", val, ts));
    } else if (key == "IMSI") {
      out.push_back(Rec("system.IMSI", val, ts));
    } else if (key == "Cops") {
      out.push_back(Rec("system.Cops", val, ts));
    } else if (key == "Lac_ci") {
      out.push_back(Rec("system.Lac_ci", val, ts));
    } else if (key == "CCID") {
      out.push_back(Rec("system.ICCID", val, ts));
    } else if (key == "CSQ") {
      // CSQ needs a third ':' field holding the dBm reading. Without it, the second field is used
      // as the value, which is Bad if empty or "error".
      if (Bad(val) || f.size() < 3) {
        out.push_back(Rec("system.CSQ", val, ts));
        continue;
      }
      // Only the text before the first space is parsed, into an int16_t: "CSQ:x:-73 dBm" gives
      // "20".
      std::string item = f[2].substr(0, f[2].find(' '));
      int16_t dbm = 0;
      auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), dbm);
      if (item.empty() || ec != std::errc{} || p != item.data() + item.size()) {
        std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
        logger::Console("转换出错: parsing \"" + item + "\": " + why);
        out.push_back(Rec("system.CSQ", val, ts));
      } else {
        out.push_back(Rec("system.CSQ", std::to_string(CSQFromDBm(dbm)), ts));
      }
    } else if (key == "qlbs") {
      auto items = Split(val, ',');
      if (items[0] == "error") {
        logger::Console("获取定位信息出错");
        out.push_back({"system.LONGITUDE", model::QUALITY_BAD, "", ts});
        out.push_back({"system.LATITUDE", model::QUALITY_BAD, "", ts});
        continue;
      }
      if (items.size() < 3) continue;  // no location in it
      out.push_back({"system.LONGITUDE", model::QUALITY_GOOD, items[1], ts});
      out.push_back({"system.LATITUDE", model::QUALITY_GOOD, items[2], ts});
    }
  }
  return out;
}

// One reading of the pipe, on a strand of the loop: open (or wait `retry`
// and try again), read what comes, cut it into lines.
class NamePipeServer::Reader : public std::enable_shared_from_this<Reader> {
 public:
  Reader(const NamePipeServer& server, std::function<void(std::string)> on_line)
      : path_(server.pipeName),
        retry_(server.retry),
        on_line_(std::move(on_line)),
        strand_(boost::asio::make_strand(utils::Loop())),
        pipe_(strand_),
        timer_(strand_) {}

  void Start() {
    // Opening runs on the strand, and the shared_ptr capture keeps the Reader alive while its work
    // is pending.
    boost::asio::post(strand_, [self = shared_from_this()] { self->Open(); });
  }

  // See StopReading.
  void Stop() {
    {
      std::lock_guard lk(call_mu_);
      // stopped_ is set under call_mu_, which Cut holds while calling on_line_. Once Stop returns,
      // no further callback starts, and a running callback finishes first. The lock is recursive,
      // so a callback on the same thread may call Stop.
      stopped_ = true;
    }
    // the descriptor and the timer belong to the strand
    boost::asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->timer_.cancel();
      self->pipe_.close(ignored);
    });
  }

 private:
  bool Stopped() {
    std::lock_guard lk(call_mu_);
    return stopped_;
  }

  void Wait(std::chrono::milliseconds d, void (Reader::*next)()) {
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), next](const boost::system::error_code& ec) {
      // A timer cancelled by Stop reports an error code, so nothing runs after it.
      if (ec || self->Stopped()) return;
      ((*self).*next)();
    });
  }

  void Open() {
    if (Stopped()) return;
    std::string err;
    int fd = openPipe(path_, err);
    if (fd < 0) {
      // Only the first failure in a row is logged; reported_ is reset after a successful open.
      if (!reported_) logger::Console("read named pipe error: " + path_ + " " + err);
      reported_ = true;
      Wait(retry_, &Reader::Open);
      return;
    }
    reported_ = false;
    // A fresh open starts with no partial line, so bytes left over from a replaced pipe are not
    // joined to new ones.
    pending_.clear();
    dropping_ = false;
    boost::system::error_code ec;
    pipe_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      logger::Console("read named pipe error: " + path_ + " " + ec.message());
      Wait(retry_, &Reader::Open);
      return;
    }
    Read();
  }

  void Read() {
    pipe_.async_read_some(
        boost::asio::buffer(buf_),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(const boost::system::error_code& ec, std::size_t n) {
    if (Stopped()) return;
    if (ec == boost::asio::error::eof) {
      // Only a pipe with no writer reads as ended, and this one holds its
      // own write end: something replaced it. Open it again after a pause.
      boost::system::error_code ignored;
      pipe_.close(ignored);
      Wait(retry_, &Reader::Open);
      return;
    }
    if (ec) {
      // Interrupted or would-block reads are retried at once. Other errors are logged and the read
      // is retried after one second, without reopening.
      if (ec == boost::asio::error::interrupted || ec == boost::asio::error::would_block) {
        Read();
        return;
      }
      logger::Console("read named pipe error: " + path_ + " " + ec.message());
      Wait(std::chrono::milliseconds(1000), &Reader::Read);
      return;
    }
    if (!Cut(std::string_view(buf_, n))) return;
    Read();
  }

  // Cuts what was read into lines and gives each to on_line_; false once
  // stopped. A line that grows past kMaxLine is dropped, with one error line,
  // up to its next newline: what is held stays under kMaxLine whatever a
  // writer sends.
  bool Cut(std::string_view in) {
    for (;;) {
      const size_t nl = in.find('\n');
      const std::string_view part = in.substr(0, nl);
      if (!dropping_) {
        // The new part is counted before it is appended, so pending_ never grows past kMaxLine.
        if (pending_.size() + part.size() > kMaxLine) {
          // Swapping with an empty string also releases the held capacity.
          std::string().swap(pending_);
          dropping_ = true;
          too_long_.Errorf(Log(),
                           "read named pipe error: %s a line longer than %d bytes, dropped up to its next newline",
                           path_, kMaxLine);
        } else {
          pending_.append(part);
        }
      }
      if (nl == std::string_view::npos) return true;
      in.remove_prefix(nl + 1);
      if (dropping_) {
        dropping_ = false;
        continue;
      }
      std::string line = std::exchange(pending_, std::string());
      // A trailing carriage return is removed, so CRLF lines come out like LF lines.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::lock_guard lk(call_mu_);
      if (stopped_) return false;
      utils::RunGuarded("system pipe", [&] { on_line_(std::move(line)); });
    }
  }

  const std::string path_;
  const std::chrono::milliseconds retry_;
  const std::function<void(std::string)> on_line_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::posix::stream_descriptor pipe_;
  boost::asio::steady_timer timer_;
  char buf_[4096];
  std::string pending_;    // a line not yet ended
  bool dropping_ = false;  // the line being read is too long: skipped up to its newline
  logger::RateLimited too_long_;
  bool reported_ = false;
  std::recursive_mutex call_mu_;  // held through a call of on_line_
  bool stopped_ = false;
};

NamePipeServer::NamePipeServer() = default;

NamePipeServer::~NamePipeServer() { StopReading(); }

utils::Error NamePipeServer::CreateNamePipe(const std::string& path) {
  pipeName = path;
  struct stat st {};
  // An existing entry of any kind counts as success here; openPipe rejects it later if it is not a
  // FIFO.
  if (::lstat(path.c_str(), &st) == 0) return std::nullopt;
  if (::mkfifo(path.c_str(), 0666) != 0) {
    std::string err = std::strerror(errno);
    logger::Console("Make named pipe file error:" + err);
    return err;
  }
  return std::nullopt;
}

int NamePipeServer::openPipe(const std::string& path, std::string& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) ::mkfifo(path.c_str(), 0666);
  // Opening read-write keeps a writer on the pipe, so open does not wait for one and reads do not
  // end when outside writers close. O_NONBLOCK suits the asynchronous descriptor.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    err = std::strerror(errno);
    return -1;
  }
  // The opened object itself is checked, so a regular file or a device at the path is closed and
  // rejected.
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    err = "not a named pipe";
    ::close(fd);
    return -1;
  }
  return fd;
}

void NamePipeServer::StartReading(std::function<void(std::string)> on_line) {
  auto r = std::make_shared<Reader>(*this, std::move(on_line));
  std::shared_ptr<Reader> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(reader_, r);
  }
  // The old Reader is stopped outside mu_, because its Stop may wait on call_mu_ while a callback
  // runs.
  if (old) old->Stop();
  r->Start();
}

void NamePipeServer::StopReading() {
  std::shared_ptr<Reader> r;
  {
    std::lock_guard lk(mu_);
    r = std::exchange(reader_, nullptr);
  }
  if (r) r->Stop();
}

void NamePipeServer::ReadNamePipe(const std::shared_ptr<LineChannel>& out, std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> lines;
  // The callback captures locals by reference. The StopReading at the end sets stopped_ under
  // call_mu_, so no callback runs after these locals are gone.
  StartReading([&](std::string line) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(line));
    cv.notify_one();
  });
  for (;;) {
    std::unique_lock lk(mu);
    // wait returns the predicate, so the loop ends only when a stop is requested and no line is
    // queued.
    if (!cv.wait(lk, st, [&] { return !lines.empty(); })) break;
    std::string line = std::move(lines.front());
    lines.pop_front();
    // The lock is released before Send, which may block, so the reader callback can keep queueing
    // lines.
    lk.unlock();
    if (out->Send(std::move(line), st) != utils::SendStatus::Ok) break;
  }
  StopReading();
}

void NamePipeServer::CloseNamePipe() {
  // The reading ends with StopReading; nothing else is held open here.
}

}  // namespace left::handlers::system
