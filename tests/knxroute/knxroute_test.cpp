// The "KNX_IP" input against knxd: knxd routes (driver ip) on 224.0.23.12:3671
// in a network namespace of its own, joined by a veth pair to the gateway's
// namespace, where the input's socket is opened. knxtool drives the bus
// through knxd's unix socket; a small sender in knxd's namespace sends frames
// of its own. The gateway namespace has no multicast route: what the input
// sends leaves through the interface it joined the group on.
//
// The task document comes from a configuration database through the input
// configuration reader. Needs root for the namespaces; without it the tests
// are skipped, unless GW_REQUIRE_NETNS=1 makes that a failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "left/inputs/inputs.h"
#include "left/inputs/knxip/knxip.h"
#include "left/inputs/knxip/knxnet/knxnet.h"
#include "left/inputs/knxip/router.h"
#include "left/leftdb/inputsSets/inputsSets.h"
#include "tests/support/configdb.h"
#include "tests/support/fakeleftcache.h"
#include "tests/support/process.h"

namespace knxip = left::inputs::knxip;
namespace inputs = left::inputs;
namespace knxnet = left::inputs::knxip::knxnet;
namespace cemi = left::inputs::knxip::cemi;
using namespace std::chrono_literals;

namespace {

const std::string kScript = std::string(GW_SOURCE_DIR) + "/tests/support/knx_netns.sh";

// Runs `f` on a thread that has entered the named network namespace; sockets
// made there stay in it.
template <class F>
bool InNamespace(const std::string& ns, F f) {
  bool ok = false;
  std::thread([&] {
    int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) {
      ok = true;
      f();
    }
    close(nsfd);
  }).join();
  return ok;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class KnxRouting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const bool required = std::getenv("GW_REQUIRE_NETNS") && std::string(std::getenv("GW_REQUIRE_NETNS")) == "1";
    if (geteuid() != 0) {
      skip_ = "network namespaces need root";
    } else if (testsupport::RunCommand({"sh", "-c", "command -v knxd && command -v knxtool && command -v ip"}) != 0) {
      skip_ = "knxd, knxtool or ip is not installed";
    }
    if (!skip_.empty()) {
      if (required) skip_ += " (GW_REQUIRE_NETNS=1)";
      required_ = required;
      return;
    }
    name_ = "kr" + std::to_string(getpid() % 1000000);
    std::string out;
    if (testsupport::RunCommand({kScript, "up", name_}, &out) != 0) {
      testsupport::RunCommand({kScript, "down", name_});
      skip_ = "cannot set up network namespaces: " + out;
      required_ = required;
      return;
    }
    // No multicast route on the gateway's side.
    testsupport::RunCommand({"ip", "-n", name_ + "-gw", "route", "del", "224.0.0.0/4"});
    dir_ = std::filesystem::temp_directory_path() / ("knxroute_" + name_);
    std::filesystem::create_directories(dir_);
    sock_ = (dir_ / "knx.sock").string();
    std::ofstream(dir_ / "knxd.ini") << "[main]\naddr = 1.1.250\nclient-addrs = 1.1.251:4\nconnections = unix,B.ip\n"
                                        "[unix]\nserver = knxd_unix\npath = "
                                     << sock_ << "\n[B.ip]\ndriver = ip\ninterface = " << name_ << "b\n";
    knxd_ = new testsupport::Process;
    std::string err;
    if (!knxd_->Start({kScript, "exec", name_, "bus", "knxd", (dir_ / "knxd.ini").string()}, (dir_ / "knxd.log").string(), &err)) {
      skip_ = "knxd does not start: " + err;
      required_ = true;
      return;
    }
    for (int i = 0; i < 100; ++i) {
      std::string maddr;
      testsupport::RunCommand({"ip", "-n", name_ + "-bus", "maddr", "show", "dev", name_ + "b"}, &maddr);
      if (maddr.find("224.0.23.12") != std::string::npos && std::filesystem::exists(sock_)) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (!ready_) {
      skip_ = "knxd did not join the group: " + ReadFile(dir_ / "knxd.log");
      required_ = true;
    }
  }

  static void TearDownTestSuite() {
    if (knxd_) {
      knxd_->Stop();
      delete knxd_;
      knxd_ = nullptr;
    }
    if (!name_.empty()) testsupport::RunCommand({kScript, "down", name_});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) {
      if (required_) FAIL() << skip_;
      GTEST_SKIP() << skip_;
    }
    reads_ = std::make_shared<inputs::RecordsChannel>(100000);
    results_ = std::make_shared<inputs::WriteResultChannel>(100000);
    inputs::SetReadRecordsCh(reads_);
    inputs::SetWriteResultCh(results_);
    // Everything knxd puts on the bus, as knxtool prints it.
    listen_log_ = dir_ / ("listen_" + std::to_string(++counter_) + ".txt");
    ASSERT_TRUE(listener_.Start({"stdbuf", "-oL", "knxtool", "groupsocketlisten", "local:" + sock_}, listen_log_.string()));
    std::this_thread::sleep_for(200ms);
  }

  void TearDown() override {
    if (driver_) driver_->Stop();
    driver_.reset();
    listener_.Stop();
    if (HasFailure() && !dir_.empty()) std::cerr << "knxd log:\n" << ReadFile(dir_ / "knxd.log") << "\n";
  }

  // The task document through the configuration reader: channel "bus1" with
  // the tags given as (id, groupAddress, objectType, dataType).
  std::string Task(const std::vector<std::array<std::string, 4>>& tags, const std::string& channel_extra = "1, 1000, 100") {
    testsupport::TempDir tmp;
    std::string sql =
        "CREATE TABLE knx_tags (id TEXT, groupAddress TEXT, dataType TEXT);\n"
        "INSERT INTO left_protocol (name, category, protocolText, type, dllName) VALUES ('KNX_IP', 'knx_tags', 'knx', "
        "'Ethernet', NULL);\n"
        "INSERT INTO left_Channel (name, protocol, advance, retryCount, pollInterval, comInterval) VALUES ('bus1', 'KNX_IP', "
        "'{\"IndividualAddr\": \"1.1.20\", \"netAdapter\": \"" +
        name_ + "g\"}', " + channel_extra +
        ");\n"
        "INSERT INTO left_network (channelName, ip, port, timeout) VALUES ('bus1', '224.0.23.12', 3671, 0);\n"
        "INSERT INTO left_Device (text, description, channelName, slaveID, advance, disable) VALUES ('dev', '', 'bus1', '', "
        "'', 0);\n";
    for (const auto& t : tags) {
      sql += "INSERT INTO left_inputTag (id, deviceCode, tagCode, description, objectType) VALUES ('dev." + t[0] +
             "', 'dev', '" + t[0] + "', '', '" + t[2] + "');\n";
      sql += "INSERT INTO knx_tags (id, groupAddress, dataType) VALUES ('dev." + t[0] + "', '" + t[1] + "', '" + t[3] +
             "');\n";
    }
    std::string err;
    EXPECT_TRUE(testsupport::BuildConfigDb(tmp / "c.db", {testsupport::SchemaSQL(), sql}, &err)) << err;
    auto db = utils::sqldb::DB::OpenReadOnly(tmp / "c.db");
    testsupport::FakeStructure reg;
    for (const auto& p : left::leftdb::inputsSets::GetProtocols(*db, reg)) {
      if (p.Name == "KNX_IP") return p.Task;
    }
    ADD_FAILURE() << "no KNX_IP task";
    return "";
  }

  // Starts the input in the gateway namespace.
  void Start(const std::string& task) {
    driver_ = std::make_unique<knxip::KNXDriver>();
    inputs::Error err;
    ASSERT_TRUE(InNamespace(name_ + "-gw", [&] { err = driver_->Start(task); }));
    ASSERT_FALSE(err) << *err;
  }

  // Waits for a record of `id`; the last one seen, or an empty record.
  model::GoRecord WaitRecord(const std::string& id, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto b = reads_->RecvFor(100ms);
      if (!b) continue;
      for (const auto& r : **b) {
        if (r.Id == id && r.Status == 0xC0) return r;
      }
    }
    return {};
  }

  bool WaitListener(const std::string& needle, size_t count = 1, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Count(needle) >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  size_t Count(const std::string& needle) {
    std::string t = ReadFile(listen_log_);
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

  int Tool(std::vector<std::string> args) {
    args.insert(args.begin() + 1, "local:" + sock_);
    args.insert(args.begin(), "knxtool");
    return testsupport::RunCommand(args);
  }

  // A UDP socket in knxd's namespace.
  int BusSocket() {
    int fd = -1;
    InNamespace(name_ + "-bus", [&] { fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    return fd;
  }
  void SendFrom(int fd, const std::vector<uint8_t>& bytes, const char* ip) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3671);
    inet_pton(AF_INET, ip, &to.sin_addr);
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()))
        << strerror(errno);
  }

  static inline std::string skip_;
  static inline bool required_ = false;
  static inline std::string name_;
  static inline std::filesystem::path dir_;
  static inline std::string sock_;
  static inline testsupport::Process* knxd_ = nullptr;
  static inline bool ready_ = false;
  static inline int counter_ = 0;

  std::shared_ptr<inputs::RecordsChannel> reads_;
  std::shared_ptr<inputs::WriteResultChannel> results_;
  std::unique_ptr<knxip::KNXDriver> driver_;
  testsupport::Process listener_;
  std::filesystem::path listen_log_;
};

TEST_F(KnxRouting, BusWritesBecomeRecords) {
  Start(Task({{"sw", "1/2/3", "AI", "1.x"},
              {"temp", "1/2/4", "AI", "9.001"},
              {"count", "1/2/5", "AI", "7.x"},
              {"level", "1/2/6", "AI", "5.001"},
              {"pad", "01/2/7", "AI", "1.x"},
              {"energy", "1/2/8", "AI", "13.x"}}));
  struct Case {
    std::vector<std::string> cmd;
    std::string id, want;
  } cases[] = {
      {{"groupswrite", "1/2/3", "1"}, "dev.sw", "1"},
      {{"groupwrite", "1/2/4", "0c", "1a"}, "dev.temp", "21.00"},
      {{"groupwrite", "1/2/5", "01", "02"}, "dev.count", "258"},
      {{"groupwrite", "1/2/6", "80"}, "dev.level", "50"},
      {{"groupswrite", "1/2/7", "1"}, "dev.pad", "1"},
      {{"groupwrite", "1/2/8", "ff", "ff", "ff", "fe"}, "dev.energy", "-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(Tool(c.cmd), 0);
    auto r = WaitRecord(c.id);
    EXPECT_EQ(r.Id, c.id);
    EXPECT_EQ(r.Val, c.want);
  }
}

TEST_F(KnxRouting, StartUpPollIsAnswered) {
  Start(Task({{"a", "2/0/1", "AI", "1.x"}, {"b", "2/0/2", "AV", "7.x"}, {"w", "2/0/3", "AO", "1.x"}}, "2, 1000, 200"));
  ASSERT_TRUE(WaitListener("Read from 1.1.20 to 2/0/2", 2, 6s)) << ReadFile(listen_log_);
  EXPECT_EQ(Count("Read from 1.1.20 to 2/0/1"), 2u);
  EXPECT_EQ(Count("to 2/0/3"), 0u);  // write-only: never polled
  ASSERT_EQ(Tool({"groupsresponse", "2/0/1", "1"}), 0);
  EXPECT_EQ(WaitRecord("dev.a").Val, "1");
}

TEST_F(KnxRouting, WritesReachTheBusAndAreAnswered) {
  Start(Task({{"sw", "3/0/1", "BO", "1.x"}, {"num", "3/0/2", "AV", "7.x"}, {"ro", "3/0/3", "MSV", "1.x"}}, "1, 1000, 5000"));
  driver_->Write({{"dev.sw", "1"}, {"dev.num", "513"}, {"dev.ro", "1"}, {"dev.num", "70000"}});
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    auto r = results_->RecvFor(5s);
    ASSERT_TRUE(r) << i;
    got.push_back(r->at(0).TagId + "=" + r->at(0).TagValue + (r->at(0).Status ? " ok" : " failed"));
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"dev.num=513 ok", "dev.num=70000 failed", "dev.ro=1 failed", "dev.sw=1 ok"}));
  EXPECT_FALSE(results_->RecvFor(300ms));
  EXPECT_TRUE(WaitListener("Write from 1.1.20 to 3/0/1: 01")) << ReadFile(listen_log_);
  EXPECT_TRUE(WaitListener("Write from 1.1.20 to 3/0/2: 02 01")) << ReadFile(listen_log_);
}

TEST_F(KnxRouting, StrangeDatagramsAndUnicastFrames) {
  Start(Task({{"sw", "4/0/1", "AI", "1.x"}}, "1, 1000, 5000"));
  int fd = BusSocket();
  ASSERT_GE(fd, 0);
  SendFrom(fd, {'n', 'o', 't', ' ', 'k', 'n', 'x'}, "224.0.23.12");
  SendFrom(fd, {0x06, 0x10, 0x05, 0x30, 0x00, 0x40}, "224.0.23.12");  // cut short
  // A routing indication sent straight to the gateway's address.
  knxnet::RoutingInd ind;
  ind.Payload = knxip::GroupFrame(
      knxip::GroupEvent{knxip::GroupCommand::Write, cemi::IndividualAddr{0x1105}, cemi::NewGroupAddrString("4/0/1").addr, {1}});
  SendFrom(fd, knxnet::Pack(ind), "10.77.0.1");
  EXPECT_EQ(WaitRecord("dev.sw").Val, "1");
  close(fd);
}

TEST_F(KnxRouting, LostMessagesAreSentAgain) {
  Start(Task({{"a", "5/0/1", "BO", "7.x"}}, "1, 1000, 5000"));
  driver_->Write({{"dev.a", "1"}, {"dev.a", "2"}, {"dev.a", "3"}, {"dev.a", "4"}});
  ASSERT_TRUE(WaitListener("Write from 1.1.20 to 5/0/1: 00 04")) << ReadFile(listen_log_);
  std::this_thread::sleep_for(200ms);
  int fd = BusSocket();
  ASSERT_GE(fd, 0);
  SendFrom(fd, {0x06, 0x10, 0x05, 0x31, 0x00, 0x0A, 0x04, 0x00, 0x00, 0x03}, "224.0.23.12");
  ASSERT_TRUE(WaitListener("Write from 1.1.20 to 5/0/1: 00 04", 2)) << ReadFile(listen_log_);
  close(fd);
  std::string t = ReadFile(listen_log_);
  EXPECT_EQ(Count("5/0/1: 00 01"), 1u);
  EXPECT_EQ(Count("5/0/1: 00 02"), 2u);
  EXPECT_EQ(Count("5/0/1: 00 03"), 2u);
  // In order: 2, 3, 4 after the first 4.
  auto first4 = t.find("5/0/1: 00 04");
  auto again2 = t.find("5/0/1: 00 02", first4);
  auto again3 = t.find("5/0/1: 00 03", first4);
  auto again4 = t.find("5/0/1: 00 04", first4 + 1);
  EXPECT_LT(again2, again3);
  EXPECT_LT(again3, again4);
  EXPECT_NE(again4, std::string::npos);
}

TEST_F(KnxRouting, StopEndsTheReader) {
  Start(Task({{"sw", "6/0/1", "AI", "1.x"}}, "1, 1000, 5000"));
  std::this_thread::sleep_for(100ms);
  driver_->Stop();
  driver_.reset();  // the socket and its reader are gone; nothing waits
  ASSERT_EQ(Tool({"groupswrite", "6/0/1", "1"}), 0);
  EXPECT_EQ(WaitRecord("dev.sw", 500ms).Id, "");
}

}  // namespace
