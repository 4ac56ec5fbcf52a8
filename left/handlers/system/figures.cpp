/*
 * Samples machine figures from proc text files and system calls and formats them as system-tag
 * records. getCPUSample and getMEMSample parse text, DiskUsage reads statvfs, and
 * GetLocalNetDeviceNames combines getifaddrs with if_nameindex. A caller passes two CPU samples to
 * CPUUsage, then feeds the results to CPURecord, MemoryRecords and StorageRecord. Those render
 * numbers with Fixed2 and arrays with JSONTexts. The functions share no state.
 */
#include "left/handlers/system/figures.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "logger/logger.h"

namespace left::handlers::system {
namespace {

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Splits on runs of whitespace, so leading, trailing or repeated blanks give no empty fields: "cpu
// 100 0" gives "cpu", "100", "0".
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::pair<uint64_t, uint64_t> getCPUSample(const std::string& procStat) {
  std::string text;
  if (!ReadFile(procStat, text)) return {0, 0};
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto fields = Fields(line);
    // Only the line whose first field is exactly "cpu" counts, so "cpu0" and "intr" are skipped,
    // and the first such line ends the scan.
    if (fields.empty() || fields[0] != "cpu") continue;
    uint64_t idle = 0, total = 0;
    for (size_t i = 1; i < fields.size(); ++i) {
      uint64_t v = 0;
      auto f = fields[i];
      auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
      if (ec != std::errc{} || p != f.data() + f.size()) {
        std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
        logger::Console("Error:  " + std::to_string(i) + " " + std::string(f) + " parsing \"" + std::string(f) +
                        "\": " + why);
        v = 0;
      }
      total += v;
      // Field 4 is the fourth number after "cpu", and it is kept as idle while every number, idle
      // included, is summed. For "cpu  100 0 100 700 100 ..." idle is 700 and total is 1000.
      if (i == 4) idle = v;
    }
    return {idle, total};
  }
  return {0, 0};
}

bool CPUUsage(std::pair<uint64_t, uint64_t> first, std::pair<uint64_t, uint64_t> second, double& usage) {
  // These are differences of cumulative counters. From (700,1000) to (1300,1800), total is 800 and
  // idle is 600, so 200 of 800 ticks were busy, giving 25%.
  uint64_t total = second.second - first.second;
  uint64_t idle = second.first - first.first;
  if (total == 0) return false;
  usage = 100.0 * (static_cast<double>(total) - static_cast<double>(idle)) / static_cast<double>(total);
  return true;
}

MemStatus getMEMSample(const std::string& procMeminfo) {
  MemStatus m;
  std::string text;
  if (!ReadFile(procMeminfo, text)) return m;
  std::istringstream in(text);
  std::string line;
  struct Key {
    const char* prefix;
    double* field;
  };
  const Key keys[] = {{"MemTotal:", &m.All}, {"MemFree:", &m.Free}, {"Buffers:", &m.Buffers}, {"Cached:", &m.Cached}};
  while (std::getline(in, line)) {
    // Spaces are removed, so "MemTotal:   512 kB" becomes "MemTotal:512kB". Lines of 10 characters
    // or fewer after that are skipped.
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    if (line.size() <= 10) continue;
    for (const auto& k : keys) {
      std::string_view p(k.prefix);
      if (line.compare(0, p.size(), p) != 0) continue;
      // Drops the prefix and the last two characters (the "kB" unit), leaving "512". That value
      // divided by 1024 gives MiB, so 512 kB is 0.5.
      std::string num = line.substr(p.size(), line.size() - p.size() - 2);
      double v = 0;
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      // A value that does not parse ends the whole scan, and the fields filled so far are
      // returned.
      if (num.empty() || ec != std::errc{} || end != num.data() + num.size()) return m;
      *k.field = v / 1024;
      break;
    }
  }
  return m;
}

DiskStatus DiskUsage(const std::string& path) {
  DiskStatus d;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return d;
  d.All = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  d.Free = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
  d.Used = d.All - d.Free;
  return d;
}

std::vector<std::string> GetLocalNetDeviceNames() {
  std::set<std::string> withAddr;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (auto* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || !a->ifa_name) continue;
      // Keeps names that have at least one IPv4 or IPv6 address. An interface may appear several
      // times in the list; the set keeps it once.
      if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6) withAddr.insert(a->ifa_name);
    }
    ::freeifaddrs(list);
  }
  std::vector<std::pair<unsigned, std::string>> ifs;
  if (auto* idx = ::if_nameindex()) {
    for (auto* i = idx; i->if_index != 0 && i->if_name; ++i) ifs.emplace_back(i->if_index, i->if_name);
    ::if_freenameindex(idx);
  }
  // Pairs sort by interface index first, which gives the index order of the output.
  std::sort(ifs.begin(), ifs.end());
  std::vector<std::string> out;
  for (auto& [index, name] : ifs) {
    if (name != "lo" && withAddr.count(name)) out.push_back(name);
  }
  return out;
}

std::string JSONTexts(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    // Each text is JSON-escaped, and invalid UTF-8 is replaced rather than making the dump throw.
    out += nlohmann::json(texts[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out + "]";
}

std::string Fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

model::GoRecord CPURecord(double usage, int64_t ts) {
  return {"system.CPU_USAGE", model::QUALITY_GOOD, Fixed2(usage) + "%", ts};
}

model::Records MemoryRecords(MemStatus mem, const std::vector<std::string>& nets, int64_t ts) {
  if (mem.All == 0 || mem.Free == 0) {
    logger::Console("查询内存信息出错");
    return {};
  }
  mem.Used = mem.All - mem.Free;
  model::Records out;
  out.push_back({"system.MEMORY", model::QUALITY_GOOD,
                 JSONTexts({Fixed2(mem.All), Fixed2(mem.Free), Fixed2(mem.Used / mem.All * 100) + "%"}), ts});
  out.push_back({"system.ALL_NET", model::QUALITY_GOOD, nets.empty() ? std::string("null") : JSONTexts(nets), ts});
  return out;
}

model::GoRecord StorageRecord(const DiskStatus& disk, int64_t ts) {
  constexpr double kMiB = 1024.0 * 1024.0;
  // A zero total reports 0% instead of dividing by zero. The byte counts are shown in MiB.
  double share = disk.All == 0 ? 0.0 : static_cast<double>(disk.Used) / static_cast<double>(disk.All) * 100;
  return {"system.STORAGE", model::QUALITY_GOOD,
          JSONTexts({Fixed2(static_cast<double>(disk.All) / kMiB), Fixed2(static_cast<double>(disk.Free) / kMiB),
                     Fixed2(share) + "%"}),
          ts};
}

}  // namespace left::handlers::system
