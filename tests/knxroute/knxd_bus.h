// A KNX bus for tests: two network namespaces joined by a veth pair
// (tests/support/knx_netns.sh), knxd routing (driver ip) on 224.0.23.12:3671
// in NAME-bus, its unix socket for knxtool, and NAME-gw for the gateway's
// side (interface NAMEg). Needs root, knxd, knxtool and ip.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace knxtest {

inline const std::string kNetnsScript = std::string(GW_SOURCE_DIR) + "/tests/support/knx_netns.sh";

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True when GW_REQUIRE_NETNS=1 (scripts/test.sh): a skip is then a failure.
inline bool NetnsRequired() {
  const char* v = std::getenv("GW_REQUIRE_NETNS");
  return v && std::string(v) == "1";
}

class KnxdBus {
 public:
  // Sets everything up; false with `why` when it cannot (`fatal` false when
  // the machine lacks root or the tools, true when the set-up itself failed).
  bool Up(const std::string& prefix, std::string* why, bool* fatal) {
    using namespace std::chrono_literals;
    *fatal = false;
    if (geteuid() != 0) {
      *why = "network namespaces need root";
      return false;
    }
    if (testsupport::RunCommand({"sh", "-c", "command -v knxd && command -v knxtool && command -v ip"}) != 0) {
      *why = "knxd, knxtool or ip is not installed";
      return false;
    }
    *fatal = true;
    name_ = prefix + std::to_string(getpid() % 1000000);
    std::string out;
    if (testsupport::RunCommand({kNetnsScript, "up", name_}, &out) != 0) {
      *why = "cannot set up network namespaces: " + out;
      return false;
    }
    dir_ = std::filesystem::temp_directory_path() / ("knxbus_" + name_);
    std::filesystem::create_directories(dir_);
    sock_ = (dir_ / "knx.sock").string();
    std::ofstream(dir_ / "knxd.ini") << "[main]\naddr = 1.1.250\nclient-addrs = 1.1.251:4\nconnections = unix,B.ip\n"
                                        "[unix]\nserver = knxd_unix\npath = "
                                     << sock_ << "\n[B.ip]\ndriver = ip\ninterface = " << name_ << "b\n";
    std::string err;
    if (!knxd_.Start({kNetnsScript, "exec", name_, "bus", "knxd", (dir_ / "knxd.ini").string()},
                     (dir_ / "knxd.log").string(), &err)) {
      *why = "knxd does not start: " + err;
      return false;
    }
    for (int i = 0; i < 100; ++i) {
      std::string maddr;
      testsupport::RunCommand({"ip", "-n", name_ + "-bus", "maddr", "show", "dev", name_ + "b"}, &maddr);
      if (maddr.find("224.0.23.12") != std::string::npos && std::filesystem::exists(sock_)) return true;
      std::this_thread::sleep_for(50ms);
    }
    *why = "knxd did not join the group: " + Log();
    return false;
  }

  // Ends knxd (by its pid) and deletes both namespaces and the folder.
  void Down() {
    knxd_.Stop();
    if (!name_.empty()) testsupport::RunCommand({kNetnsScript, "down", name_});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    name_.clear();
    dir_.clear();
  }
  ~KnxdBus() { Down(); }

  const std::string& Name() const { return name_; }
  std::string GatewayNs() const { return name_ + "-gw"; }
  std::string BusNs() const { return name_ + "-bus"; }
  // The gateway side's interface.
  std::string GatewayIf() const { return name_ + "g"; }
  const std::string& Socket() const { return sock_; }
  const std::filesystem::path& Dir() const { return dir_; }
  std::string Log() const { return ReadText(dir_ / "knxd.log"); }

  // knxtool COMMAND local:<socket> ARGS...; its exit status.
  int Tool(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, "local:" + sock_);
    args.insert(args.begin(), "knxtool");
    return testsupport::RunCommand(args);
  }
  // Starts `knxtool groupsocketlisten` into `log`.
  bool Listen(testsupport::Process& p, const std::filesystem::path& log) const {
    return p.Start({"stdbuf", "-oL", "knxtool", "groupsocketlisten", "local:" + sock_}, log.string());
  }
  // The command that runs COMMAND in the gateway's namespace (it execs it).
  std::vector<std::string> InGateway() const { return {kNetnsScript, "exec", name_, "gw"}; }

 private:
  std::string name_;
  std::filesystem::path dir_;
  std::string sock_;
  testsupport::Process knxd_;
};

}  // namespace knxtest
