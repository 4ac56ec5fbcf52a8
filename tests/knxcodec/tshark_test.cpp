// An independent decoder reads what our codec packs: one frame of each kind
// goes through text2pcap into a pcap that tshark's KNXnet/IP dissector decodes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "left/inputs/knxip/cemi/cemi.h"
#include "left/inputs/knxip/knxnet/knxnet.h"
#include "tests/support/process.h"

namespace knxnet = left::inputs::knxip::knxnet;
namespace cemi = left::inputs::knxip::cemi;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs `command -v <name>` through sh, so it returns true only when the shell finds the tool and
// exits with status 0.
bool HaveTool(const std::string& name) {
  return testsupport::RunCommand({"sh", "-c", "command -v " + name}) == 0;
}

knxnet::HostInfo Hpai(uint8_t last, uint16_t port) {
  knxnet::HostInfo h;
  h.Address.bytes = {10, 9, 8, last};
  h.Port = port;
  return h;
}

// Fills the link-layer fields of `m` as a group value write from `src` to the group `dst` carrying
// `data`. `m` has to be an LData-derived message such as LDataInd or LDataReq. In the expected
// lines, LDataInd shows up as message code 0x29 and LDataReq as 0x11.
std::unique_ptr<cemi::Message> GroupWrite(std::unique_ptr<cemi::Message> m, uint16_t src, const char* dst,
                                          Bytes data) {
  auto* l = dynamic_cast<cemi::LData*>(m.get());
  l->Control1.value = 0xBC;
  l->Control2.value = 0xE0;
  l->Source.value = src;
  l->Destination = cemi::NewGroupAddrString(dst).addr.value;
  l->Data = cemi::AppData{false, 0, cemi::APCI::GroupValueWrite, std::move(data)};
  return m;
}

struct Frame {
  std::string name;
  Bytes wire;
  // tshark fields of the frame, "|"-separated, as expected.
  std::string want;
};

// Packs one frame of each service with knxnet::Pack. The order of `out` has to match the order of
// tshark's output lines, because the test compares them index by index.
std::vector<Frame> Frames() {
  std::vector<Frame> out;
  auto add = [&](std::string name, const knxnet::ServicePackable& body, std::string want) {
    out.push_back({std::move(name), knxnet::Pack(body), std::move(want)});
  };
  knxnet::RoutingInd ind;
  ind.Payload = GroupWrite(std::make_unique<cemi::LDataInd>(), 0x1101, "1/2/3", {0x00, 0x0C, 0x33});
  // The fields follow the test's -e list: service, message code, source, destination, APCI, data,
  // IP address, port, channel, device name. Here group 1/2/3 reads as 0x0a03, and data {00 0C 33}
  // reads as "0c33".
  add("routing indication", ind, "0x0530|0x29|0x1101|0x0a03|0x0002|0c33||||");
  knxnet::RoutingInd small;
  small.Payload = GroupWrite(std::make_unique<cemi::LDataInd>(), 0x11FF, "31/7/255", {0x01});
  // With a one-byte payload, the expected cemi.data field is empty, while the APCI field is still
  // 0x0002.
  add("routing indication, 6-bit value", small, "0x0530|0x29|0x11ff|0xffff|0x0002|||||");
  knxnet::SearchReq search;
  search.Control = Hpai(1, 3671);
  add("search request", search, "0x0201||||||10.9.8.1|3671||");
  knxnet::DescriptionReq describe;
  describe.Control = Hpai(2, 40000);
  add("description request", describe, "0x0203||||||10.9.8.2|40000||");
  knxnet::DescriptionRes res;
  res.DescriptionB.DeviceHardware.Medium = 0x02;
  res.DescriptionB.DeviceHardware.Source = 0x11FA;
  res.DescriptionB.DeviceHardware.RoutingMulticastAddress.bytes = {224, 0, 23, 12};
  res.DescriptionB.DeviceHardware.FriendlyName = "Gateway Caf\xC3\xA9";
  res.DescriptionB.SupportedServices.Families = {{2, 1}, {3, 1}, {4, 1}, {5, 1}};
  add("description response", res, "0x0204|||||||||Gateway Caf\xC3\xA9");
  knxnet::ConnReq conn;
  conn.Control = Hpai(3, 3671);
  conn.Tunnel = Hpai(3, 3672);
  // Two host entries fill knxip.ipaddr and knxip.port twice. The aggregator "," joins each pair
  // into one field.
  add("connect request", conn, "0x0205||||||10.9.8.3,10.9.8.3|3671,3672||");
  knxnet::ConnRes conn_res;
  conn_res.Channel = 9;
  conn_res.Control = Hpai(4, 3671);
  add("connect response", conn_res, "0x0206||||||10.9.8.4|3671|0x09|");
  knxnet::ConnStateReq state;
  state.Channel = 9;
  state.Control = Hpai(3, 3671);
  add("connection state request", state, "0x0207||||||10.9.8.3|3671|0x09|");
  knxnet::ConnStateRes state_res;
  state_res.Channel = 9;
  add("connection state response", state_res, "0x0208||||||||0x09|");
  knxnet::DiscReq disc;
  disc.Channel = 9;
  disc.Control = Hpai(3, 3671);
  add("disconnect request", disc, "0x0209||||||10.9.8.3|3671|0x09|");
  knxnet::DiscRes disc_res;
  disc_res.Channel = 9;
  add("disconnect response", disc_res, "0x020a||||||||0x09|");
  knxnet::TunnelReq tunnel;
  tunnel.Channel = 9;
  tunnel.SeqNumber = 4;
  tunnel.Payload = GroupWrite(std::make_unique<cemi::LDataReq>(), 0x0000, "1/2/3", {0x00, 0x12, 0x34});
  add("tunnelling request", tunnel, "0x0420|0x11|0x0000|0x0a03|0x0002|1234|||0x09|");
  knxnet::TunnelRes ack;
  ack.Channel = 9;
  ack.SeqNumber = 4;
  add("tunnelling ack", ack, "0x0421||||||||0x09|");
  return out;
}

// Writes one text2pcap line: offset "0000", then " %02x" for each byte. Because every line starts
// at offset 0, each frame becomes its own packet. `buf` holds a space, two hex digits and the
// terminating NUL.
std::string Hex(const Bytes& b) {
  std::string s = "0000";
  char buf[4];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, " %02x", x);
    s += buf;
  }
  return s + "\n";
}

TEST(KnxTshark, DissectorReadsEveryPackedFrame) {
  if (!HaveTool("tshark") || !HaveTool("text2pcap")) GTEST_SKIP() << "tshark or text2pcap is not installed";
  // The pid in the folder name keeps runs in separate processes from sharing a folder.
  const auto dir = std::filesystem::temp_directory_path() / ("knx_tshark_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto frames = Frames();
  {
    std::ofstream hex(dir / "frames.txt");
    for (const auto& f : frames) hex << Hex(f.wire);
  }
  std::string out;
  // `-u 3671,3671` wraps each packet in UDP with source and destination port 3671, the KNXnet/IP
  // port, so tshark hands it to that dissector.
  ASSERT_EQ(testsupport::RunCommand({"text2pcap", "-q", "-u", "3671,3671", (dir / "frames.txt").string(),
                                     (dir / "frames.pcap").string()},
                                    &out),
            0)
      << out;
  std::string fields;
  ASSERT_EQ(testsupport::RunCommand({"tshark", "-n", "-r", (dir / "frames.pcap").string(), "-T", "fields", "-E",
                                     "separator=|", "-E", "aggregator=,", "-e", "knxip.service", "-e", "cemi.mc",
                                     "-e", "cemi.sa", "-e", "cemi.da", "-e", "cemi.ac", "-e", "cemi.data", "-e",
                                     "knxip.ipaddr", "-e", "knxip.port", "-e", "knxip.channel", "-e",
                                     "knxip.device.name"},
                                    &fields),
            0)
      << fields;
  std::string verbose;
  // A second, verbose pass prints the full dissection tree, which is then searched for
  // malformed-packet and expert error or warning markers.
  ASSERT_EQ(testsupport::RunCommand({"tshark", "-n", "-r", (dir / "frames.pcap").string(), "-V"}, &verbose), 0);
  // The folder is removed before the checks below, so their failures don't leave it behind.
  std::filesystem::remove_all(dir);

  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Warning"), std::string::npos) << verbose;
  std::istringstream lines(fields);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    if (line.find('|') == std::string::npos) continue;  // tshark's notes, such as running as root
    // Fails instead of indexing past `frames` when tshark prints more lines than frames were
    // packed.
    ASSERT_LT(i, frames.size()) << line;
    EXPECT_EQ(line, frames[i].want) << frames[i].name;
    ++i;
  }
  // Catches the opposite case, where tshark prints fewer lines than frames were packed.
  EXPECT_EQ(i, frames.size());
}

}  // namespace
