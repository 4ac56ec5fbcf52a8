// The "KNX_IP" input over an in-memory socket: reading the task document,
// the start-up poll, received telegrams becoming records, writes and their
// answers, a channel whose interface is missing.
#include "left/inputs/knxip/knxip.h"

#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include "left/inputs/inputs_testing.h"
#include "left/inputs/knxip/test_support.h"

namespace left::inputs::knxip {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FakeSocket;
using testing::GroupDatagram;
using testing::LogSink;
using testing::TestLoop;
using Clock = std::chrono::steady_clock;

// Builds a tag object with the four fields the parser reads. Tests pass odd values through it
// unchanged, such as an empty object type, a padded data type or an unsupported type.
json Tag(const std::string& id, const std::string& ga, const std::string& ot, const std::string& dt) {
  return {{"id", id}, {"groupAddress", ga}, {"objectType", ot}, {"dataType", dt}};
}

// The default channel has a multicast config, an advance block naming the loopback adapter and
// individual address 1.1.20, and one device holding the given tags.
json Channel(json tags, json extra = json::object()) {
  json ch = {{"config", {{"ip", "224.0.23.12"}, {"port", 3671}}},
             {"advance", {{"IndividualAddr", "1.1.20"}, {"netAdapter", "lo"}}},
             {"devices", json::array({{{"tags", std::move(tags)}}})}};
  // Each key of extra replaces the whole top-level key. An "advance" given in extra therefore
  // drops the default netAdapter, which is why the limit tests repeat "lo".
  for (auto& [k, v] : extra.items()) ch[k] = v;
  return ch;
}

class KnxDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = std::make_unique<KNXDriver>(loop_.Executor());
    // The driver hands both records and write results to tap_, which is declared before driver_
    // and so outlives it.
    driver_->SetHandOver(tap_.out);
  }
  void TearDown() override {
    // Stops the channels explicitly before destroying the driver. StopEndsEverything shows that a
    // repeated Stop is accepted.
    driver_->Stop();
    driver_.reset();
  }

  // Parses and runs the channels, each on a fake socket.
  std::vector<std::shared_ptr<FakeSocket>> Run(const json& task) {
    // The channels are only parsed here. Each one gets its fake socket before Run starts it, and
    // the sockets are returned in channel order.
    auto channels = driver_->ParseTask(task);
    std::vector<std::shared_ptr<FakeSocket>> sockets;
    for (auto& ch : channels) {
      sockets.push_back(std::make_shared<FakeSocket>(loop_.Executor()));
      ch->TestSocket = sockets.back();
    }
    driver_->Run(channels);
    return sockets;
  }

  // The next record batch, or an empty one after `timeout`.
  model::Records NextBatch(std::chrono::milliseconds timeout = 3s) {
    // A timeout becomes an empty Records, which callers read as "nothing arrived".
    auto b = reads_->RecvFor(timeout);
    return b ? **b : model::Records{};
  }
  // The next record: telegrams that came together arrive as one batch.
  model::GoRecord NextRecord() {
    // Records are served from the buffered batch, and a new batch is fetched only once the buffer
    // is drained. batches_ counts those fetches, so a test can bound how many hand-overs carried
    // its records.
    if (pending_.empty()) {
      auto b = NextBatch();
      EXPECT_FALSE(b.empty());
      pending_.assign(b.begin(), b.end());
      ++batches_;
    }
    // After a timeout the expectation above has already failed. An empty record is returned so the
    // test can go on.
    if (pending_.empty()) return {};
    auto r = pending_.front();
    pending_.pop_front();
    return r;
  }
  std::optional<model::GoWriteResult> NextResult(std::chrono::milliseconds timeout = 3s) {
    auto r = results_->RecvFor(timeout);
    if (!r) return std::nullopt;
    // Each write result hand-over is expected to carry exactly one result.
    EXPECT_EQ(r->size(), 1u);
    return r->at(0);
  }

  LogSink log_;
  TestLoop loop_;
  // What the input hands over (outlives the driver).
  InputTap tap_{100000, 100000};
  // References into tap_, bound during construction, so they must be declared after it.
  std::shared_ptr<RecordsChannel>& reads_ = tap_.reads;
  std::shared_ptr<WriteResultChannel>& results_ = tap_.results;
  std::unique_ptr<KNXDriver> driver_;
  std::deque<model::GoRecord> pending_;
  int batches_ = 0;
  // Milliseconds on the steady clock's scale. A test installs a TestClock that reads this value,
  // so it can jump a minute ahead without waiting.
  std::atomic<int64_t> now_ms_{0};  // a clock a test may give its channels
};

// A JSON object, a non-JSON text and an empty string are each refused by Start with an error and a
// log line quoting the task. No channel is kept from any of them.
TEST_F(KnxDriverTest, TaskThatIsNotAList) {
  for (std::string task : {"{\"a\":1}", "not json", ""}) {
    auto err = driver_->Start(task);
    ASSERT_TRUE(err) << task;
    EXPECT_NE(log_.Text().find("task " + task + " json format error: "), std::string::npos) << log_.Text();
  }
  EXPECT_TRUE(driver_->Channels().empty());
}

// Worked cases: retryCount 0 and pollInterval 50 fall back to 1 and 1000 without an error, and
// 150.9 truncates to 150. The text "300" and the boolean true are ignored silently. -5, -1.5 and
// 1e30 also fall back, but each logs an ERROR naming the field.
TEST_F(KnxDriverTest, ChannelSettings) {
  struct Case {
    json extra;
    uint64_t com, count, poll;
    int64_t port;
    std::string error;  // an ERROR line expected
  } cases[] = {
      {json::object(), 100, 1, 1000, 3671, ""},
      {{{"comInterval", 100}, {"retryCount", 0}, {"pollInterval", 50}}, 100, 1, 1000, 3671, ""},
      {{{"comInterval", 150.9}, {"retryCount", 3}, {"pollInterval", 2000}}, 150, 3, 2000, 3671, ""},
      {{{"comInterval", "300"}, {"retryCount", true}}, 100, 1, 1000, 3671, ""},
      {{{"comInterval", -5}}, 100, 1, 1000, 3671, "task json field [comInterval]"},
      {{{"retryCount", -1.5}}, 100, 1, 1000, 3671, "task json field [retryCount]"},
      {{{"pollInterval", 1e30}}, 100, 1, 1000, 3671, "task json field [pollInterval]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    // Each case gets a fresh driver but shares the log, so errors_before separates this case's
    // ERROR lines from earlier ones.
    KNXDriver d(loop_.Executor());
    const size_t errors_before = log_.Count("ERROR");
    auto chs = d.ParseTask(json::array({Channel(json::array({Tag("t", "1/2/3", "AI", "1.x")}), c.extra)}));
    ASSERT_EQ(chs.size(), 1u);
    EXPECT_EQ(chs[0]->CommInterval, c.com);
    EXPECT_EQ(chs[0]->PollCount, c.count);
    EXPECT_EQ(chs[0]->PollInterval, c.poll);
    EXPECT_EQ(chs[0]->BindPort, c.port);
    if (c.error.empty()) {
      EXPECT_EQ(log_.Count("ERROR"), errors_before);
    } else {
      EXPECT_NE(log_.Text().find(c.error), std::string::npos);
    }
  }
  // A port given as the text "3672" keeps 3671, while the ip is taken. With no advance block, the
  // adapter and the individual address default to eth0 and 0.0.15.
  KNXDriver d(loop_.Executor());
  auto text_port = Channel(json::array({Tag("t", "1/2/3", "AI", "1.x")}));
  text_port["config"]["port"] = "3672";
  text_port["config"]["ip"] = "224.0.23.13";
  text_port.erase("advance");
  auto chs = d.ParseTask(json::array({text_port}));
  ASSERT_EQ(chs.size(), 1u);
  EXPECT_EQ(chs[0]->BindPort, 3671);
  EXPECT_EQ(chs[0]->MultiCastIP, "224.0.23.13");
  EXPECT_EQ(chs[0]->BindNetInterface, "eth0");
  EXPECT_EQ(chs[0]->IndividualAddr, "0.0.15");
  // The start-up settings line carries the default count 1, the 100 ms interval and the 1000 ms
  // poll.
  EXPECT_NE(log_.Text().find("上电轮询发送读取操作次数为:[1], 依次请求间隔为时间为:[100]ms, 每次轮询间隔:[1000]ms"),
            std::string::npos);
  EXPECT_NE(log_.Text().find("band net interface [eth0], IndividualAddr [0.0.15]"), std::string::npos);
}

// A channel with no devices key, one with an empty device list, one whose config is a string and
// the bare string "x" all yield no channel. Only the last channel survives.
TEST_F(KnxDriverTest, ChannelsDevicesAndTags) {
  json no_devices = Channel(json::array());
  no_devices.erase("devices");
  json empty_devices = Channel(json::array());
  empty_devices["devices"] = json::array();
  json no_config = Channel(json::array({Tag("x", "1/1/1", "AI", "1.x")}));
  no_config["config"] = "224.0.23.12";
  // Object types match without regard to case ("bo" is writable). AO, AV and BO are writable, and
  // AV, AI and an empty type are readable, so AV is in both lists. The padded " 9.001 " is
  // trimmed. The 99.999 tag and the bare 5 are dropped, which leaves five of the seven entries.
  json tags = json::array({Tag("bo", "1/0/1", "bo", "1.x"), Tag("ao", "1/0/2", "AO", "9.001"),
                           Tag("av", "1/0/3", "AV", "9.001"), Tag("ai", "1/0/4", "AI", " 9.001 "),
                           Tag("none", "1/0/5", "", "7.x"), Tag("bad", "1/0/6", "AV", "99.999"), json(5)});
  auto chs = driver_->ParseTask(json::array({no_devices, empty_devices, no_config, json("x"), Channel(tags)}));
  EXPECT_NE(log_.Text().find("task json config field is not map"), std::string::npos);
  EXPECT_NE(log_.Text().find("task json channel is not map"), std::string::npos);
  EXPECT_NE(log_.Text().find("current tag [bad] dpt type [99.999] is not support, please check your dpt type"),
            std::string::npos);
  ASSERT_EQ(chs.size(), 1u);
  auto& ch = *chs[0];
  std::vector<std::string> writable, readable;
  for (auto& [id, t] : ch.WriteTagId2KNXTag) writable.push_back(id);
  std::sort(writable.begin(), writable.end());
  for (auto& t : ch.ReadTagId2KNXTag) readable.push_back(t.TagId);
  EXPECT_EQ(writable, (std::vector<std::string>{"ao", "av", "bo"}));
  // The readable list keeps task order, so index 1 is "ai", whose data type was given with spaces.
  EXPECT_EQ(readable, (std::vector<std::string>{"av", "ai", "none"}));
  EXPECT_EQ(ch.ReadTagId2KNXTag[1].DataType, "9.001");
  EXPECT_EQ(ch.GroupAddr2KNXTag.size(), 5u);
}

// Tags a, b and c are polled; w and b are announced as writable. The worked times: reads at 0, 200
// and 400 ms; the next round at 1600 = 400 + 200 + 1000; the last read at 2000; and the end no
// earlier than 2000 + 200 + 1000 = 3200 ms.
TEST_F(KnxDriverTest, StartUpPollTiming) {
  auto tags = json::array({Tag("a", "1/1/1", "AI", "1.x"), Tag("b", "1/1/2", "AV", "1.x"), Tag("c", "1/1/3", "", "1.x"),
                           Tag("w", "1/1/4", "AO", "1.x")});
  const auto t0 = Clock::now();
  auto sockets = Run(json::array({Channel(tags, {{"retryCount", 2}, {"comInterval", 200}, {"pollInterval", 1000}})}));
  // The announcement of the writable tags.
  auto announce = NextBatch();
  std::vector<std::string> ids;
  for (auto& r : announce) {
    ids.push_back(r.Id);
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Val, "0");
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "w"}));

  ASSERT_TRUE(log_.WaitFor("KNX 退出主动读取", 6s));
  const auto done = Clock::now() - t0;
  auto sent = sockets[0]->SentFrames();
  ASSERT_EQ(sent.size(), 6u);
  const std::chrono::milliseconds expect[] = {0ms, 200ms, 400ms, 1600ms, 1800ms, 2000ms};
  for (size_t i = 0; i < 6; ++i) {
    const auto at = sent[i].at - sent[0].at;
    EXPECT_GE(at, expect[i] - 5ms) << i;
    EXPECT_LT(at, expect[i] + 150ms) << i;
    // Byte 13 is the low byte of the destination group address: 6 header bytes, then the message
    // code, additional-info length, two control bytes, two source bytes and the high destination
    // byte.
    EXPECT_EQ(sent[i].bytes[13], i % 3 + 1);  // 1/1/1, 1/1/2, 1/1/3
    EXPECT_EQ(sent[i].bytes.back(), 0x00);    // a group value read
  }
  EXPECT_GE(done, 3200ms);
  EXPECT_EQ(log_.Count("KNX 开始第[0]次发送读取命令"), 1u);
  EXPECT_EQ(log_.Count("KNX 结束第[1]次发送读取命令"), 1u);
}

TEST_F(KnxDriverTest, ReceivedTelegramsBecomeRecords) {
  auto tags = json::array({Tag("sw", "1/2/3", "BV", "1.x"), Tag("temp", "01/2/4", "AI", "9.001"),
                           Tag("count", "1/517", "AI", "7.x"), Tag("raw", "2566", "AI", "7.x")});
  auto sockets = Run(json::array({Channel(tags, {{"retryCount", 1}})}));
  NextBatch();  // announcement
  auto& s = *sockets[0];
  ASSERT_TRUE(log_.WaitFor("KNX 结束第[0]次发送读取命令"));
  while (reads_->TryRecv()) {
  }
  // Injected one after another, these give four records in order, plus a fifth for the
  // wrong-length telegram. The read request and the unconfigured 7/7/7 give no record.
  s.Inject(GroupDatagram(GroupCommand::Write, "1/2/3", {1}));
  s.Inject(GroupDatagram(GroupCommand::Response, "1/2/4", {0x00, 0x0C, 0x1A}));
  s.Inject(GroupDatagram(GroupCommand::Read, "1/2/3", {}));  // no record
  s.Inject(GroupDatagram(GroupCommand::Write, "1/2/5", {0x00, 0x01, 0x02}));
  s.Inject(GroupDatagram(GroupCommand::Write, "1/2/6", {0x00, 0x01, 0x02}));
  s.Inject(GroupDatagram(GroupCommand::Write, "7/7/7", {1}));     // not configured
  s.Inject(GroupDatagram(GroupCommand::Write, "1/2/4", {0x01}));  // wrong length
  struct Want {
    std::string id;
    uint8_t status;
    std::string val;
  } want[] = {{"sw", 0xC0, "1"}, {"temp", 0xC0, ""}, {"count", 0xC0, "258"}, {"raw", 0xC0, "258"}, {"temp", 0, "0"}};
  for (const auto& w : want) {
    auto r = NextRecord();
    EXPECT_EQ(r.Id, w.id);
    EXPECT_EQ(r.Status, w.status);
    if (!w.val.empty()) EXPECT_EQ(r.Val, w.val);
    EXPECT_GT(r.Timestamp, 1700000000);
  }
  EXPECT_FALSE(reads_->RecvFor(50ms));
  EXPECT_EQ(log_.Count("current knx address [7/7/7] is not need collect"), 1u);
  EXPECT_EQ(log_.Count("current tag [temp] dpt type [9.001] unpack failure"), 1u);

  // A flood of data that does not decode: every telegram still gives its
  // record, the line comes at most once a second and names how many were
  // left out; lines and counts together account for every telegram.
  for (int i = 0; i < 200; ++i) s.Inject(GroupDatagram(GroupCommand::Write, "1/2/4", {0x01}));
  // 200 wrong-length telegrams each give a status-0 record. The sleep of over a second lets the
  // 201st be logged again, with its count of left-out telegrams.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(NextRecord().Status, 0);
  std::this_thread::sleep_for(1100ms);
  s.Inject(GroupDatagram(GroupCommand::Write, "1/2/4", {0x01}));
  EXPECT_EQ(NextRecord().Status, 0);
  const std::string text = log_.Text();
  const std::regex line(
      R"(unpack failure given application data has invalid length,(?: \((\d+) more not logged\))?\n)");
  size_t lines = 0, telegrams = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    ++lines;
    // Each matching line accounts for itself plus its "more not logged" count, so the sum must
    // reach all 202 bad telegrams.
    telegrams += 1 + ((*it)[1].matched ? std::stoul((*it)[1]) : 0);
  }
  EXPECT_EQ(telegrams, 202u) << text;
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, 4u);
}

// A busy bus of telegrams to addresses no tag collects: one line for each
// address, then at most one a minute for it, naming how many were left out.
TEST_F(KnxDriverTest, UncollectedAddressesAreLoggedOnceAMinuteEach) {
  // The advance block raises recvQueueLimit and repeats netAdapter, since extra replaces the whole
  // block.
  auto channels = driver_->ParseTask(
      json::array({Channel(json::array({Tag("sw", "1/2/3", "AI", "1.x")}),
                           {{"retryCount", 1}, {"advance", {{"netAdapter", "lo"}, {"recvQueueLimit", 100000}}}})}));
  ASSERT_EQ(channels.size(), 1u);
  channels[0]->TestClock = [this] { return Clock::time_point(std::chrono::milliseconds(now_ms_.load())); };
  auto socket = std::make_shared<FakeSocket>(loop_.Executor());
  channels[0]->TestSocket = socket;
  driver_->Run(channels);
  ASSERT_TRUE(log_.WaitFor("KNX 结束第[0]次发送读取命令"));
  while (reads_->TryRecv()) {
  }
  // Telegrams go on in order: once the collected one that ends a burst has
  // its record, every telegram before it has been handled.
  uint8_t sentinel = 0;
  auto burst = [&](const std::vector<std::pair<std::string, int>>& telegrams) {
    for (const auto& [group, n] : telegrams)
      for (int i = 0; i < n; ++i) socket->Inject(GroupDatagram(GroupCommand::Write, group, {0x01}));
    sentinel ^= 1;
    socket->Inject(GroupDatagram(GroupCommand::Write, "1/2/3", {sentinel}));
    auto r = NextRecord();
    EXPECT_EQ(r.Id, "sw");
    EXPECT_EQ(r.Val, std::to_string(sentinel));
  };
  const std::string seven = "current knx address [7/7/7] is not need collect";
  const std::string eight = "current knx address [7/7/8] is not need collect";

  std::vector<std::pair<std::string, int>> flood;
  for (int i = 0; i < 20; ++i) {
    flood.push_back({"7/7/7", 1000});
    flood.push_back({"7/7/8", 1});
  }
  // 20 × (1000 to 7/7/7 + 1 to 7/7/8): only the first telegram to each address is logged, leaving
  // 19999 and 19 left out.
  burst(flood);
  EXPECT_EQ(log_.Count("is not need collect"), 2u) << log_.Text();
  EXPECT_EQ(log_.Count(seven + "\n"), 1u);
  EXPECT_EQ(log_.Count(eight + "\n"), 1u);

  // 59,999 ms is still inside the minute that began at zero, so ten more telegrams to 7/7/7 are
  // left out, making 20009 in all.
  now_ms_ = 59'999;
  burst({{"7/7/7", 10}});
  EXPECT_EQ(log_.Count("is not need collect"), 2u);

  // A minute on: the next telegram of each address is logged with the count
  // of its own left out.
  now_ms_ = 60'000;
  // At 60,000 ms the first 7/7/7 is logged with 20009 and 7/7/8 with its own 19. The second 7/7/7
  // falls inside the new minute and is left out.
  burst({{"7/7/7", 1}, {"7/7/8", 1}, {"7/7/7", 1}});
  EXPECT_EQ(log_.Count("is not need collect"), 4u) << log_.Text();
  EXPECT_EQ(log_.Count(seven + " (20009 more not logged)\n"), 1u) << log_.Text();
  EXPECT_EQ(log_.Count(eight + " (19 more not logged)\n"), 1u) << log_.Text();
}

TEST_F(KnxDriverTest, ValuesArriveInOrderWhileTheConsumerIsHeld) {
  // A comInterval of 5000 keeps poll reads sparse, and the loop below drains until 300 ms pass
  // without a batch.
  auto sockets = Run(json::array({Channel(json::array({Tag("sw", "1/2/3", "AI", "1.x")}), {{"comInterval", 5000}})}));
  while (reads_->RecvFor(300ms)) {
  }
  // While the tap is held, 1000 alternating values pile up. After Release they must come back in
  // order, in fewer than 20 batches.
  tap_.Hold();
  for (int i = 0; i < 1000; ++i)
    sockets[0]->Inject(GroupDatagram(GroupCommand::Write, "1/2/3", {static_cast<uint8_t>(i % 2)}));
  std::this_thread::sleep_for(100ms);  // the consumer holds back meanwhile
  tap_.Release();
  std::string last;
  batches_ = 0;
  for (int i = 0; i < 1000; ++i) {
    auto r = NextRecord();
    ASSERT_EQ(r.Val, std::to_string(i % 2)) << i;
    last = r.Val;
  }
  EXPECT_EQ(last, "1");
  // What waited while the read path was held went on in a few hand-overs,
  // not one a telegram.
  EXPECT_LT(batches_, 20);
}

TEST_F(KnxDriverTest, Writes) {
  // ro (MSV) is not writable and nobody is unknown, so both are refused at once. sw, temp 21.5,
  // temp abc and badga are queued in order. Only sw and temp 21.5 are sent: abc fails to pack and
  // 1/2/x is not a group address.
  auto tags = json::array({Tag("sw", "1/2/3", "BV", "1.x"), Tag("temp", "1/2/4", "AO", "9.001"),
                           Tag("ro", "1/2/5", "MSV", "1.x"), Tag("badga", "1/2/x", "BO", "1.x")});
  auto sockets = Run(json::array({Channel(tags, {{"comInterval", 5000}})}));
  auto& s = *sockets[0];
  // Waiting for the first poll read ensures the channel is running before the writes.
  ASSERT_TRUE(s.WaitSent(1));  // the first poll read
  driver_->Write({{"sw", "1"}, {"temp", "21.5"}, {"ro", "1"}, {"nobody", "1"}, {"temp", "abc"}, {"badga", "1"}});
  // Each write answered once: the refused ones at once, the queued ones in order.
  std::vector<std::string> got, queued;
  for (int i = 0; i < 6; ++i) {
    auto r = NextResult();
    ASSERT_TRUE(r) << i;
    std::string text = r->TagId + "=" + r->TagValue + (r->Status ? " ok" : " failed");
    got.push_back(text);
    if (r->TagId != "ro" && r->TagId != "nobody") queued.push_back(text);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"badga=1 failed", "nobody=1 failed", "ro=1 failed", "sw=1 ok",
                                           "temp=21.5 ok", "temp=abc failed"}));
  EXPECT_EQ(queued, (std::vector<std::string>{"sw=1 ok", "temp=21.5 ok", "temp=abc failed", "badga=1 failed"}));
  EXPECT_FALSE(results_->RecvFor(250ms));
  EXPECT_EQ(log_.Count("KNX write tag sw value 1"), 1u);
  EXPECT_EQ(log_.Count("write value abc pack occur error"), 1u);
  EXPECT_EQ(log_.Count("KNX write [temp] err: "), 1u);
  EXPECT_EQ(log_.Count("Group Addr is wrong"), 1u);

  auto sent = s.SentFrames();
  std::vector<FakeSocket::Sent> writes;
  for (auto& f : sent) {
    // Byte 16 carries the APCI bits, and 0x80 set there marks a group value write, which leaves
    // poll reads out.
    if ((f.bytes[16] & 0x80) != 0) writes.push_back(f);
  }
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_GE(writes[1].at - writes[0].at, 100ms);
  EXPECT_EQ(std::vector<uint8_t>(writes[0].bytes.begin() + 10, writes[0].bytes.begin() + 12),
            (std::vector<uint8_t>{0x11, 0x14}));  // from 1.1.20
  // A successful write reports the written value as Good.
  bool reported = false;
  while (auto b = reads_->TryRecv()) {
    for (auto& r : **b) reported |= r.Id == "temp" && r.Val == "21.5" && r.Status == 0xC0;
  }
  EXPECT_TRUE(reported);
}

TEST_F(KnxDriverTest, WriteQueueBound) {
  // With writeQueueLimit 2 and the channel not yet running, tokens 11 and 12 wait, 13 overflows
  // and is refused at once, and 14 is refused as unknown. After Run the two waiting writes succeed
  // with their own tokens.
  auto channels = driver_->ParseTask(json::array({Channel(
      json::array({Tag("sw", "1/2/3", "BV", "1.x")}), {{"advance", {{"writeQueueLimit", 2}, {"netAdapter", "lo"}}}})}));
  ASSERT_EQ(channels.size(), 1u);
  // Not running yet: writes wait in the queue. Each result carries its own
  // write's token, the refusal at once as well as the writes sent later.
  driver_->Write({{"sw", "1", 11}, {"sw", "0", 12}, {"sw", "1", 13}, {"nobody", "1", 14}});
  auto r = NextResult(500ms), unknown = NextResult(500ms);
  ASSERT_TRUE(r && unknown);
  EXPECT_EQ(*r, (model::GoWriteResult{"sw", "1", false, 13}));
  EXPECT_EQ(*unknown, (model::GoWriteResult{"nobody", "1", false, 14}));
  EXPECT_EQ(log_.Count("KNX write queue is full"), 1u);
  auto socket = std::make_shared<FakeSocket>(loop_.Executor());
  channels[0]->TestSocket = socket;
  driver_->Run(channels);
  auto a = NextResult(), b = NextResult();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, (model::GoWriteResult{"sw", "1", true, 11}));
  EXPECT_EQ(*b, (model::GoWriteResult{"sw", "0", true, 12}));
}

// An adapter that does not exist does not make Start fail. The writable w is still announced, the
// readable r gets one record with status 0 and value "0", writes fail at once and no poll round
// starts.
TEST_F(KnxDriverTest, MissingInterface) {
  auto tags = json::array({Tag("r", "1/2/3", "AI", "1.x"), Tag("w", "1/2/4", "BO", "1.x")});
  auto ch = Channel(tags);
  ch["advance"]["netAdapter"] = "nosuchif9";
  ASSERT_FALSE(driver_->Start(json::array({ch}).dump()));
  auto announce = NextBatch();
  ASSERT_EQ(announce.size(), 1u);
  EXPECT_EQ(announce[0].Id, "w");
  auto r = NextRecord();
  EXPECT_EQ(r.Id, "r");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Val, "0");
  EXPECT_EQ(log_.Count("没有找到该网卡"), 2u);
  EXPECT_EQ(log_.Count("没有找到可用的网卡"), 1u);
  EXPECT_EQ(log_.Count("KNX connect failure"), 1u);
  driver_->Write({{"w", "1"}});
  auto res = NextResult(500ms);
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, (model::GoWriteResult{"w", "1", false}));
  EXPECT_EQ(log_.Count("KNX 开始第"), 0u);
}

TEST_F(KnxDriverTest, StopEndsEverything) {
  // retryCount 100 keeps polling running long enough that any frame sent after Stop would show up
  // within the 300 ms wait.
  auto sockets = Run(json::array({Channel(json::array({Tag("sw", "1/2/3", "BV", "1.x")}), {{"retryCount", 100}})}));
  ASSERT_TRUE(sockets[0]->WaitSent(1));
  driver_->Stop();
  ASSERT_TRUE(log_.WaitFor("Worker exited"));
  const size_t n = sockets[0]->SentFrames().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sockets[0]->SentFrames().size(), n);
  driver_->Stop();
}

}  // namespace
}  // namespace left::inputs::knxip
