// Our frames against a real KNXnet/IP server: knxd in a network namespace of
// its own, reached over a veth pair from the test's gateway namespace. The
// test packs discovery, description, connection, connection-state,
// tunnelling and disconnection frames and parses every answer.
//
// Needs root for the namespaces; without it the test is skipped with the
// reason, unless GW_REQUIRE_NETNS=1 (the test command sets it) makes that a
// failure. KNX_CAPTURE_DIR=dir writes every answer there as a file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <thread>

#include "left/inputs/knxip/cemi/cemi.h"
#include "left/inputs/knxip/knxnet/knxnet.h"
#include "tests/support/process.h"

namespace knxnet = left::inputs::knxip::knxnet;
namespace cemi = left::inputs::knxip::cemi;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

const std::string kScript = std::string(GW_SOURCE_DIR) + "/tests/support/knx_netns.sh";
const knxnet::Address kGatewayIp{{10, 77, 0, 1}};
const knxnet::Address kKnxdIp{{10, 77, 0, 2}};
constexpr uint16_t kPort = 3700;

sockaddr_in Endpoint(const knxnet::Address& a, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, a.bytes.data(), 4);
  return sa;
}

// A UDP socket created inside the named network namespace (on a thread of its
// own, so the test's other threads stay where they are).
int SocketInNamespace(const std::string& ns) {
  // fd stays -1 when the namespace file cannot be opened or setns fails. The socket keeps the
  // namespace it was created in after its thread ends. The join comes before the return, so
  // capturing fd by reference is sound.
  int fd = -1;
  std::thread([&] {
    int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    close(nsfd);
  }).join();
  return fd;
}

class KnxdPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The failure is required only when the variable is exactly "1"; any other value, or none,
    // skips the test.
    const bool required = std::getenv("GW_REQUIRE_NETNS") && std::string(std::getenv("GW_REQUIRE_NETNS")) == "1";
    // FAIL and GTEST_SKIP return only from this lambda. Callers therefore write `return
    // unavailable(...)`, so SetUp stops right after the failure or skip is recorded.
    auto unavailable = [&](const std::string& why) {
      if (required) {
        FAIL() << why << " (GW_REQUIRE_NETNS=1)";
      } else {
        GTEST_SKIP() << why;
      }
    };
    if (geteuid() != 0) return unavailable("network namespaces need root");
    if (testsupport::RunCommand({"sh", "-c", "command -v knxd && command -v ip"}) != 0) {
      return unavailable("knxd or ip is not installed");
    }
    // The name is derived from the pid, so runs in separate processes use different namespaces.
    // The modulo keeps it short: pid 4123456 gives "knx123456".
    name_ = "knx" + std::to_string(getpid() % 1000000);
    std::string out;
    // If "up" fails, "down" is still run to remove whatever part was created; up_ stays false, so
    // TearDown does not run it again.
    if (testsupport::RunCommand({kScript, "up", name_}, &out) != 0) {
      testsupport::RunCommand({kScript, "down", name_});
      return unavailable("cannot set up network namespaces: " + out);
    }
    // up_ is set before the asserts below, so a failure after this point still leads TearDown to
    // remove the namespaces.
    up_ = true;
    dir_ = std::filesystem::temp_directory_path() / ("knxd_" + name_);
    std::filesystem::create_directories(dir_);
    // The values checked later come from this configuration: the individual address 1.1.250, the
    // name "knxd-test", the port 3700 (kPort) and the multicast address used by the search.
    std::ofstream(dir_ / "knxd.ini") << "[main]\naddr = 1.1.250\nclient-addrs = 1.1.251:4\n"
                                        "connections = server,unix\nname = knxd-test\n"
                                        "[unix]\nserver = knxd_unix\npath = "
                                     << (dir_ / "knx.sock").string()
                                     << "\n[server]\nserver = ets_router\ndiscover = true\ntunnel = tun\n"
                                        "router = rt\ninterface = "
                                     << name_ << "b\nmulticast-address = 239.1.2.3\nport = 3700\n";
    std::string err;
    // knxd is run through the script's "exec" inside the namespace. Its log file is printed by
    // TearDown when the test has failed.
    ASSERT_TRUE(knxd_.Start({kScript, "exec", name_, "bus", "knxd", (dir_ / "knxd.ini").string()},
                            (dir_ / "knxd.log").string(), &err))
        << err;
    fd_ = SocketInNamespace(name_ + "-gw");
    ASSERT_GE(fd_, 0) << "socket in the gateway namespace";
    // Port 0 lets the kernel choose a port. getsockname then reads that port back, so self_ (sent
    // as Control and Tunnel endpoint) names the real port knxd must answer to.
    sockaddr_in local = Endpoint(kGatewayIp, 0);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << strerror(errno);
    socklen_t len = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    self_.Address = kGatewayIp;
    self_.Port = ntohs(local.sin_port);
  }

  // The socket and knxd are stopped before the namespaces go down. The log is read before the
  // folder holding it is removed.
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    knxd_.Stop();
    if (up_) testsupport::RunCommand({kScript, "down", name_});
    if (!dir_.empty()) {
      if (HasFailure()) {
        std::ifstream log(dir_ / "knxd.log");
        std::cerr << "knxd log:\n" << log.rdbuf() << "\n";
      }
      std::filesystem::remove_all(dir_);
    }
  }

  // Every datagram goes to kPort: knxd's unicast address by default, or the multicast group for
  // the search.
  void Send(const knxnet::ServicePackable& body, const knxnet::Address& to = kKnxdIp) {
    Bytes wire = knxnet::Pack(body);
    sockaddr_in dst = Endpoint(to, kPort);
    ASSERT_EQ(sendto(fd_, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst),
              static_cast<ssize_t>(wire.size()));
  }

  // The next datagram, parsed; null when none comes within `timeout`.
  std::unique_ptr<knxnet::Service> Receive(const std::string& capture_name,
                                           std::chrono::milliseconds timeout = 3000ms) {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 on time-out and -1 on error; both make Receive return null.
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return nullptr;
    // A datagram longer than 2048 bytes would be cut short by recv, and Unpack would then see a
    // truncated frame.
    Bytes buf(2048);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return nullptr;
    buf.resize(static_cast<size_t>(n));
    if (const char* dir = std::getenv("KNX_CAPTURE_DIR")) {
      std::ofstream(std::filesystem::path(dir) / ("knxd_" + capture_name), std::ios::binary)
          .write(reinterpret_cast<const char*>(buf.data()), n);
    }
    // A parse error is recorded as a test failure, but whatever body Unpack produced is still
    // returned.
    auto r = knxnet::Unpack(buf);
    EXPECT_FALSE(r.err) << capture_name << ": " << r.err.message();
    // A connect response's data block (04 04 and the tunnel's address) is not read.
    if (capture_name != "connect_response") {
      // r.n is the count of bytes Unpack consumed; it must equal the whole datagram, so trailing
      // unparsed bytes fail the test.
      EXPECT_EQ(r.n, buf.size()) << capture_name;
    }
    return std::move(r.body);
  }

  template <class T>
  std::unique_ptr<T> ReceiveAs(const std::string& capture_name) {
    // ReceiveAs turns a missing or wrong-typed answer into a recorded failure and a null pointer.
    // In the wrong-type case, the unique_ptr deletes the body on return.
    auto body = Receive(capture_name);
    if (!body) {
      ADD_FAILURE() << "no answer: " << capture_name;
      return nullptr;
    }
    auto* t = dynamic_cast<T*>(body.get());
    if (!t) {
      ADD_FAILURE() << capture_name << ": got service " << knxnet::String(body->ServiceType());
      return nullptr;
    }
    // Ownership moves from the base-class pointer to the typed one. Releasing first keeps the
    // object from being deleted twice.
    body.release();
    return std::unique_ptr<T>(t);
  }

  std::string name_;
  bool up_ = false;
  std::filesystem::path dir_;
  testsupport::Process knxd_;
  int fd_ = -1;
  knxnet::HostInfo self_;
};

// FamilyTypes keeps only each supported-service family's type byte, in the order knxd listed them,
// so whole lists can be compared.
std::vector<uint8_t> FamilyTypes(const knxnet::SupportedServicesDIB& dib) {
  std::vector<uint8_t> types;
  for (const auto& f : dib.Families) types.push_back(f.Type);
  return types;
}

TEST_F(KnxdPeer, DiscoveryDescriptionAndTunnelling) {
  // Ready when a description request is answered.
  knxnet::DescriptionReq describe;
  describe.Control = self_;
  std::unique_ptr<knxnet::Service> answer;
  // Up to 25 tries of 200 ms each, about 5 s in all, give the just-started knxd time to come up.
  // The loop stops at the first answer.
  for (int i = 0; i < 25 && !answer; ++i) {
    Send(describe);
    answer = Receive("description_response", 200ms);
  }
  ASSERT_NE(answer, nullptr) << "knxd did not answer a description request";
  auto* desc = dynamic_cast<knxnet::DescriptionRes*>(answer.get());
  ASSERT_NE(desc, nullptr) << knxnet::String(answer->ServiceType());
  EXPECT_EQ(desc->DescriptionB.DeviceHardware.FriendlyName, "knxd-test");
  EXPECT_EQ(cemi::IndividualAddr{desc->DescriptionB.DeviceHardware.Source}.String(), "1.1.250");
  // The description answer lists four families; the search answer further down is expected to list
  // only 2, 4 and 5.
  EXPECT_EQ(FamilyTypes(desc->DescriptionB.SupportedServices), (std::vector<uint8_t>{2, 3, 4, 5}));

  knxnet::SearchReq search;
  search.Control = self_;
  // The search goes to the multicast address from the configuration, not to knxd's own address.
  // The answer must still carry knxd's unicast endpoint.
  Send(search, knxnet::Address{{239, 1, 2, 3}});
  auto found = ReceiveAs<knxnet::SearchRes>("search_response");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->DescriptionB.DeviceHardware.FriendlyName, "knxd-test");
  EXPECT_EQ(FamilyTypes(found->DescriptionB.SupportedServices), (std::vector<uint8_t>{2, 4, 5}));
  EXPECT_EQ(found->Control.Address, kKnxdIp);
  EXPECT_EQ(found->Control.Port, kPort);

  knxnet::ConnReq connect;
  connect.Control = self_;
  connect.Tunnel = self_;
  connect.Layer = knxnet::TunnelLayer::LinkLayer;
  Send(connect);
  auto conn = ReceiveAs<knxnet::ConnRes>("connect_response");
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(conn->Status, knxnet::ErrCode::NoError) << knxnet::String(conn->Status);
  // The channel knxd assigned is carried by every later request on this connection.
  const uint8_t channel = conn->Channel;

  knxnet::ConnStateReq state;
  state.Channel = channel;
  state.Control = self_;
  Send(state);
  auto state_res = ReceiveAs<knxnet::ConnStateRes>("connectionstate_response");
  ASSERT_NE(state_res, nullptr);
  EXPECT_EQ(state_res->Channel, channel);
  EXPECT_EQ(state_res->Status, knxnet::ErrCode::NoError);

  knxnet::TunnelReq tunnel;
  tunnel.Channel = channel;
  // The first tunnelling request of a connection uses sequence number 0, and the ack must echo it.
  tunnel.SeqNumber = 0;
  auto write = std::make_unique<cemi::LDataReq>();
  write->Control1.value = 0xBC;
  write->Control2.value = 0xE0;
  write->Destination = cemi::NewGroupAddrString("1/2/3").addr.value;
  write->Data = cemi::AppData{false, 0, cemi::APCI::GroupValueWrite, {0x00, 0x0C, 0x33}};
  tunnel.Payload = std::move(write);
  Send(tunnel);
  auto ack = ReceiveAs<knxnet::TunnelRes>("tunnelling_ack");
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->Channel, channel);
  EXPECT_EQ(ack->SeqNumber, 0);
  EXPECT_EQ(ack->Status, knxnet::ErrCode::NoError);

  // knxd reports the write back as a tunnelling request carrying a confirmation. Its destination
  // and data must match what was sent.
  auto con = ReceiveAs<knxnet::TunnelReq>("tunnelling_request_con");
  ASSERT_NE(con, nullptr);
  EXPECT_EQ(con->Channel, channel);
  auto* ldata = dynamic_cast<cemi::LDataCon*>(con->Payload.get());
  ASSERT_NE(ldata, nullptr) << cemi::String(con->Payload->MessageCode());
  EXPECT_EQ(cemi::GroupAddr{ldata->Destination}.String(), "1/2/3");
  EXPECT_TRUE(ldata->Control2.IsGroupAddr());
  EXPECT_EQ(ldata->Data, (cemi::TransportUnit{cemi::AppData{false, 0, cemi::APCI::GroupValueWrite, {0x00, 0x0C, 0x33}}}));
  // The confirmation is acknowledged with its own sequence number before disconnecting.
  knxnet::TunnelRes con_ack;
  con_ack.Channel = channel;
  con_ack.SeqNumber = con->SeqNumber;
  Send(con_ack);

  knxnet::DiscReq disconnect;
  disconnect.Channel = channel;
  disconnect.Control = self_;
  Send(disconnect);
  auto disc = ReceiveAs<knxnet::DiscRes>("disconnect_response");
  ASSERT_NE(disc, nullptr);
  EXPECT_EQ(disc->Channel, channel);
  // Status 0 means the disconnect was accepted for this channel.
  EXPECT_EQ(disc->Status, 0);
}

}  // namespace
