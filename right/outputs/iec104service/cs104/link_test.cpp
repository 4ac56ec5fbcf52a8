// The transport without sockets: configuration, frames, the framing reader,
// the link state machine driven by scripted exchanges on an injected clock,
// and the dispatch of received units.
#include "right/outputs/iec104service/cs104/link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "right/outputs/iec104service/asdu/capture_conn.h"
#include "right/outputs/iec104service/asdu/test_util.h"
#include "right/outputs/iec104service/cs104/server.h"

namespace right::outputs::iec104service::cs104 {
namespace {

using asdu::testing::Bytes;
using asdu::testing::H;
using asdu::testing::Hex;
using namespace std::chrono_literals;

// Each case starts from a zero Config with one field set and expects the message for the first
// field out of range; zeros alone must pass because Valid replaces them by the defaults before
// checking.
TEST(Config, ValidTable) {
  struct Case {
    const char* what;
    Config in;
    std::string err;
  };
  // Builds a Config by running `f` on a zero one, so each case names only the field it changes.
  auto with = [](auto f) {
    Config c;
    f(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"zeros", Config{}, ""},
      {"t0 0.5s", with([](Config& c) { c.ConnectTimeout0 = 500ms; }), "ConnectTimeout0 \"t₀\" not in [1, 255]s"},
      {"t0 256s", with([](Config& c) { c.ConnectTimeout0 = 256s; }), "ConnectTimeout0 \"t₀\" not in [1, 255]s"},
      {"k 32768", with([](Config& c) { c.SendUnAckLimitK = 32768; }), "SendUnAckLimitK \"k\" not in [1, 32767]"},
      {"t1 300s", with([](Config& c) { c.SendUnAckTimeout1 = 300s; }), "SendUnAckTimeout1 \"t₁\" not in [1, 255]s"},
      {"w 40000", with([](Config& c) { c.RecvUnAckLimitW = 40000; }), "RecvUnAckLimitW \"w\" not in [1, 32767]"},
      {"t2 1ns", with([](Config& c) { c.RecvUnAckTimeout2 = 1ns; }), "RecvUnAckTimeout2 \"t₂\" not in [1, 255]s"},
      {"t3 49h", with([](Config& c) { c.IdleTimeout3 = 49h; }), "IdleTimeout3 \"t₃\" not in [1 second, 48 hours]"},
      {"t3 48h", with([](Config& c) { c.IdleTimeout3 = 48h; }), ""},
      {"first wins", with([](Config& c) { c.SendUnAckLimitK = 40000; c.IdleTimeout3 = 49h; }),
       "SendUnAckLimitK \"k\" not in [1, 32767]"},
  };
  // Valid may rewrite zeros in place, so each case checks a copy and the table stays unchanged.
  for (const Case& c : cases) {
    Config v = c.in;
    EXPECT_EQ(v.Valid(), c.err) << c.what;
  }
  // A zero Config filled in by Valid must equal DefaultConfig field for field, which ties the
  // defaults used here to the ones the server uses.
  Config z{};
  ASSERT_EQ(z.Valid(), "");
  EXPECT_EQ(z, DefaultConfig());
  EXPECT_EQ(Valid(nullptr), "invalid pointer");
}

// A valid config is kept with its zeros filled in, and t1 becomes 15s; one field out of range
// makes SetConfig fall back to all defaults, not only for that field.
TEST(Config, SetConfigIsAllOrNothing) {
  boost::asio::io_context ioc;
  // A null handler is enough here, because only the configuration is read back.
  Server s(nullptr, ioc);
  Config c;
  c.SendUnAckLimitK = 3;
  c.IdleTimeout3 = 2s;
  s.SetConfig(c);
  EXPECT_EQ(s.GetConfig().SendUnAckLimitK, 3);
  EXPECT_EQ(s.GetConfig().IdleTimeout3, 2s);
  EXPECT_EQ(s.GetConfig().SendUnAckTimeout1, 15s);
  // 200000s is above the 48-hour limit for t3.
  c.IdleTimeout3 = 200000s;  // out of range: everything falls back
  s.SetConfig(c);
  EXPECT_EQ(s.GetConfig(), DefaultConfig());
}

// Sequence numbers go on the wire shifted left by one, low byte first: 300 becomes 600 = 0x0258,
// so "58 02"; 32767 becomes 0xFFFE, so "FE FF".
TEST(Frames, GoldenBytesAndParse) {
  EXPECT_EQ(Hex(newUFrame(uStartDtConfirm)), "68 04 0B 00 00 00");
  EXPECT_EQ(Hex(newUFrame(uTestFrConfirm)), "68 04 83 00 00 00");
  EXPECT_EQ(Hex(newSFrame(300)), "68 04 01 00 58 02");
  const Bytes unit(10, 0xAA);
  const Bytes f1 = newIFrame(1, 2, unit), f2 = newIFrame(32767, 0, unit);
  // Length 0x0E = 14 is the 4 control bytes plus the 10 bytes of the unit; send 1 and receive 2
  // appear as 02 00 and 04 00.
  EXPECT_EQ(Hex(std::span(f1).first(6)), "68 0E 02 00 04 00");
  EXPECT_EQ(Hex(std::span(f2).subspan(2, 2)), "FE FF");
  // 249 bytes is the largest unit: 2 header bytes + 4 control bytes + 249 = 255, the largest APDU;
  // one byte more gives an empty frame.
  EXPECT_TRUE(newIFrame(0, 0, Bytes(250, 0)).empty());
  EXPECT_EQ(newIFrame(0, 0, Bytes(249, 0)).size(), 255u);

  // Turns a parsed control field, whichever of the three kinds it is, into its String() text.
  auto text = [](const Bytes& f) { return std::visit([](const auto& a) { return a.String(); }, parse(f)); };
  EXPECT_EQ(text(H("68 04 FE FF 58 02")), "I[sendNO: 32767, recvNO: 300]");
  EXPECT_EQ(text(H("68 04 01 00 58 02")), "S[recvNO: 300]");
  EXPECT_EQ(text(H("68 04 07 00 00 00")), "U[function: StartDtActive]");
  EXPECT_EQ(text(H("68 04 83 00 00 00")), "U[function: TestFrConfirm]");
  // 0x0F carries two function bits at once (0x0C after the frame-type bits), which matches no
  // single U function, so the name is Unknown.
  EXPECT_EQ(text(H("68 04 0F 00 00 00")), "U[function: Unknown]");
  // 0 < 32767 wraps: 0 + 32768 - 32767 = 1; for 10 to 3 it is 3 + 32768 - 10 = 32761.
  EXPECT_EQ(seqNoCount(32767, 0), 1);
  EXPECT_EQ(seqNoCount(5, 5), 0);
  EXPECT_EQ(seqNoCount(10, 3), 32761);
}

// ---- framing ----

std::vector<std::string> FeedSplit(const Bytes& stream, const std::vector<std::size_t>& cuts, bool* mid) {
  // One Framer for the whole stream, so any frame cut at a boundary must be finished by the next
  // piece.
  Framer f;
  std::vector<std::string> out;
  std::size_t at = 0;
  // Feeds stream[at, end) and moves `at` to `end`; it feeds the rest again if Feed returns early,
  // although a consumer that always returns true lets it take the whole piece.
  auto feed = [&](std::size_t end) {
    std::span<const std::uint8_t> piece(stream.data() + at, end - at);
    while (!piece.empty()) {
      const std::size_t n = f.Feed(piece, [&](auto fr) {
        out.push_back(Hex(fr));
        return true;
      });
      piece = piece.subspan(n);
    }
    at = end;
  };
  // The cuts must be increasing; the last piece runs to the end of the stream.
  for (std::size_t c : cuts) feed(c);
  feed(stream.size());
  *mid = f.MidFrame();
  return out;
}

TEST(Framer, SameFramesHoweverSplit) {
  // Each case below must give the same frames whether fed whole, byte by byte or in random pieces.
  const std::string big = "68 FD 00 00 00 00" + std::string(249 * 3, ' ');
  Bytes bigFrame = H("68 FD 00 00 00 00");
  // Length byte 0xFD = 253, the largest allowed, makes a 255-byte frame that fills the Framer
  // buffer exactly.
  bigFrame.resize(255, 0x11);
  struct Case {
    const char* what;
    Bytes stream;
    std::vector<std::string> frames;
    bool midFrame;
  };
  // Lengths 0, 3, 254 and 255 lie outside 4-253, so the start byte and its length byte are dropped
  // and the search resumes at the next 0x68.
  const std::vector<Case> cases = {
      {"garbage before a STARTDT", H("00 11 22 33 68 04 07 00 00 00"), {"68 04 07 00 00 00"}, false},
      {"two stray bytes before a frame", H("AA BB 68 04 43 00 00 00"), {"68 04 43 00 00 00"}, false},
      {"a stray byte before a frame", H("AA 68 04 07 00 00 00"), {"68 04 07 00 00 00"}, false},
      {"a stray byte between frames", H("68 04 07 00 00 00 55 68 04 43 00 00 00"),
       {"68 04 07 00 00 00", "68 04 43 00 00 00"}, false},
      {"stray bytes only", H("55 AA 01"), {}, false},
      {"length 0", H("68 00 68 04 43 00 00 00"), {"68 04 43 00 00 00"}, false},
      {"length 3", H("68 03 68 04 43 00 00 00"), {"68 04 43 00 00 00"}, false},
      {"length 254", H("68 FE 68 04 43 00 00 00"), {"68 04 43 00 00 00"}, false},
      {"length 255", H("68 FF 68 04 43 00 00 00"), {"68 04 43 00 00 00"}, false},
      {"a lone stray byte at the end", H("68 04 07 00 00 00 55"), {"68 04 07 00 00 00"}, false},
      {"a lone start byte at the end", H("68 04 07 00 00 00 68"), {"68 04 07 00 00 00"}, true},
      {"I-frame of length 4", H("68 04 00 00 00 00"), {"68 04 00 00 00 00"}, false},
      {"a frame cut short", H("68 04 07"), {}, true},
      {"largest frame then another", [&] {
         Bytes b = bigFrame;
         Bytes t = H("68 04 83 00 00 00");
         b.insert(b.end(), t.begin(), t.end());
         return b;
       }(),
       {Hex(bigFrame), "68 04 83 00 00 00"},
       false},
      {"nothing", {}, {}, false},
  };
  // A fixed seed keeps the random splits the same on every run.
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    bool mid = false;
    // MidFrame is true only when a start byte has been taken and its frame is not complete, as for
    // the lone 0x68 at the end or "68 04 07"; stray bytes after the last frame leave it false.
    EXPECT_EQ(FeedSplit(c.stream, {}, &mid), c.frames) << c.what << " whole";
    EXPECT_EQ(mid, c.midFrame) << c.what;
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < c.stream.size(); ++i) every.push_back(i);
    EXPECT_EQ(FeedSplit(c.stream, every, &mid), c.frames) << c.what << " byte by byte";
    EXPECT_EQ(mid, c.midFrame) << c.what;
    // Each byte boundary is cut with a chance of about one in three, twenty times; streams of one
    // byte or none have nothing to split.
    for (int round = 0; round < 20 && c.stream.size() > 1; ++round) {
      std::vector<std::size_t> cuts;
      for (std::size_t i = 1; i < c.stream.size(); ++i) {
        if (rng() % 3 == 0) cuts.push_back(i);
      }
      EXPECT_EQ(FeedSplit(c.stream, cuts, &mid), c.frames) << c.what << " random split " << round;
    }
  }
}

// A consumer returning false stops Feed right after that frame: the first call takes 6 of 12
// bytes, and the second gets the remaining 6.
TEST(Framer, StopsWhenTheConsumerIsFull) {
  Framer f;
  const Bytes s = H("68 04 43 00 00 00 68 04 43 00 00 00");
  int n = 0;
  EXPECT_EQ(f.Feed(s, [&](auto) { return ++n < 1; }), 6u);
  EXPECT_EQ(n, 1);
  // The consumer refuses again, but the second frame ends the input, so all 6 bytes count as
  // taken.
  EXPECT_EQ(f.Feed(std::span(s).subspan(6), [&](auto) { return ++n < 1; }), 6u);
  EXPECT_EQ(n, 2);
}

// ---- link state machine ----

std::string I(std::uint16_t ns, std::uint16_t nr, const Bytes& unit) { return Hex(newIFrame(ns, nr, unit)); }
std::string S(std::uint16_t nr) { return Hex(newSFrame(nr)); }
std::string U(std::uint8_t fn) { return Hex(newUFrame(fn)); }
const Bytes unitA = H("01 01 03 00 01 00 01 00 00 01");

// One scripted event: a frame received, a timer tick, or a unit queued for sending, at `at` after
// the link start, with the frames the link must write during it.
struct Step {
  enum Kind { Frame, Tick, Queue } kind;
  std::chrono::milliseconds at;
  std::string hex;  // frame in, or unit queued
  std::vector<std::string> out;
  bool alive = true;
  std::string log;  // a text the log must contain after this step
  int delivered = -1;  // units given to the application so far (-1: not checked)
};

// seqSend and seqRcv are passed to SetSequence before the first step, to test wrap-around without
// sending 32767 frames.
struct Scenario {
  const char* what;
  Config cfg;
  std::vector<Step> steps;
  std::uint16_t seqSend = 0, seqRcv = 0;
};

// The defaults of the scenarios are k 12, w 8, t1 15s, t2 10s and t3 20s; the EXPECT keeps any
// scenario config valid.
Config Cfg(std::uint16_t k = 12, std::uint16_t w = 8, Duration t1 = 15s, Duration t2 = 10s, Duration t3 = 20s) {
  Config c{};
  c.SendUnAckLimitK = k;
  c.RecvUnAckLimitW = w;
  c.SendUnAckTimeout1 = t1;
  c.RecvUnAckTimeout2 = t2;
  c.IdleTimeout3 = t3;
  EXPECT_EQ(c.Valid(), "");
  return c;
}

// Records each written frame as hex and counts the units handed to the application, which the
// steps then compare.
struct Harness : Link::Io {
  std::vector<std::string> out;
  int delivered = 0;
  void WriteFrame(std::span<const std::uint8_t> f) override { out.push_back(Hex(f)); }
  void DeliverASDU(std::span<const std::uint8_t>) override { ++delivered; }
};

// Drives one Link with a fake clock starting at a zero time point, so every timeout is exact to
// the millisecond.
void RunScenario(const Scenario& sc) {
  SCOPED_TRACE(sc.what);
  std::ostringstream logText;
  logger::Logger log("IEC104Server", &logText, logger::DEBUG);
  Harness h;
  const TimePoint t0{};
  Link link(sc.cfg, log, h, t0);
  link.SetSequence(sc.seqSend, sc.seqRcv);
  std::deque<Bytes> queue;
  for (std::size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& st = sc.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(st.at.count()) + "ms " + st.hex);
    // Cleared before each step, so `out` holds only the frames written during that step.
    h.out.clear();
    const TimePoint now = t0 + st.at;
    bool alive = true;
    switch (st.kind) {
      case Step::Frame:
        alive = link.OnFrame(H(st.hex), now);
        break;
      case Step::Tick:
        alive = link.OnTick(now);
        break;
      case Step::Queue:
        queue.push_back(H(st.hex));
        break;
    }
    // After every step, queued units are sent while the window allows, so a held unit appears in
    // the output of the step that opens the window.
    while (alive && link.CanSend() && !queue.empty()) {
      link.SendIFrame(queue.front(), now);
      queue.pop_front();
    }
    EXPECT_EQ(h.out, st.out);
    EXPECT_EQ(alive, st.alive);
    if (!st.log.empty()) EXPECT_THAT(logText.str(), ::testing::HasSubstr(st.log));
    if (st.delivered >= 0) EXPECT_EQ(h.delivered, st.delivered);
    // The link must not be used after it has asked to end the connection.
    if (!alive) break;
  }
}

// Control byte 0x07 is uStartDtActive 0x04 plus the U-frame bits 0x03; 0x13 and 0x43 are built the
// same way from STOPDT and TESTFR act, 0x83 from TESTFR con.
const std::string STARTDT = "68 04 07 00 00 00";
const std::string STOPDT = "68 04 13 00 00 00";
const std::string TESTFR = "68 04 43 00 00 00";
const std::string TESTFRCON = "68 04 83 00 00 00";

std::vector<Scenario> Scenarios() {
  using ms = std::chrono::milliseconds;
  std::vector<Scenario> v;
  const std::string uA = Hex(unitA);
  // The log check on the last step also shows each received U-frame is logged with its parsed
  // text.
  v.push_back({"STARTDT and TESTFR golden replies", Cfg(),
               {{Step::Frame, 0ms, STARTDT, {"68 04 0B 00 00 00"}},
                {Step::Frame, 10ms, TESTFR, {"68 04 83 00 00 00"}},
                {Step::Frame, 20ms, STARTDT, {"68 04 0B 00 00 00"}, true, "RX uFrame U[function: StartDtActive]"}}});
  {
    // k = 12: the thirteenth waits for an acknowledgement, then leaves in order.
    Scenario s{"k window", Cfg(), {{Step::Frame, 0ms, STARTDT, {U(uStartDtConfirm)}}}};
    // Frames 0 to 11 fill k = 12; the two more units stay queued with no output.
    for (int i = 0; i < 12; ++i) s.steps.push_back({Step::Queue, 1ms, uA, {I(i, 0, unitA)}});
    s.steps.push_back({Step::Queue, 1ms, uA, {}});
    s.steps.push_back({Step::Queue, 1ms, uA, {}});
    // S(1) acknowledges frame 0 only, which frees one slot for frame 12; S(3) then acknowledges
    // frames 1 and 2, but only one unit is left, so only frame 13 goes out.
    s.steps.push_back({Step::Frame, 5ms, S(1), {I(12, 0, unitA)}});
    s.steps.push_back({Step::Frame, 6ms, S(3), {I(13, 0, unitA)}});
    s.steps.push_back({Step::Frame, 7ms, S(3), {}, true});  // equal to the previous: nothing changes
    // Acknowledging 14, the next send number, empties the pending list, so no t1 timeout follows.
    s.steps.push_back({Step::Frame, 8ms, S(14), {}, true});  // equal to seqNoSend: everything
    s.steps.push_back({Step::Tick, 16s, "", {}, true});      // nothing pending for t1
    v.push_back(s);
  }
  {
    // w = 8: the eighth I-frame gets an S-frame at once; fewer at the first
    // tick after 100 ms of silence.
    Scenario s{"w window", Cfg(), {{Step::Frame, 0ms, STARTDT, {U(uStartDtConfirm)}}}};
    // Seven I-frames stay below w = 8 and get no acknowledgement; the eighth brings S(8) at once,
    // and all eight are delivered.
    for (int i = 0; i < 7; ++i) s.steps.push_back({Step::Frame, ms(10 + i), I(i, 0, unitA), {}});
    s.steps.push_back({Step::Frame, 20ms, I(7, 0, unitA), {S(8)}, true, "", 8});
    s.steps.push_back({Step::Frame, 30ms, I(8, 0, unitA), {}});
    s.steps.push_back({Step::Frame, 40ms, I(9, 0, unitA), {}});
    // The last frame came at 40 ms, so 100 ms of silence is reached only by the tick at 140 ms,
    // which acknowledges frames 8 and 9 with S(10); at 240 ms nothing is left to acknowledge.
    s.steps.push_back({Step::Tick, 100ms, "", {}});   // 60 ms of silence
    s.steps.push_back({Step::Tick, 140ms, "", {S(10)}});
    s.steps.push_back({Step::Tick, 240ms, "", {}});
    v.push_back(s);
  }
  {
    // t2: frames every 50 ms never leave 100 ms of silence.
    Scenario s{"t2 acknowledges a steady stream", Cfg(12, 100, 15s, 1s),
               {{Step::Frame, 0ms, STARTDT, {U(uStartDtConfirm)}}}};
    // A frame every 50 ms, each followed by a tick 1 ms later, so the silence never reaches 100 ms
    // and no S-frame is sent.
    for (int i = 0; i < 20; ++i) {
      s.steps.push_back({Step::Frame, ms(50 * i), I(i, 0, unitA), {}});
      s.steps.push_back({Step::Tick, ms(50 * i + 1), "", i == 20 ? std::vector<std::string>{} : std::vector<std::string>{}});
    }
    s.steps.push_back({Step::Frame, 1000ms, I(20, 0, unitA), {}});
    // 1001 ms after the first unacknowledged frame, t2 has run out, and S(21) acknowledges all 21
    // frames.
    s.steps.push_back({Step::Tick, 1001ms, "", {S(21)}});
    v.push_back(s);
  }
  // One frame was sent, so 1 is the next send number; acknowledging 2 claims a frame never sent
  // and ends the link.
  v.push_back({"acknowledge beyond seqNoSend ends", Cfg(),
               {{Step::Frame, 0ms, STARTDT, {U(uStartDtConfirm)}},
                {Step::Queue, 1ms, uA, {I(0, 0, unitA)}},
                {Step::Frame, 2ms, S(2), {}, false,
                 "fatal incoming acknowledge either earlier than previous or later than sendTime"}}});
  // After S(2), an acknowledgement of 1 would move backwards and ends the link, even with frame 2
  // still pending.
  v.push_back({"acknowledge before the previous ends", Cfg(),
               {{Step::Frame, 0ms, STARTDT, {U(uStartDtConfirm)}},
                {Step::Queue, 1ms, uA, {I(0, 0, unitA)}},
                {Step::Queue, 1ms, uA, {I(1, 0, unitA)}},
                {Step::Frame, 2ms, S(2), {}},
                {Step::Queue, 3ms, uA, {I(2, 0, unitA)}},
                {Step::Frame, 4ms, S(1), {}, false, "fatal incoming acknowledge"}}});
  // Send numbering starts at 32767 and wraps to 0; S(0) counts one frame, so frame 0, sent at 2
  // ms, stays pending and t1 ends the link at exactly 15002 ms.
  v.push_back({"wrap 32767 -> 0", Cfg(),
               {{Step::Frame, 0ms, STARTDT, {U(uStartDtConfirm)}},
                {Step::Queue, 1ms, uA, {I(32767, 0, unitA)}},
                {Step::Queue, 2ms, uA, {I(0, 0, unitA)}},
                {Step::Frame, 3ms, S(0), {}},  // removes 32767 only
                {Step::Tick, 15001ms, "", {}, true},
                {Step::Tick, 15002ms, "", {}, false, "fatal transmission timeout t₁"}},
               32767});
  // The first frame is written out with send number 32767 (FE FF); S(1) acknowledges it and frame
  // 0, so no t1 end comes, only a TESTFR act once t3 = 20s passes with no received frame since 3
  // ms.
  v.push_back({"wrap acknowledged whole", Cfg(),
               {{Step::Frame, 0ms, STARTDT, {U(uStartDtConfirm)}},
                {Step::Queue, 1ms, uA, {"68 0E FE FF 00 00 " + uA}},
                {Step::Queue, 2ms, uA, {I(0, 0, unitA)}},
                {Step::Frame, 3ms, S(1), {}},
                {Step::Tick, 20003ms, "", {U(uTestFrActive)}, true}},
               32767});
  // With w = 1 every I-frame is acknowledged at once: after 32767 the next expected number is 0,
  // then 1.
  v.push_back({"received wrap", Cfg(12, 1),
               {{Step::Frame, 0ms, STARTDT, {U(uStartDtConfirm)}},
                {Step::Frame, 1ms, I(32767, 0, unitA), {S(0)}},
                {Step::Frame, 2ms, I(0, 0, unitA), {S(1)}}},
               0, 32767});
  // An I-frame whose send number is not the expected 0 ends the link with the same message as a
  // bad acknowledgement.
  v.push_back({"wrong N(S) ends", Cfg(),
               {{Step::Frame, 0ms, STARTDT, {U(uStartDtConfirm)}},
                {Step::Frame, 1ms, I(1, 0, unitA), {}, false,
                 "fatal incoming acknowledge either earlier than previous or later than sendTime"}}});
  // Units queued during STOPDT stay queued and leave right after the STARTDT confirmation, with
  // unchanged numbering.
  v.push_back({"STOPDT keeps queued units until the next STARTDT", Cfg(),
               {{Step::Frame, 0ms, STARTDT, {U(uStartDtConfirm)}},
                {Step::Frame, 1ms, STOPDT, {U(uStopDtConfirm)}},
                {Step::Queue, 2ms, uA, {}},
                {Step::Queue, 3ms, uA, {}},
                {Step::Frame, 4ms, STARTDT, {U(uStartDtConfirm), I(0, 0, unitA), I(1, 0, unitA)}}}});
  // The early I-frame is logged as a warning, not delivered and not counted, so after STARTDT the
  // link still expects number 0; its acknowledgement comes by the 100 ms silence rule at the tick
  // at 700 ms.
  v.push_back({"I-frame before STARTDT dropped without ack", Cfg(),
               {{Step::Frame, 0ms, I(0, 0, unitA), {}, true, "WARNING", 0},
                {Step::Tick, 300ms, "", {}},
                {Step::Frame, 400ms, STARTDT, {U(uStartDtConfirm)}},
                {Step::Frame, 500ms, I(0, 0, unitA), {}, true, "", 1},  // still expects 0
                {Step::Tick, 700ms, "", {S(1)}}}});
  // With no frame received since the start, t3 = 20s brings a TESTFR act at 20s, and the missing
  // confirmation ends the link at 20s + t1 = 35s.
  v.push_back({"t3 TESTFR then t1 end", Cfg(),
               {{Step::Tick, 19900ms, "", {}},
                {Step::Tick, 20s, "", {U(uTestFrActive)}},
                {Step::Tick, 34900ms, "", {}},
                {Step::Tick, 35s, "", {}, false, "test frame alive confirm timeout t₁"}}});
  // The confirmation at 21s ends the wait, so 36s passes without end, and the next TESTFR act
  // comes at 21s + t3 = 41s.
  v.push_back({"TESTFR con stops the wait", Cfg(),
               {{Step::Tick, 20s, "", {U(uTestFrActive)}},
                {Step::Frame, 21s, TESTFRCON, {}},
                {Step::Tick, 36s, "", {}},
                {Step::Tick, 41s, "", {U(uTestFrActive)}}}});
  // t3 = 1s would be due again at 2s, but only one TESTFR act is outstanding at a time; the end
  // comes at 1s + t1 = 3s.
  v.push_back({"t3 shorter than t1 still ends after t1", Cfg(12, 8, 2s, 1s, 1s),
               {{Step::Tick, 1s, "", {U(uTestFrActive)}},
                {Step::Tick, 2s, "", {}},  // no second TESTFR while one is unconfirmed
                {Step::Tick, 2900ms, "", {}},
                {Step::Tick, 3s, "", {}, false, "test frame alive confirm timeout t₁"}}});
  // The peer's TESTFR is answered but acknowledges nothing, so the frame sent at 1s still times
  // out at 1s + t1 = 16s.
  v.push_back({"unacknowledged I-frame ends after t1", Cfg(),
               {{Step::Frame, 0ms, STARTDT, {U(uStartDtConfirm)}},
                {Step::Queue, 1s, uA, {I(0, 0, unitA)}},
                {Step::Frame, 10s, TESTFR, {U(uTestFrConfirm)}},
                {Step::Tick, 15900ms, "", {}},
                {Step::Tick, 16s, "", {}, false, "fatal transmission timeout t₁"}}});
  // Received confirmations and a control byte with two function bits are logged with the function
  // in hex and ignored, and the link then still accepts STARTDT.
  v.push_back({"STARTDT con, STOPDT con and unknown U logged and ignored", Cfg(),
               {{Step::Frame, 0ms, "68 04 0B 00 00 00", {}, true, "illegal U-Frame functions[0x08] ignored"},
                {Step::Frame, 1ms, "68 04 23 00 00 00", {}, true, "illegal U-Frame functions[0x20] ignored"},
                {Step::Frame, 2ms, "68 04 0F 00 00 00", {}, true, "illegal U-Frame functions[0x0c] ignored"},
                {Step::Frame, 3ms, STARTDT, {U(uStartDtConfirm)}}}});
  // An S-frame is processed before STARTDT: S(0) is accepted as equal to the send number, S(5)
  // exceeds it and ends the link.
  v.push_back({"S-frames are taken before STARTDT", Cfg(),
               {{Step::Frame, 0ms, S(0), {}, true}, {Step::Frame, 1ms, S(5), {}, false}}});
  return v;
}

TEST(Link, ScriptedExchanges) {
  for (const Scenario& sc : Scenarios()) RunScenario(sc);
}

// ---- dispatch ----

struct StubHandler : ServerHandlerInterface {
  // Each handler call is recorded as one line of text; `refuse` and `throwIt` choose an error
  // return or an exception.
  std::vector<std::string> calls;
  bool refuse = false;
  bool throwIt = false;
  std::error_code ASDUHandler(asdu::Connect&, asdu::ASDU& a) override {
    // Records the type number in decimal, so a single command shows as "asdu 45".
    calls.push_back("asdu " + std::to_string(a.Type));
    // A plain exception from the handler is expected in the log as "server handler boom", with no
    // unit sent back.
    if (throwIt) throw std::runtime_error("boom");
    // ErrTypeIdentifier from the application leads to a negative mirror with cause 44 (cause byte
    // 0x6C).
    return refuse ? asdu::ErrTypeIdentifier : std::error_code{};
  }
  std::error_code ClockSyncHandler(asdu::Connect&, asdu::ASDU&, asdu::SysTime t) override {
    // Only the minute of the synchronised time is recorded, enough to show the time reached the
    // handler.
    calls.push_back("clock " + std::to_string(asdu::ToCivil(t, nullptr).Minute));
    return {};
  }
  std::error_code CounterInterrogationHandler(asdu::Connect&, asdu::ASDU&, asdu::QualifierCountCall q) override {
    calls.push_back("counter " + std::to_string(q.Request) + "/" + std::to_string(q.Freeze));
    return {};
  }
  std::error_code DelayAcquisitionHandler(asdu::Connect&, asdu::ASDU&, std::uint16_t ms) override {
    calls.push_back("delay " + std::to_string(ms));
    return {};
  }
  std::error_code InterrogationHandler(asdu::Connect&, asdu::ASDU& a, asdu::QualifierOfInterrogation q) override {
    calls.push_back("interrogation " + std::to_string(q) + " cause " + std::to_string(a.Coa.Cause));
    return {};
  }
  std::error_code ReadHandler(asdu::Connect&, asdu::ASDU&, asdu::InfoObjAddr ioa) override {
    calls.push_back("read " + std::to_string(ioa));
    return {};
  }
  std::error_code ResetProcessHandler(asdu::Connect&, asdu::ASDU&, asdu::QualifierOfResetProcessCmd q) override {
    calls.push_back("reset " + std::to_string(q));
    // A decoding fault thrown inside a handler is logged as "server handler EOF" and, like the
    // plain exception, sends nothing back.
    if (throwIt) throw asdu::DecodeFault(asdu::ErrEOF);
    return {};
  }
};

// The unit with its cause byte replaced.
std::string Mirror(const std::string& unit, int cause) {
  // Bits 0xC0 of the cause byte are kept and the low six bits replaced, so Mirror(ts, 7) turns 06
  // into 07.
  Bytes b = H(unit);
  b[2] = static_cast<std::uint8_t>((b[2] & 0xC0) | cause);
  return Hex(b);
}

TEST(Dispatch, Table) {
  const std::string cp56 = "00 00 1E 0A 0A 03 18";  // 2024-03-10 10:30:00
  struct Case {
    const char* what;
    std::string unit;
    std::string call;                // handler call, empty for none
    std::vector<std::string> sent;   // units sent back
    std::string log;                 // text the log must contain
    bool refuse = false, throwIt = false;
  };
  // In the expected replies, 0x6C, 0x6D, 0x6E and 0x6F are 0x40 plus 44, 45, 46 and 47; the table
  // uses them for a refused or unknown type, a wrong cause, common address 0 and a nonzero object
  // address.
  const std::string ic = "64 01 06 00 01 00 00 00 00 14";
  const std::string ts = "68 01 06 00 01 00 00 00 00 AA 55";
  // "counter 5/64" splits the qualifier 0x45 into the low six bits 5 and the top bits 0x40; E8 03
  // is 1000 with the low byte first.
  const std::vector<Case> cases = {
      {"interrogation", ic, "interrogation 20 cause 6", {}},
      {"interrogation deactivation", Mirror(ic, 8), "interrogation 20 cause 8", {}},
      {"interrogation wrong cause", Mirror(ic, 7), "", {"64 01 6D 00 01 00 00 00 00 14"}},
      {"interrogation common address 0", "64 01 06 00 00 00 00 00 00 14", "", {"64 01 6E 00 00 00 00 00 00 14"}},
      {"interrogation address 5", "64 01 06 00 01 00 05 00 00 14", "", {"64 01 6F 00 01 00 05 00 00 14"}},
      {"counter interrogation", "65 01 06 00 01 00 00 00 00 45", "counter 5/64", {}},
      {"counter interrogation cause 8", "65 01 08 00 01 00 00 00 00 45", "", {"65 01 6D 00 01 00 00 00 00 45"}},
      {"counter interrogation address", "65 01 06 00 01 00 01 00 00 45", "", {"65 01 6F 00 01 00 01 00 00 45"}},
      {"read", "66 01 05 00 01 00 10 00 00", "read 16", {}},
      {"read cause 6", "66 01 06 00 01 00 10 00 00", "", {"66 01 6D 00 01 00 10 00 00"}},
      {"read common address 0", "66 01 05 00 00 00 10 00 00", "", {"66 01 6E 00 00 00 10 00 00"}},
      {"clock sync", "67 01 06 00 01 00 00 00 00 " + cp56, "clock 30", {}},
      {"clock sync address", "67 01 06 00 01 00 02 00 00 " + cp56, "", {"67 01 6F 00 01 00 02 00 00 " + cp56}},
      {"clock sync cause 3", "67 01 03 00 01 00 00 00 00 " + cp56, "", {"67 01 6D 00 01 00 00 00 00 " + cp56}},
      {"test command confirmed by the stack", ts, "", {Mirror(ts, 7)}},
      {"test command wrong pattern confirmed", "68 01 06 00 01 00 00 00 00 12 34", "",
       {"68 01 07 00 01 00 00 00 00 12 34"}},
      {"test command address", "68 01 06 00 01 00 01 00 00 AA 55", "", {"68 01 6F 00 01 00 01 00 00 AA 55"}},
      {"test command common address 0", "68 01 06 00 00 00 00 00 00 AA 55", "", {"68 01 6E 00 00 00 00 00 00 AA 55"}},
      {"reset process", "69 01 06 00 01 00 00 00 00 01", "reset 1", {}},
      {"reset process address", "69 01 06 00 01 00 03 00 00 01", "", {"69 01 6F 00 01 00 03 00 00 01"}},
      {"delay acquisition", "6A 01 06 00 01 00 00 00 00 E8 03", "delay 1000", {}},
      {"delay acquisition spontaneous", "6A 01 03 00 01 00 00 00 00 E8 03", "delay 1000", {}},
      {"delay acquisition cause 5", "6A 01 05 00 01 00 00 00 00 E8 03", "", {"6A 01 6D 00 01 00 00 00 00 E8 03"}},
      {"single command to the application", "2D 01 06 00 01 00 01 00 00 01", "asdu 45", {}},
      {"single command refused -> 44", "2D 01 06 00 01 00 01 00 00 01", "asdu 45",
       {"2D 01 6C 00 01 00 01 00 00 01"}, "", true},
      {"double command refused -> 44", "2E 01 06 00 01 00 01 00 00 01", "asdu 46",
       {"2E 01 6C 00 01 00 01 00 00 01"}, "", true},
      // types the codec does not know: mirrored negative with cause 44, not executed
      {"type 58 -> 44", "3A 01 06 00 01 00 01 00 00 01 " + cp56, "", {"3A 01 6C 00 01 00 01 00 00 01 " + cp56},
       "asdu UnmarshalBinary failed,asdu: type identification unknown"},
      {"type 107 -> 44", "6B 01 06 00 01 00 00 00 00 AA 55 " + cp56, "", {"6B 01 6C 00 01 00 00 00 00 AA 55 " + cp56},
       "asdu UnmarshalBinary failed"},
      {"type 200 -> 44, test bit and common address 0 repeated", "C8 01 86 00 00 00 00 00 00", "",
       {"C8 01 EC 00 00 00 00 00 00"}, "asdu UnmarshalBinary failed"},
      {"identifier cut short", "3A 01 06 00 01", "", {}, "asdu UnmarshalBinary failed,EOF"},
      {"empty unit", "", "", {}, "asdu UnmarshalBinary failed,EOF"},
      {"number 0", "64 00 06 00 01 00 00 00 00 14", "", {}, "asdu UnmarshalBinary failed"},
      {"area short", "64 01 06 00 01 00 00 00 00", "", {}, "asdu UnmarshalBinary failed,EOF"},
      {"surplus bytes", "64 01 06 00 01 00 00 00 00 14 FF FF", "interrogation 20 cause 6", {}},
      {"handler throws", "2D 01 06 00 01 00 01 00 00 01", "asdu 45", {}, "server handler boom", false, true},
      {"decoding fault in a handler", "69 01 06 00 01 00 00 00 00 01", "reset 1", {}, "server handler EOF", false, true},
  };
  // Each case gets its own connection and handler, so sent units and calls never carry over
  // between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asdu::testing::CaptureConn conn;
    StubHandler h;
    h.refuse = c.refuse;
    h.throwIt = c.throwIt;
    ::testing::internal::CaptureStdout();
    // HandleASDU logs to standard output here, which is captured to check the expected log text.
    HandleASDU(conn, h, asdu::ParamsWide, H(c.unit));
    const std::string log = ::testing::internal::GetCapturedStdout();
    // At most one handler call is expected per unit; units rejected by the cause or address checks
    // reach no handler.
    EXPECT_EQ(h.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    std::vector<std::string> sent;
    for (auto& s : conn.sent) sent.push_back(Hex(s));
    EXPECT_EQ(sent, c.sent);
    if (!c.log.empty()) EXPECT_THAT(log, ::testing::HasSubstr(c.log));
  }
}

}  // namespace
}  // namespace right::outputs::iec104service::cs104
