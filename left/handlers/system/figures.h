// Machine figures: processor load, memory, the root file system and the
// network interfaces, read from "/proc" and the system and turned into the
// values of the system tags.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/model.h"

namespace left::handlers::system {

// One memory sample in MiB.
struct MemStatus {
  double All = 0;
  double Used = 0;
  double Free = 0;
  double Buffers = 0;
  double Cached = 0;
};

// One file-system sample in bytes.
struct DiskStatus {
  uint64_t All = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
};

// (idle, total) of the first "cpu" line of `procStat`; (0, 0) when the file
// cannot be read or has no such line. A field that is not an unsigned number
// prints an "Error: " line and counts 0.
std::pair<uint64_t, uint64_t> getCPUSample(const std::string& procStat = "/proc/stat");
// The usage in percent between two samples; false when their totals are equal.
bool CPUUsage(std::pair<uint64_t, uint64_t> first, std::pair<uint64_t, uint64_t> second, double& usage);

MemStatus getMEMSample(const std::string& procMeminfo = "/proc/meminfo");
// The statistics of the file system at `path` (blocks reserved for the
// superuser count as free); all 0 when they cannot be read.
DiskStatus DiskUsage(const std::string& path = "/");
// The names of the interfaces holding at least one address, "lo" excluded,
// in the system's index order.
std::vector<std::string> GetLocalNetDeviceNames();

// A compact JSON array of texts: ["a","b"].
std::string JSONTexts(const std::vector<std::string>& texts);
// Two decimals.
std::string Fixed2(double v);

// "system.CPU_USAGE" for a usage in percent.
model::GoRecord CPURecord(double usage, int64_t ts);
// "system.MEMORY" and "system.ALL_NET"; nothing (and the console line
// "查询内存信息出错") when the total or the free amount is 0.
model::Records MemoryRecords(MemStatus mem, const std::vector<std::string>& nets, int64_t ts);
// "system.STORAGE".
model::GoRecord StorageRecord(const DiskStatus& disk, int64_t ts);

}  // namespace left::handlers::system
