/*
 * Tests the HJ 212 link client and its devices against a scripted fake platform on loopback TCP
 * and against pseudo-terminals standing in for serial lines. Helpers build device and channel
 * rows, a tag reader that gives every tag the same record, and frames built straight from the
 * packet director, so a test can upload a known packet id and find it in the log. Most client
 * tests upload, sleep, then count the frames the platform received and the lines in the captured
 * log. Their timings rest on the 300 ms acknowledgement deadline set by Connected, and on the
 * one-second device period from DeviceRow. The Device tests use TakingClient, which only records
 * what a device hands over.
 */
#include "right/outputs/hj212pusher/clientapp/clientapp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "right/outputs/hj212pusher/testing/fake_platform.h"
#include "tests/support/process.h"
#include "tests/support/timescale.h"
#include "utils/platform.h"

namespace right::outputs::hj212pusher::clientapp {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using namespace hj212pusher::testing;

// The Advance JSON carries the password "secret", which the logging test looks for, and TimerParam
// as the period in whole seconds. The one tag row maps code a01 with suffix -Rtd to tag dev.t1. An
// odd Flag such as 5 (bit 0 set) makes uploads want an acknowledgement; 4 does not.
rightdb::StructDevice DeviceRow(const std::string& mn, int flag, const std::string& period = "1") {
  rightdb::StructDevice d;
  d.Advance = R"({"ST":"22","CN":2011,"PW":"secret","MN":")" + mn + R"(","Flag":)" + std::to_string(flag) +
              R"(,"WithStatus":true,"TimerParam":")" + period + R"("})";
  d.Tags = {{{"code", "a01"}, {"suffix", "-Rtd"}, {"tagid", "dev.t1"}, {"datatype", "N3.2"}}};
  return d;
}

// Header "##" and tail "\r\n" frame every packet. For a serial protocol, com names the device, and
// ip and port go unused.
rightdb::StructChannel Channel(int port, const std::string& protocol = "HJ212Net", const std::string& com = "") {
  rightdb::StructChannel c;
  c.Protocol = {protocol, true};
  c.Advance = R"({"name":"L1","ip":"127.0.0.1","port":)" + std::to_string(port) + R"(,"com":")" + com +
              R"(","baud":9600,"databit":8,"stopbit":1,"parity":0,"header":"##","tail":"\r\n"})";
  return c;
}

// Gives every id the same record with text value "12.3456". The Device test shows it written as
// 12.35 under N3.2 and as 12.3 under N3.1.
model::Records Values(const std::vector<std::string>& ids) {
  model::Records out;
  for (const auto& id : ids) out.push_back({id, 0xC0, "12.3456", 0});
  return out;
}

// A frame of device `mn` built now.
std::pair<std::string, std::string> Build(const std::string& mn, int flag) {
  // Builds without a Device or client, using its own tag "t" and value "1". The returned packet id
  // is what the client's log lines name, so tests can count them.
  infos::Hj212DeviceInfo d;
  d.ST = "22";
  d.CN = 2011;
  d.MN = mn;
  d.Flag = static_cast<uint8_t>(flag);
  packets::HjPacketDirector dir({{"a01", {{"-Rtd", "t", "N3.2"}}}}, {"##", "\r\n", {}}, d);
  std::string id, frame;
  EXPECT_FALSE(dir.PacketRecords({{"t", 0xC0, "1", 0}}, id, frame));
  return {id, frame};
}

// SetWriteTimeout sets OverTime, the acknowledgement deadline, here 300 ms: three writes fit in
// about 900 ms, which is why the tests sleep 1200 to 1500 ms. Clearing OnConnect keeps device
// timers from adding frames of their own.
ClientPtr Connected(Loop& loop, int port, std::vector<rightdb::StructDevice> devices, bool start_uploads = false) {
  auto c = NewClient(loop.io, Channel(port), Values);
  EXPECT_FALSE(c->BuilderDevices(devices));
  c->MutableOptions().SetWriteTimeout(300ms);
  if (!start_uploads) c->MutableOptions().SetOnConnectHandler(nullptr);
  auto t = c->NetConnect();
  EXPECT_TRUE(t->WaitTimeout(5s));
  EXPECT_FALSE(t->Error()) << *t->Error();
  EXPECT_TRUE(c->IsConnectionOpen());
  return c;
}

// One frame of device "MN0001" with `flag` uploaded (`ack`: an answer wanted)
// over a fresh connection to a fake platform answering by `script`; the
// platform, the client and the log stay for the checks.
struct Exchange {
  // The script is set before connecting so it already decides the reply to the first frame.
  // UploadPdu is called directly with `ack`, and no device timer runs.
  Exchange(std::function<Reply(const Got&, int)> script, int flag, bool ack) {
    platform.Script(std::move(script));
    client = Connected(loop, port, {DeviceRow("MN0001", flag)});
    std::tie(id, frame) = Build("MN0001", flag);
    client->UploadPdu(id, frame, ack);
  }
  // Members start in declaration order: the log capture begins first and the platform listens
  // before the constructor body dials it. They end in reverse order, so the client goes before the
  // loop and the platform.
  Output out;
  int port = testsupport::FreeLoopbackPort();
  FakePlatform platform{port};
  Loop loop;
  ClientPtr client;
  std::string id, frame;
};

// Both acknowledgement kinds must end the packet after one write. The log line names HdataACK for
// kAck and HnoticeACK for kAck9013.
TEST(Client, AcknowledgedOnceWithEitherCN) {
  for (Reply reply : {Reply::kAck, Reply::kAck9013}) {
    Exchange x([reply](const Got&, int) { return reply; }, 5, true);
    ASSERT_TRUE(x.platform.WaitFrames(1, 5s));
    std::this_thread::sleep_for(1200ms);  // well past three OverTimes
    EXPECT_EQ(x.platform.Frames().size(), 1u);
    EXPECT_TRUE(x.platform.Frames()[0].crc_ok);
    x.client->Disconnect();
    std::this_thread::sleep_for(100ms);
    std::string log = x.out.Take();
    EXPECT_EQ(
        Count(log, reply == Reply::kAck ? "received HdataACK pdu id:" + x.id : "received HnoticeACK pdu id:" + x.id),
        1u)
        << log;
    EXPECT_EQ(Count(log, "resend again"), 0u) << log;
    EXPECT_NE(log.find("disconnected"), std::string::npos);
  }
}

// With the default ReCount of 3, the frame goes out three times at 300 ms spacing. Each write logs
// one "resend again" line, and one timeout line ends the packet.
TEST(Client, NeverAnsweredGivesThreeWritesThenGivesUp) {
  Exchange x([](const Got&, int) { return Reply::kNone; }, 5, true);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(x.platform.Frames().size(), 3u);
  std::string log = x.out.Take();
  EXPECT_EQ(Count(log, "packet id :" + x.id + " -- resend again"), 3u) << log;
  EXPECT_EQ(Count(log, "packet id :" + x.id + " --  recv ack packet timeout"), 1u) << log;
}

// Flag 4 and ack false: the frame is written once and nothing waits for an answer.
TEST(Client, NoAcknowledgementWantedIsWrittenOnce) {
  Exchange x([](const Got&, int) { return Reply::kNone; }, 4, false);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(x.platform.Frames().size(), 1u);
}

TEST(Client, LateAnswerAfterAResendCompletes) {
  // The second argument counts the frames the platform has received, so only the answer to the
  // first write comes late.
  Exchange x([](const Got&, int i) { return i == 0 ? Reply::kLate : Reply::kNone; }, 5, true);
  std::this_thread::sleep_for(2s);
  // written, resent after 300 ms, then the late answer to the first write ends it
  EXPECT_EQ(x.platform.Frames().size(), 2u);
  std::string log = x.out.Take();
  EXPECT_EQ(Count(log, "recv ack packet timeout"), 0u) << log;
}

TEST(Client, AnswerForAnotherMNIsLoggedAndIgnored) {
  // An answer naming an MN that no device of the link has matches nothing. The frame is therefore
  // resent three times, just as if unanswered.
  Exchange x([](const Got&, int) { return Reply::kOtherMN; }, 5, true);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(x.platform.Frames().size(), 3u);
  std::string log = x.out.Take();
  EXPECT_NE(log.find("MN:OTHER is not in device slice"), std::string::npos) << log;
}

// start_uploads keeps OnConnect, so the device's own period timer produces the frame. The password
// travels in the PW field but appears in the log only as ******.
TEST(Client, PasswordNeverLoggedButSent) {
  Output out;
  int port = testsupport::FreeLoopbackPort();
  FakePlatform p(port);
  Loop loop;
  auto c = Connected(loop, port, {DeviceRow("MN0001", 4)}, true);
  ASSERT_TRUE(p.WaitFrames(1, 5s));
  EXPECT_EQ(p.Frames()[0].Field("PW"), "secret");
  c->Disconnect();
  std::string log = out.Take();
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_NE(log.find("PW=******"), std::string::npos) << log;
}

TEST(Client, LossFailsWaitingPacketsReconnectsAndUploadsAgain) {
  Output out;
  int port = testsupport::FreeLoopbackPort();
  FakePlatform p(port);
  // The first frame is never answered and the second closes the connection.
  p.Script([](const Got&, int i) { return i == 0 ? Reply::kNone : i == 1 ? Reply::kClose : Reply::kAck; });
  Loop loop;
  auto c = NewClient(loop.io, Channel(port), Values);
  ASSERT_FALSE(c->BuilderDevices({DeviceRow("MN0001", 5)}));
  // A 3 s deadline outlasts the loss, so the waiting packet can only end through the loss; the
  // last check of the log relies on that.
  c->MutableOptions().SetWriteTimeout(3s);
  auto t = c->NetConnect();
  ASSERT_TRUE(t->WaitTimeout(5s));
  ASSERT_TRUE(p.WaitFrames(2, 5s));
  auto lost = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->IsConnected());  // reconnecting counts as connected
  ASSERT_TRUE(p.WaitFrames(3, 10s));
  auto again = std::chrono::steady_clock::now();
  // 1 s pause before the first attempt, then the first upload one period
  // (1 s) after the reconnection.
  EXPECT_GE(again - lost, 1900ms);
  EXPECT_LT(again - lost, 4s);
  // One connection before the loss and one after the reconnect.
  EXPECT_EQ(p.Connections(), 2);
  EXPECT_TRUE(c->IsConnectionOpen());
  std::this_thread::sleep_for(1500ms);
  EXPECT_GE(p.Frames().size(), 4u);  // still uploading on the new connection
  c->Disconnect();
  std::string log = out.Take();
  EXPECT_NE(log.find("Connection lost:EOF"), std::string::npos) << log;
  EXPECT_NE(log.find("client is reconnected"), std::string::npos) << log;
  EXPECT_EQ(Count(log, "connect success"), 2u) << log;
  EXPECT_EQ(Count(log, "recv ack packet timeout"), 0u) << log;  // failed by the loss, not timed out
}

TEST(Client, ReconnectPausesGrowToTheLimit) {
  Output out;
  int port = testsupport::FreeLoopbackPort();
  auto p = std::make_unique<FakePlatform>(port);
  p->Script([](const Got&, int) { return Reply::kClose; });
  Loop loop;
  auto c = NewClient(loop.io, Channel(port), Values);
  ASSERT_FALSE(c->BuilderDevices({DeviceRow("MN0001", 4)}));
  std::vector<std::chrono::steady_clock::time_point> attempts;
  std::mutex mu;
  // The handler runs on each reconnect attempt, so `attempts` holds their times.
  // SetMaxReconnectInterval(4s) caps how far the doubling pauses grow.
  c->MutableOptions().SetMaxReconnectInterval(4s).SetReconnectingHandler([&](IClient&, ClientOptions&) {
    std::lock_guard lk(mu);
    attempts.push_back(std::chrono::steady_clock::now());
  });
  ASSERT_TRUE(c->NetConnect()->WaitTimeout(5s));
  ASSERT_TRUE(p->WaitFrames(1, 5s));
  p.reset();  // the platform is gone: every attempt is refused at once
  std::this_thread::sleep_for(9500ms);
  std::string log = out.Take();
  std::lock_guard lk(mu);
  // attempts at about 1, 2, 4, 8 s after the loss: pauses 1, 2, 4
  ASSERT_GE(attempts.size(), 4u) << log;
  auto gap = [&](size_t i) { return attempts[i + 1] - attempts[i]; };
  EXPECT_GE(gap(0), 900ms);
  EXPECT_LT(gap(0), 1500ms);
  EXPECT_GE(gap(1), 1900ms);
  EXPECT_LT(gap(1), 2500ms);
  EXPECT_GE(gap(2), 3900ms);
  // The pause is logged as 1 s first and reaches 4 s, but never 8 s, because the cap stops the
  // doubling.
  EXPECT_NE(log.find("Reconnect failed, sleeping for 1 seconds"), std::string::npos) << log;
  EXPECT_NE(log.find("Reconnect failed, sleeping for 4 seconds"), std::string::npos) << log;
  EXPECT_EQ(log.find("Reconnect failed, sleeping for 8 seconds"), std::string::npos) << log;
  // With the socket closed and attempts still going, the link counts as connected but not open.
  EXPECT_FALSE(c->IsConnectionOpen());
  EXPECT_TRUE(c->IsConnected());
}

// A platform that accepts and then reads nothing: the frames the link is
// offered stay within the queue's bound (the oldest dropped and told in an
// ERROR), the stalled write ends the connection, and once the platform reads
// again the uploads go through.
TEST(Client, PlatformThatStopsReadingBoundsTheQueueAndEndsTheConnection) {
  // A platform that stops reading bounds the queue and ends the connection. kBound is 1 MiB and
  // kFrame 128 KiB, so the queue holds at most 1 MiB / 128 KiB = 8 frames. The loop runs 300 turns
  // of 10 ms (3 s) and offers 120 frames (15 MiB) in the first 1.2 s. Under a slower build,
  // kTimeScale stretches both limits until the connection has ended.
  Output out;
  int port = testsupport::FreeLoopbackPort();
  FakePlatform p(port, 4096);
  p.Reading(false);
  Loop loop;
  auto c = NewClient(loop.io, Channel(port), Values);
  ASSERT_FALSE(c->BuilderDevices({DeviceRow("MN0001", 4)}));
  constexpr size_t kBound = 1 << 20, kFrame = 128 << 10;
  c->MutableOptions().SetOnConnectHandler(nullptr).SetStalledWriteTimeout(800ms).SetQueueBound(1000, kBound);
  ASSERT_TRUE(c->NetConnect()->WaitTimeout(5s));
  ASSERT_TRUE(c->IsConnectionOpen());
  // Far more than the kernel's buffers and the queue hold together (the
  // filler has no frame start: the platform counts none of it). Then the
  // stalled write ends the connection and the link dials again. The platform
  // reads nothing for 3 s. The 800 ms without progress begin only once the
  // buffers are full, which a sanitizer build, slower at every frame, may
  // reach late: there the frames come and the platform reads nothing until
  // the connection has ended, for at most kTimeScale times as long (the link
  // takes a frame each 50 ms at most: one that takes fewer before the frames
  // stop never fills the buffers).
  size_t most = 0;
  bool ended = false;
  // `most` records the largest queued byte count seen, checked against kBound below.
  for (int i = 0; i < 300 || (!ended && i < 300 * testsupport::kTimeScale); i++) {
    if (i < 120 || (!ended && i < 120 * testsupport::kTimeScale))
      c->UploadPdu("F" + std::to_string(i), std::string(kFrame, 'x'), false);
    std::this_thread::sleep_for(10ms);
    most = std::max(most, c->Queued().bytes);
    ended = ended || !c->IsConnectionOpen();
  }
  size_t frames_left = c->Queued().frames;
  // Once reading resumes, a fresh frame is offered up to 50 times, waiting 200 ms each, since the
  // link may still be reconnecting. The platform's frame count ignores the filler, so the first
  // frame it counts is this real one.
  p.Reading(true);
  auto [id, frame] = Build("MN0001", 4);
  bool got = false;
  for (int i = 0; i < 50 && !got; i++) {
    c->UploadPdu(id, frame, false);
    got = p.WaitFrames(1, 200ms);
  }
  c->Disconnect();
  std::this_thread::sleep_for(100ms);
  std::string log = out.Take();
  // Only the last 3000 characters of the log are printed on failure.
  std::string tail = log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  EXPECT_LE(most, kBound);
  EXPECT_LE(frames_left, kBound / kFrame);
  EXPECT_TRUE(got) << tail;
  EXPECT_NE(log.find("sendPduing stopped with error:write to the platform made no progress for 800 ms"),
            std::string::npos)
      << tail;
  EXPECT_NE(log.find("Connection lost:write to the platform made no progress"), std::string::npos) << tail;
  EXPECT_NE(log.find("client is reconnected"), std::string::npos) << tail;
  // Every drop is counted in an ERROR line that names the frames.
  size_t dropped = 0;
  const std::string what = "link L1: send queue full (";
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
    // Cuts out the whole log line around the match, from the newline before it to the newline
    // after it.
    std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
    EXPECT_NE(line.find(" ERROR HJ212Service-Client "), std::string::npos) << line;
    size_t n = line.find("), dropped ");
    ASSERT_NE(n, std::string::npos) << line;
    // The count starts 11 characters after the match, the length of "), dropped ". stoul reads the
    // leading digits.
    dropped += std::stoul(line.substr(n + 11));
    EXPECT_NE(line.find(" frames, the oldest first ("), std::string::npos) << line;
    EXPECT_NE(line.find(" bytes), packet ids F"), std::string::npos) << line;
  }
  EXPECT_GE(dropped, 40u) << tail;
}

TEST(Client, StalledWriteTimeoutFromTheLink) {
  struct Case {
    const char* setting;
    Millis want;
  } cases[] = {{"", 30s}, {R"(,"writeTimeout":12)", 12s}, {R"(,"writeTimeout":0)", 30s},
               {R"(,"writeTimeout":-3)", 30s}, {R"(,"writeTimeout":"5")", 30s}};
  Loop loop;
  for (const auto& c : cases) {
    rightdb::StructChannel ch;
    ch.Protocol = {"HJ212Net", true};
    ch.Advance = std::string(R"({"ip":"127.0.0.1","port":1)") + c.setting + "}";
    // Port 1 is never dialled; only the options built from the channel are read.
    EXPECT_EQ(NewClient(loop.io, ch, Values)->Options().StalledWriteTimeout, c.want) << c.setting;
  }
}

TEST(Client, UploadWhileDisconnectedIsDropped) {
  Loop loop;
  // Never connected: the upload has no connection to go to.
  auto c = NewClient(loop.io, Channel(1), Values);
  EXPECT_FALSE(c->IsConnected());
  c->UploadPdu("x", "frame", true);  // nothing to wait for, nothing kept
  // The log capture starts after the upload, so it holds only the connect attempt.
  Output out;
  auto t = c->NetConnect();  // port 1 refuses
  ASSERT_TRUE(t->WaitTimeout(5s));
  ASSERT_TRUE(t->Error());
  // A first connect that fails leaves the link disconnected, unlike a lost connection, where
  // reconnecting still counts as connected.
  EXPECT_FALSE(c->IsConnected());
  std::string log = out.Take();
  EXPECT_NE(log.find("failed connect to server 127.0.0.1 error:"), std::string::npos) << log;
}

TEST(Client, SerialLinkWritesAndReadsAcknowledgements) {
  utils::SetPlatformName("windows");
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  Output out;
  Loop loop;
  auto c = NewClient(loop.io, Channel(0, "HJ212Serial", name), Values);
  ASSERT_FALSE(c->BuilderDevices({DeviceRow("MN0001", 5)}));
  c->MutableOptions().SetWriteTimeout(500ms);
  auto t = c->SerialConnect();
  ASSERT_TRUE(t->WaitTimeout(5s));
  ASSERT_FALSE(t->Error()) << *t->Error();
  ::close(slave);  // the client holds its own descriptor
  // The stand-in on the other end answers every frame.
  PlatformParser parser;
  std::vector<Got> frames;
  auto deadline = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < deadline) {
    // A 100 ms poll lets the loop check its deadline even when nothing arrives.
    pollfd pfd{master, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    for (auto& g : parser.Feed(std::string_view(buf, static_cast<size_t>(n)))) {
      // The answer keeps the frame's QN and MN and uses CN 9014. The client logs it as an HdataACK
      // for the device.
      std::string ans = Frame("QN=" + g.Field("QN") + ";ST=91;CN=9014;MN=" + g.Field("MN") + ";Flag=4;CP=&&&&");
      ASSERT_EQ(write(master, ans.data(), ans.size()), static_cast<ssize_t>(ans.size()));
      frames.push_back(g);
    }
  }
  c->Disconnect();
  std::this_thread::sleep_for(100ms);
  ::close(master);
  std::string log = out.Take();
  // one frame a second, each written once and acknowledged over the line
  ASSERT_GE(frames.size(), 2u) << log;
  ASSERT_LE(frames.size(), 4u) << log;
  for (const auto& g : frames) EXPECT_TRUE(g.crc_ok);
  // One frame fewer than answered is allowed, since the last answer may not yet have been read
  // when Disconnect runs.
  EXPECT_GE(Count(log, "received HdataACK pdu id:MN0001"), frames.size() - 1) << log;
  EXPECT_EQ(Count(log, "resend again"), 0u) << log;
  EXPECT_NE(log.find("serial port " + std::string(name) + " open"), std::string::npos) << log;
}

TEST(Client, SerialLineSettings) {
  utils::SetPlatformName("windows");
  struct Case {
    const char* settings;
    tcflag_t size, parity;
    bool two_stop;
    speed_t speed;
  } cases[] = {
      {R"("baud":9600,"databit":8,"parity":0,"stopbit":1)", CS8, 0, false, B9600},
      {R"("baud":19200,"databit":7,"parity":1,"stopbit":2)", CS7, PARENB | PARODD, true, B19200},
      {R"("baud":115200,"databit":8,"parity":2,"stopbit":15)", CS8, PARENB, true, B115200},
      {R"("baud":4800,"databit":7,"parity":3,"stopbit":1)", CS7, PARENB | PARODD | CMSPAR, false, B4800},
      {R"("baud":2400,"databit":6,"parity":4,"stopbit":3)", CS6, PARENB | CMSPAR, false, B2400},
  };
  Loop loop;
  for (const auto& c : cases) {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    rightdb::StructChannel ch;
    ch.Protocol = {"HJ212Serial", true};
    ch.Advance = std::string(R"({"com":")") + name + R"(",)" + c.settings + "}";
    auto client = NewClient(loop.io, ch, Values);
    ASSERT_FALSE(client->BuilderDevices({DeviceRow("MN0001", 4)}));
    client->MutableOptions().SetOnConnectHandler(nullptr);
    auto t = client->SerialConnect();
    ASSERT_TRUE(t->WaitTimeout(5s));
    ASSERT_FALSE(t->Error()) << c.settings << ": " << *t->Error();
    termios tio{};
    ASSERT_EQ(tcgetattr(slave, &tio), 0);
    // A pty keeps CS8 and no PARENB whatever is asked; the other bits stay.
    (void)c.size;
    EXPECT_EQ(tio.c_cflag & (PARODD | CMSPAR), c.parity & (PARODD | CMSPAR)) << c.settings;
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.two_stop) << c.settings;
    EXPECT_EQ(cfgetospeed(&tio), c.speed) << c.settings;
    // VMIN 0 with VTIME 1 makes a read return after at most 100 ms with whatever has arrived, or
    // nothing.
    EXPECT_EQ(tio.c_cc[VTIME], 1) << c.settings;  // 100 ms
    EXPECT_EQ(tio.c_cc[VMIN], 0) << c.settings;
    client->Disconnect();
    std::this_thread::sleep_for(50ms);
    ::close(slave);
    ::close(master);
  }
  rightdb::StructChannel bad;
  bad.Protocol = {"HJ212Serial", true};
  // A port that cannot be opened completes the connect token with an error instead of leaving it
  // pending.
  bad.Advance = R"({"com":"/dev/null-no-such-port","baud":9600})";
  auto client = NewClient(loop.io, bad, Values);
  auto t = client->SerialConnect();
  ASSERT_TRUE(t->WaitTimeout(5s));
  EXPECT_TRUE(t->Error());
}

TEST(Device, BuildsItemsOncePerTagAndSkipsBadRows) {
  // Every valid row becomes an item, but each tag is listed once: t1 backs both a01 items. A row
  // without a suffix gets an empty one. A non-string code, a missing tagid or a null datatype each
  // make a row skipped. An empty row list is an error.
  Device d({}, Values);
  sets::RowList rows = {
      {{"code", "a01"}, {"suffix", "-Rtd"}, {"tagid", "t1"}, {"datatype", "N3.2"}},
      {{"code", "a01"}, {"suffix", "-ZsRtd"}, {"tagid", "t1"}, {"datatype", "N3.2"}},
      {{"code", "a02"}, {"tagid", "t2"}, {"datatype", "C4"}},
      {{"code", 7}, {"tagid", "t3"}, {"datatype", "N3.2"}},
      {{"code", "a03"}, {"datatype", "N3.2"}},
      {{"code", "a04"}, {"tagid", "t4"}, {"datatype", nullptr}},
  };
  ASSERT_FALSE(d.BuildTask(rows, {}));
  EXPECT_EQ(d.Tags(), (std::vector<std::string>{"t1", "t2"}));
  ASSERT_EQ(d.CPMap().size(), 2u);
  EXPECT_EQ(d.CPMap().at("a01").size(), 2u);
  EXPECT_EQ(d.CPMap().at("a02")[0].Suffix, "");
  EXPECT_TRUE(Device({}, Values).BuildTask({}, {}));
}

// Takes the frames a device hands over.
class TakingClient : public IClient {
 public:
  // Every token is null and the io_context never runs; only UploadPdu and the options matter to a
  // Device.
  Err BuilderDevices(const std::vector<rightdb::StructDevice>&) override { return std::nullopt; }
  void Disconnect() override {}
  bool IsConnected() const override { return true; }
  bool IsConnectionOpen() const override { return true; }
  TokenPtr NetConnect() override { return nullptr; }
  TokenPtr SerialConnect() override { return nullptr; }
  void StartDevicesUpload() override {}
  void StopDevicesUpload() override {}
  void UploadPdu(const std::string& id, std::string frame, bool ack) override { uploads.push_back({id, frame, ack}); }
  QueueSize Queued() const override { return {}; }
  asio::any_io_executor Executor() const override { return io.get_executor(); }
  const ClientOptions& Options() const override { return opts; }
  ClientOptions& MutableOptions() override { return opts; }

  struct Upload {
    std::string id, frame;
    bool ack;
  };
  std::vector<Upload> uploads;
  mutable asio::io_context io;
  ClientOptions opts;
};

TEST(Device, TagNamedTwiceIsReadOnceAndEachItemWrittenOnce) {
  std::vector<std::vector<std::string>> reads;
  infos::Hj212DeviceInfo conf;
  conf.MN = "M";
  conf.Flag = 5;
  conf.WithStatus = true;
  // The reader records each call, so the test can check the tag was read once for both items.
  Device d(conf, [&](const std::vector<std::string>& ids) {
    reads.push_back(ids);
    return Values(ids);
  });
  ASSERT_FALSE(d.BuildTask({{{"code", "a01"}, {"suffix", "-Rtd"}, {"tagid", "t1"}, {"datatype", "N3.2"}},
                            {{"code", "a01"}, {"suffix", "-ZsRtd"}, {"tagid", "t1"}, {"datatype", "N3.1"}}},
                           {"##", "\r\n", {}}));
  TakingClient c;
  d.autoUpload(c);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0], std::vector<std::string>{"t1"});
  ASSERT_EQ(c.uploads.size(), 1u);
  EXPECT_TRUE(c.uploads[0].ack);  // Flag bit 0
  // From 12.3456, N3.2 gives 12.35 and N3.1 gives 12.3. WithStatus adds one a01-Flag item for the
  // code, not one per row.
  EXPECT_NE(c.uploads[0].frame.find(";a01-Rtd=12.35,a01-ZsRtd=12.3,a01-Flag=N&&"), std::string::npos)
      << c.uploads[0].frame;
  // The packet id begins with the device's MN.
  EXPECT_EQ(c.uploads[0].id.substr(0, 1), "M");

  // No cached value: nothing is handed over.
  Device empty(conf, [](const std::vector<std::string>&) { return model::Records{}; });
  // No suffix and no status items this time; the reader returns no records at all.
  ASSERT_FALSE(empty.BuildTask({{{"code", "a01"}, {"tagid", "t1"}, {"datatype", "N3.2"}}}, {}));
  empty.autoUpload(c);
  EXPECT_EQ(c.uploads.size(), 1u);
}

TEST(Device, Periods) {
  struct Case {
    const char* param;
    Millis want;
  } cases[] = {{"30", 30s}, {"1", 1s}, {"abc", 10s}, {"", 10s}, {"0", 10s}, {"-5", 10s}, {"1.5", 10s}};
  for (const auto& c : cases) {
    infos::Hj212DeviceInfo conf;
    conf.TimerParam = c.param;
    EXPECT_EQ(Device(conf, Values).Period(), c.want) << c.param;
  }
}

}  // namespace
}  // namespace right::outputs::hj212pusher::clientapp
