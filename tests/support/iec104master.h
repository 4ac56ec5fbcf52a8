// The scapy IEC 104 master (tests/support/iec104_master.py) run against a
// server on 127.0.0.1, and tshark reading what the server sent. For tests
// (gw_test defines GW_SOURCE_DIR) that link testsupport_mqtt.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

// Runs the master's `steps` against 127.0.0.1:`port`, from `local_port` when
// it is not 0; the JSON lines it printed. A run that fails fails the test.
inline std::vector<nlohmann::json> Iec104Master(int port, const nlohmann::json& steps, int local_port = 0,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(GW_SOURCE_DIR) + "/tests/support/iec104_master.py",
                                   "127.0.0.1", std::to_string(port), steps.dump()};
  if (local_port) argv.push_back(std::to_string(local_port));
  std::string out;
  const int rc = RunCommand(argv, &out, timeout);
  EXPECT_EQ(rc, 0) << out;
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l[0] == '{') lines.push_back(nlohmann::json::parse(l));
  }
  return lines;
}

// tshark's output without its note about running as root.
inline std::string WithoutTsharkNotes(const std::string& out) {
  std::istringstream in(out);
  std::string kept;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("Running as user", 0) != 0) kept += l + "\n";
  }
  return kept;
}

// Runs tshark on the capture `pcap`, reading TCP port `port` as IEC 104, over
// the frames the server on `port` sent that pass the display filter `filter`,
// with `extra` arguments (what to print); its output without the notes in
// `out`. tshark's exit status.
inline int TsharkFromServer(const std::string& pcap, int port, const std::string& filter,
                            const std::vector<std::string>& extra, std::string* out) {
  std::vector<std::string> argv = {"tshark",
                                   "-r",
                                   pcap,
                                   "-d",
                                   "tcp.port==" + std::to_string(port) + ",iec60870_104",
                                   "-Y",
                                   "tcp.srcport==" + std::to_string(port) + " && " + filter};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const int rc = RunCommand(argv, out);
  *out = WithoutTsharkNotes(*out);
  return rc;
}

}  // namespace testsupport
