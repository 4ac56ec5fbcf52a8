// Frame classification and register extraction, without a line.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "VelkarineDriver/src/driver.h"
#include "VelkarineDriver/src/line_support.h"

namespace {

using namespace velkarine::linetest;

enum FrameKind Classify(const Bytes& b, const PendingRequest* p, int* len) {
  return classify_frame(b.data(), static_cast<int>(b.size()), p, len);
}

TEST(ClassifyFrameTest, RequestsRepliesAndMismatches) {
  int len = 0;
  PendingRequest none{};
  Bytes req = ReadRequest(1, 3, 0, 2);
  EXPECT_EQ(Classify(req, &none, &len), FRAME_READ_REQUEST);
  EXPECT_EQ(len, 8);
  EXPECT_EQ(Classify(Bytes(req.begin(), req.begin() + 5), &none, &len), FRAME_NEED_MORE);

  PendingRequest p{1, 1, 3, 0, 2};
  Bytes rep = RegisterReply(1, 3, {10, 20});
  EXPECT_EQ(Classify(rep, &p, &len), FRAME_READ_REPLY);
  EXPECT_EQ(len, 9);
  // A reply is only a reply to the pending request.
  EXPECT_NE(Classify(rep, &none, &len), FRAME_READ_REPLY);
  PendingRequest other{1, 2, 3, 0, 2};
  EXPECT_NE(Classify(rep, &other, &len), FRAME_READ_REPLY);
  // Incomplete reply: wait for more bytes.
  EXPECT_EQ(Classify(Bytes(rep.begin(), rep.begin() + 6), &p, &len), FRAME_NEED_MORE);
  // Byte count 3 for two registers is no reply; its CRC-valid 8 bytes are
  // taken as what they look like, never as register data.
  Bytes bad = WithCrc({1, 3, 3, 0, 10, 0});
  EXPECT_NE(Classify(bad, &p, &len), FRAME_READ_REPLY);
  // A broken CRC drops to junk once the frame is complete.
  Bytes broken = rep;
  broken[4] ^= 0xFF;
  EXPECT_EQ(Classify(broken, &p, &len), FRAME_JUNK);
  // Exception reply ends the pending request.
  EXPECT_EQ(Classify(WithCrc({1, 0x83, 2}), &p, &len), FRAME_EXCEPTION);
  EXPECT_EQ(len, 5);
  // Write-multiple request (9 + byte count) and its 8-byte reply.
  Bytes wm = WriteMultiple(1, 0, {5, 6});
  EXPECT_EQ(Classify(wm, &none, &len), FRAME_WRITE_MULTI);
  EXPECT_EQ(len, 13);
  EXPECT_EQ(Classify(WithCrc({1, 0x10, 0, 0, 0, 2}), &none, &len), FRAME_OTHER);
  // Byte count must be twice the quantity.
  Bytes wmBad = WithCrc({1, 0x10, 0, 0, 0, 2, 3, 0, 5, 0});
  EXPECT_EQ(Classify(wmBad, &none, &len), FRAME_JUNK);
  // Unknown function and out-of-range address.
  EXPECT_EQ(Classify(WithCrc({1, 0x41, 0, 0, 0, 1}), &none, &len), FRAME_JUNK);
  EXPECT_EQ(Classify(ReadRequest(250, 3, 0, 1), &none, &len), FRAME_JUNK);
  // Quantity 0 is no request.
  EXPECT_EQ(Classify(ReadRequest(1, 3, 0, 0), &none, &len), FRAME_JUNK);
  // Coil reply: one byte per eight points.
  PendingRequest coils{1, 1, 1, 0, 10};
  EXPECT_EQ(Classify(WithCrc({1, 1, 2, 0xFF, 0x03}), &coils, &len), FRAME_READ_REPLY);
}

// ---- extraction over hand-built tables ----

std::vector<std::pair<std::string, std::string>> got;
void Collect(int32_t n, RecordFiled* r) {
  for (int i = 0; i < n; ++i) got.emplace_back(r[i].id, r[i].val ? r[i].val : "");
}

struct Table {
  ChanBaseInfo chan{};
  DevBaseInfo dev{};
  std::vector<TagBaseInfo> tags;
  ChanAllInfo all{};

  Table(int slave, int base) {
    dev.slaveID = slave;
    dev.baseAddr = base;
  }
  void Add(const char* id, const char* type, int addr, int fn, int byteLen, int regCount, int bit = 0) {
    TagBaseInfo t;
    memset(&t, 0, sizeof t);
    strcpy(t.id, id);
    strcpy(t.dataType, type);
    strcpy(t.sort, "Big-endian");
    t.address = addr;
    t.function = fn;
    t.byteLen = byteLen;
    t.regCount = regCount;
    t.rate = 1;
    t.bitIndex = bit;
    tags.push_back(t);
  }
  ChanAllInfo* Done() {
    dev.tagCount = static_cast<int>(tags.size());
    all = {0, 1, dev.tagCount, &chan, &dev, tags.data()};
    return &all;
  }
};

void Decode(const Bytes& frame, int slave, int fn, int first, int qty, ChanAllInfo* c) {
  for (int i = first; i < first + qty; ++i) extractDatapointsAndupload(frame.data(), slave, fn, first, c, i, first + qty);
}

TEST(ExtractTest, ValuesInsideTheFrameOnly) {
  Table t(1, 1);
  t.Add("a", "uint16", 1, 3, 2, 1);
  t.Add("b", "uint16", 2, 3, 2, 1);
  t.Add("f", "float", 2, 3, 4, 2);         // starts at the last register: not reported
  t.Add("s", "string3", 1, 3, 3, 1);       // 3 bytes from a 1-register slot: spills into the next
  t.Add("s2", "string3", 2, 3, 3, 1);      // would run past the data: not reported
  t.Add("x", "uint16", 1, 4, 2, 1);        // other function
  t.Add("bit", "bit", 2, 3, 2, 1, 2);
  DriverEnableRCallbackV2(Collect);
  got.clear();
  Bytes rep = RegisterReply(1, 3, {0x4142, 0x4344});
  Decode(rep, 1, 3, 0, 2, t.Done());
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "16706"}, {"s", "ABC"}, {"b", "17220"}, {"bit", "1"}};
  EXPECT_EQ(got, want);
  // Another slave address: nothing.
  got.clear();
  Decode(rep, 2, 3, 0, 2, &t.all);
  EXPECT_TRUE(got.empty());
  DriverEnableRCallbackV2(nullptr);
}

TEST(ExtractTest, WriteMultipleAndCoils) {
  Table t(1, 1);
  t.Add("h1", "uint16", 1, 3, 2, 1);
  t.Add("h2", "uint16", 2, 3, 2, 1);
  t.Add("c1", "bool", 1, 1, 1, 1);
  t.Add("c9", "bool", 9, 1, 1, 1);
  t.Add("c10", "bool", 10, 1, 1, 1);
  DriverEnableRCallbackV2(Collect);
  got.clear();
  Decode(WriteMultiple(1, 0, {5, 6}), 1, 3, 0, 2, t.Done());
  // Ten coils: 0x01 0x03 -> points 0, 8 and 9 on.
  Decode(WithCrc({1, 1, 2, 0x01, 0x03}), 1, 1, 0, 10, &t.all);
  std::vector<std::pair<std::string, std::string>> want = {
      {"h1", "5"}, {"h2", "6"}, {"c1", "1"}, {"c9", "1"}, {"c10", "1"}};
  EXPECT_EQ(got, want);
  got.clear();
  Decode(WithCrc({1, 1, 2, 0x00, 0x02}), 1, 1, 0, 10, &t.all);
  want = {{"c1", "0"}, {"c9", "0"}, {"c10", "1"}};
  EXPECT_EQ(got, want);
  DriverEnableRCallbackV2(nullptr);
}

// A tag's address and its device's base address are any ints the task
// holds; their distance is not always an int.
TEST(ExtractTest, BaseAddressesAtTheEdgesOfTheIntRange) {
  DriverEnableRCallbackV2(Collect);
  for (int base : {INT_MIN, INT_MAX}) {
    Table t(1, base);
    t.Add("far", "uint16", base == INT_MIN ? 0 : INT_MIN, 3, 2, 1);
    t.Add("near", "uint16", base, 3, 2, 1);
    got.clear();
    Decode(RegisterReply(1, 3, {7, 8}), 1, 3, 0, 2, t.Done());
    std::vector<std::pair<std::string, std::string>> want = {{"near", "7"}};
    EXPECT_EQ(got, want) << base;
  }
  DriverEnableRCallbackV2(nullptr);
}

}  // namespace
