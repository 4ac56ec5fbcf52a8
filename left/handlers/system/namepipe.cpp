#include "left/handlers/system/namepipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace left::handlers::system {
namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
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
  if (dbm >= -109 && dbm <= -53) return (dbm + 113) / 2;
  if (dbm == -111) return 1;
  if (dbm <= -113) return 0;
  return -1;  // -52, -110, -112
}

model::Records ParseModemLine(const std::string& line, int64_t ts) {
  model::Records out;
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
      if (Bad(val) || f.size() < 3) {
        out.push_back(Rec("system.CSQ", val, ts));
        continue;
      }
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

NamePipeServer::NamePipeServer() { wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

NamePipeServer::~NamePipeServer() {
  CloseNamePipe();
  if (wake_ >= 0) ::close(wake_);
}

utils::Error NamePipeServer::CreateNamePipe(const std::string& path) {
  pipeName = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::nullopt;
  if (::mkfifo(path.c_str(), 0666) != 0) {
    std::string err = std::strerror(errno);
    logger::Console("Make named pipe file error:" + err);
    return err;
  }
  return std::nullopt;
}

int NamePipeServer::openPipe(std::string& err) {
  struct stat st {};
  if (::stat(pipeName.c_str(), &st) != 0 && errno == ENOENT) ::mkfifo(pipeName.c_str(), 0666);
  int fd = ::open(pipeName.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    err = std::strerror(errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    err = "not a named pipe";
    ::close(fd);
    return -1;
  }
  return fd;
}

void NamePipeServer::ReadNamePipe(const std::shared_ptr<LineChannel>& out, std::stop_token st) {
  std::stop_callback wake(st, [this] {
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  });
  // Waits `d` or until stopped; false when stopped.
  auto pause = [&](std::chrono::milliseconds d) {
    pollfd p{wake_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(d.count()));
    return !st.stop_requested();
  };
  bool reported = false;
  while (!st.stop_requested()) {
    std::string err;
    int fd = openPipe(err);
    if (fd < 0) {
      if (!reported) logger::Console("read named pipe error: " + pipeName + " " + err);
      reported = true;
      if (!pause(retry)) return;
      continue;
    }
    reported = false;
    serverfile = fd;
    char buf[4096];
    std::string pending;  // a line not yet ended
    while (!st.stop_requested()) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (st.stop_requested()) break;
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        logger::Console("read named pipe error: " + pipeName + " " + std::strerror(errno));
        if (!pause(std::chrono::milliseconds(1000))) break;
        continue;
      }
      if (n == 0) {
        // Only a pipe with no writer reads as ended, and this one holds its
        // own write end: something replaced it. Open it again after a pause.
        if (!pause(retry)) break;
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = pending.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (out->Send(std::move(line), st) != utils::SendStatus::Ok) {
          serverfile = -1;
          ::close(fd);
          return;
        }
      }
      pending.erase(0, start);
    }
    serverfile = -1;
    ::close(fd);
  }
}

void NamePipeServer::CloseNamePipe() {
  // The reader closes its descriptor when it ends; nothing is left open here.
}

}  // namespace left::handlers::system
