// Decode ratio of the Modbus monitor on paced lines: a master polls N
// registers back to back (3.5 character gaps) for a fixed time per cell;
// a poll counts as decoded when the monitor reports both its first and its
// last register with that poll's value.
//   velkarine_decode_ratio [seconds per cell] [read window ms]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VelkarineDriver/src/line_support.h"

using namespace velkarine::linetest;
using json = nlohmann::json;

namespace {

struct Seen {
  std::mutex mu;
  std::set<int> first, last;
};

json Tag(const std::string& id, int addr) {
  return {{"id", id}, {"dataType", "uint16"}, {"address", std::to_string(addr)}, {"function", "4X"},
          {"sort", "Big-endian"}, {"rate", 1}};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int window = argc > 2 ? std::atoi(argv[2]) : 100;
  // The library traces every window on standard output: keep the table apart.
  int out = dup(1);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  setenv("LOG_LEVEL", "ERROR", 1);

  Library lib(std::string(GW_APP_DIR) + "/lib/libVelkarineDriver.so");
  dprintf(out, "read window %d ms, %.1f s per cell\n", window, seconds);
  dprintf(out, "| registers | baud | polls sent | polls decoded | ratio |\n|---|---|---|---|---|\n");
  for (int regs : {2, 60, 125}) {
    for (int baud : {9600, 115200}) {
      Pty pty;
      setenv("GW_PORT_comB", pty.SlavePath().c_str(), 1);
      json task = json::array({{{"channel", "bench"},
                                {"retryCount", 0},
                                {"pollInterval", 0},
                                {"comInterval", 0},
                                {"advance", {{"tagErrorTimeOut", 600000}}},
                                {"config",
                                 {{"com", "comB"}, {"baudRate", baud}, {"dataBit", 8}, {"parity", "N"},
                                  {"stopBit", 1}, {"timeout", window}}},
                                {"devices", json::array({{{"device", "d"},
                                                          {"slaveID", "1"},
                                                          {"advance", {{"baseAddr", 1}}},
                                                          {"tags", json::array({Tag("first", 1), Tag("last", regs)})}}})}}});
      Seen seen;
      Sink::Get().Clear();
      Sink::Get().SetHook([&](const Record& r) {
        if (r.status != 0xC0) return;
        std::lock_guard<std::mutex> lk(seen.mu);
        (r.id == "first" ? seen.first : seen.last).insert(std::atoi(r.val.c_str()));
      });
      lib.Start(task.dump());
      Sink::Get().WaitFor([](const std::vector<Record>& rs) { return rs.size() >= 2; });

      PacedWriter w(pty.Master(), baud);
      int sent = 0;
      auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      while (std::chrono::steady_clock::now() < end) {
        ++sent;
        w.Write(ReadRequest(1, 3, 0, uint16_t(regs)));
        w.Gap(3.5);
        w.Write(RegisterReply(1, 3, std::vector<uint16_t>(regs, uint16_t(sent))));
        w.Gap(3.5);
      }
      // Let the last windows drain.
      std::this_thread::sleep_for(std::chrono::milliseconds(3 * window + 200));
      lib.Stop();
      Sink::Get().SetHook(nullptr);
      int decoded = 0;
      for (int s : seen.first)
        if (seen.last.count(s)) ++decoded;
      dprintf(out, "| %d | %d | %d | %d | %.2f %% |\n", regs, baud, sent, decoded, 100.0 * decoded / sent);
    }
  }
  dup2(out, 1);
  return 0;
}
