/*
 * Keeps the board model in one process-wide string and derives from it the output-library file
 * name, the serial device of a port name and whether the status LED is written. InitPlatformName
 * or SetPlatformName sets the model, and the other functions read it without a lock. Only the LED
 * device path has a mutex.
 */
#include "utils/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include "logger/logger.h"
#include "utils/strings.h"

namespace utils {
namespace {

std::string g_platform = "windows";
std::mutex g_led_mu;
std::string g_led_path = "/dev/led2";

std::string Trim(const std::string& s) {
  // An all-white-space line gives an empty model, as b meets e.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

void StderrError(const std::string& msg) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  logger::ConsoleErr(std::string(buf) + " " + msg);
}

}  // namespace

void InitPlatformName(const std::string& version_file) {
  std::ifstream in(version_file);
  if (!in) {
    StderrError("open " + version_file + ": " + std::strerror(errno));
    // A failed read resets the model, so an earlier model does not survive a later failing call.
    g_platform = "windows";
    return;
  }
  std::string line;
  if (!std::getline(in, line)) {
    StderrError("read " + version_file + ": EOF");
    g_platform = "windows";
    return;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  g_platform = Trim(line);
}

const std::string& PlatFormName() { return g_platform; }
void SetPlatformName(std::string name) { g_platform = std::move(name); }

std::string GetLibrarySuffix(const std::string& name) {
  // Lower-cased, so "MARL-E1" and "marl-e1" give the same suffix, while GetCom matches its models
  // exactly.
  std::string m = Lower(g_platform);
  if (m == "windows") return name + ".dll";
  if (m == "marl-d1" || m == "marl-d2" || m == "marl-f1") return name + "-ashfen.so";
  if (m == "marl-e1") return name + "-brelmor.so";
  if (m == "marl-c2" || m == "marl-c3") return name + "-cadwin.so";
  return name + ".so";
}

std::string GetCom(const std::string& port) {
  const std::string& m = g_platform;
  if (Lower(m) == "windows") return port;
  int ports = 0;
  std::string prefix;
  int first = 1;
  if (m == "MARL-A1" || m == "MARL-A2") {
    ports = 1, prefix = "/dev/ttyS", first = 1;
  } else if (m == "MARL-B1" || m == "MARL-B2") {
    ports = 2, prefix = "/dev/ttyS", first = 1;
  } else if (m == "MARL-C1" || m == "MARL-C2" || m == "MARL-C3") {
    ports = 4, prefix = "/dev/ttyS", first = 1;
  } else if (m == "MARL-D1" || m == "MARL-D2") {
    ports = 4, prefix = "/dev/ttyAMA", first = 0;
  }
  // E.g. on MARL-D1, "com2" matches at i = 2 and gives "/dev/ttyAMA" + (0 + 2 - 1) =
  // "/dev/ttyAMA1"; "com5", or any unlisted model (ports 0), gives empty.
  for (int i = 1; i <= ports; ++i) {
    if (port == "com" + std::to_string(i)) return prefix + std::to_string(first + i - 1);
  }
  return {};
}

void SetLedPath(std::string path) {
  std::lock_guard lk(g_led_mu);
  g_led_path = std::move(path);
}

void ContorlMQTTLED(bool on) {
  static const char* with_led[] = {"MARL-A1", "MARL-A2", "MARL-B2", "MARL-C2", "MARL-C3", "MARL-D2"};
  if (std::none_of(std::begin(with_led), std::end(with_led), [](const char* m) { return g_platform == m; })) return;
  // Held through open and write so SetLedPath cannot replace the path while its c_str is in use;
  // an open failure is silent.
  std::lock_guard lk(g_led_mu);
  int fd = ::open(g_led_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  char c = on ? '1' : '0';
  (void)!::write(fd, &c, 1);
  ::close(fd);
}

}  // namespace utils
