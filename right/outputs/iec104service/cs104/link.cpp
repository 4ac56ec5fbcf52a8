/*
 * Implements the IEC 60870-5-104 APCI layer: building and parsing the 6-byte control headers, and
 * the Link state machine that numbers frames modulo 32768. The caller drives Link through OnFrame
 * for each received frame and OnTick as time passes, always passing the current time, since Link
 * never reads a clock itself. Link writes frames through Io and hands I-frame units up through
 * DeliverASDU. Outgoing state is seqNoSend_, ackNoSend_ and pending_ (sent, unacknowledged
 * I-frames with their send times); incoming state is seqNoRcv_ and ackNoRcv_. A false return from
 * OnFrame or OnTick reports a fatal condition.
 */
#include "right/outputs/iec104service/cs104/link.h"

#include <algorithm>

namespace right::outputs::iec104service::cs104 {

using namespace std::chrono_literals;

namespace {

// Gives the two link errors, codes 1 and 2, a category named "cs104"; any other code reads "cs104
// error".
class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "cs104"; }
  std::string message(int ev) const override {
    switch (ev) {
      case 1:
        return "use of closed connection";
      case 2:
        return "buffer is full";
    }
    return "cs104 error";
  }
};
const Category category;

}  // namespace

const std::error_code ErrUseClosedConnection(1, category);
const std::error_code ErrBufferFulled(2, category);

Config DefaultConfig() {
  Config c;
  c.ConnectTimeout0 = 30s;
  c.SendUnAckLimitK = 12;
  c.SendUnAckTimeout1 = 15s;
  c.RecvUnAckLimitW = 8;
  c.RecvUnAckTimeout2 = 10s;
  c.IdleTimeout3 = 20s;
  return c;
}

// Fills each zero field with its default in place, then returns the first range error's text, or
// an empty string when all fields are valid. For example, a zero t1 becomes 15 s and passes, while
// 300 s fails.
std::string Config::Valid() {
  const Config d = DefaultConfig();
  auto seconds = [](Duration& v, Duration def, Duration max) {
    if (v == Duration::zero()) v = def;
    return v >= 1s && v <= max;
  };
  if (!seconds(ConnectTimeout0, d.ConnectTimeout0, 255s)) return "ConnectTimeout0 \"t₀\" not in [1, 255]s";
  // k and w have no lower check because 0 is replaced before the upper bound is tested.
  if (SendUnAckLimitK == 0) SendUnAckLimitK = d.SendUnAckLimitK;
  if (SendUnAckLimitK > 32767) return "SendUnAckLimitK \"k\" not in [1, 32767]";
  if (!seconds(SendUnAckTimeout1, d.SendUnAckTimeout1, 255s)) return "SendUnAckTimeout1 \"t₁\" not in [1, 255]s";
  if (RecvUnAckLimitW == 0) RecvUnAckLimitW = d.RecvUnAckLimitW;
  if (RecvUnAckLimitW > 32767) return "RecvUnAckLimitW \"w\" not in [1, 32767]";
  if (!seconds(RecvUnAckTimeout2, d.RecvUnAckTimeout2, 255s)) return "RecvUnAckTimeout2 \"t₂\" not in [1, 255]s";
  if (!seconds(IdleTimeout3, d.IdleTimeout3, 48h)) return "IdleTimeout3 \"t₃\" not in [1 second, 48 hours]";
  return "";
}

std::string Valid(Config* c) { return c ? c->Valid() : "invalid pointer"; }

std::string iAPCI::String() const { return logger::Sprintf("I[sendNO: %d, recvNO: %d]", sendSN, rcvSN); }
std::string sAPCI::String() const { return logger::Sprintf("S[recvNO: %d]", rcvSN); }
std::string uAPCI::String() const { return "U[function: " + UFunctionName(function) + "]"; }

std::string UFunctionName(std::uint8_t function) {
  switch (function) {
    case uStartDtActive:
      return "StartDtActive";
    case uStartDtConfirm:
      return "StartDtConfirm";
    case uStopDtActive:
      return "StopDtActive";
    case uStopDtConfirm:
      return "StopDtConfirm";
    case uTestFrActive:
      return "TestFrActive";
    case uTestFrConfirm:
      return "TestFrConfirm";
  }
  return "Unknown";
}

// The control field starts at byte 2, and the caller must pass at least 6 bytes. Bit 0 clear means
// an I-frame, low bits 01 an S-frame, anything else a U-frame. Sequence numbers are 15 bits: c[0]
// = 0x04, c[1] = 0x00 gives 2.
APCI parse(std::span<const std::uint8_t> apdu) {
  const std::uint8_t* c = apdu.data() + 2;
  if ((c[0] & 0x01) == 0) {
    return iAPCI{static_cast<std::uint16_t>((c[0] >> 1) + (c[1] << 7)),
                 static_cast<std::uint16_t>((c[2] >> 1) + (c[3] << 7))};
  }
  if ((c[0] & 0x03) == 0x01) return sAPCI{static_cast<std::uint16_t>((c[2] >> 1) + (c[3] << 7))};
  // Only bits 2-7 are kept, so a function built by newUFrame with its low two bits clear parses
  // back to the same value.
  return uAPCI{static_cast<std::uint8_t>(c[0] & 0xfc)};
}

std::array<std::uint8_t, 6> newSFrame(std::uint16_t rcvSN) {
  // Shifting left keeps bit 0 clear. rcvSN 200 gives 0x90 0x01, which parse reads back as 72 + 128
  // = 200.
  return {startFrame, 0x04, 0x01, 0x00, static_cast<std::uint8_t>(rcvSN << 1), static_cast<std::uint8_t>(rcvSN >> 7)};
}

std::array<std::uint8_t, 6> newUFrame(std::uint8_t function) {
  return {startFrame, 0x04, static_cast<std::uint8_t>(function | 0x03), 0x00, 0x00, 0x00};
}

std::vector<std::uint8_t> newIFrame(std::uint16_t sendSN, std::uint16_t rcvSN, std::span<const std::uint8_t> asdu) {
  // An oversized unit yields an empty vector, which SendIFrame takes as "do not send".
  if (asdu.size() > ASDUSizeMax) return {};
  std::vector<std::uint8_t> f;
  f.reserve(asdu.size() + 6);
  f.push_back(startFrame);
  // The length byte counts the four control bytes plus the unit.
  f.push_back(static_cast<std::uint8_t>(asdu.size() + 4));
  f.push_back(static_cast<std::uint8_t>(sendSN << 1));
  f.push_back(static_cast<std::uint8_t>(sendSN >> 7));
  f.push_back(static_cast<std::uint8_t>(rcvSN << 1));
  f.push_back(static_cast<std::uint8_t>(rcvSN >> 7));
  f.insert(f.end(), asdu.begin(), asdu.end());
  return f;
}

// The idle timer starts at construction, so t3 is measured from then until the first frame.
Link::Link(const Config& cfg, const logger::Logger& log, Io& io, TimePoint now)
    : cfg_(cfg), log_(log), io_(io), idleTimeout3Sine_(now) {}

void Link::SetSequence(std::uint16_t seqNoSend, std::uint16_t seqNoRcv) {
  // Both directions are marked fully acknowledged and the pending list is emptied, so no earlier
  // t1 can fire.
  seqNoSend_ = ackNoSend_ = seqNoSend & 0x7fff;
  seqNoRcv_ = ackNoRcv_ = seqNoRcv & 0x7fff;
  pending_.clear();
}

// Sending is allowed only after STARTDT act and while the count that seqNoCount gives from
// ackNoSend_ to seqNoSend_ is below k.
bool Link::CanSend() const { return isActive_ && seqNoCount(ackNoSend_, seqNoSend_) < cfg_.SendUnAckLimitK; }

void Link::sendSFrame(std::uint16_t rcvSN) {
  log_.Debugf("TX sFrame %v", sAPCI{rcvSN}.String());
  io_.WriteFrame(newSFrame(rcvSN));
}

void Link::sendUFrame(std::uint8_t function) {
  log_.Debugf("TX uFrame %v", uAPCI{function}.String());
  io_.WriteFrame(newUFrame(function));
}

// Does not check CanSend itself; the caller must. The frame carries seqNoRcv_, so it also
// acknowledges every received frame. That is why ackNoRcv_ catches up before the send number
// advances, wrapping 32767 to 0.
void Link::SendIFrame(std::span<const std::uint8_t> unit, TimePoint now) {
  std::vector<std::uint8_t> frame = newIFrame(seqNoSend_, seqNoRcv_, unit);
  // An oversized unit is dropped without using a sequence number or touching any timer.
  if (frame.empty()) return;
  const iAPCI apci{seqNoSend_, seqNoRcv_};
  ackNoRcv_ = seqNoRcv_;
  seqNoSend_ = (seqNoSend_ + 1) & 0x7fff;
  pending_.push_back({apci.sendSN, now});
  idleTimeout3Sine_ = now;
  log_.Debugf("TX iFrame %v", apci.String());
  io_.WriteFrame(frame);
}

// Accepts an acknowledgment that falls between ackNoSend_ and seqNoSend_. An ackNo whose distance
// to seqNoSend_ exceeds the current outstanding count lies outside that window and is refused.
bool Link::updateAckNoOut(std::uint16_t ackNo) {
  if (ackNo == ackNoSend_) return true;
  if (seqNoCount(ackNo, seqNoSend_) > seqNoCount(ackNoSend_, seqNoSend_)) return false;
  // Adding 32767 modulo 32768 subtracts one without going negative: ackNo 0 gives 32767.
  const std::uint16_t last = (ackNo + 32767) & 0x7fff;  // ackNo - 1
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const seqPending& p) { return p.seq == last; });
  // Removes every pending entry up to and including the last acknowledged one. When no entry
  // matches, for example after SetSequence, pending_ is left unchanged.
  if (it != pending_.end()) pending_.erase(pending_.begin(), it + 1);
  ackNoSend_ = ackNo;
  return true;
}

// Checks run in this order: TESTFR t1, then I-frame t1 (either one fails the link), then the
// receive acknowledgment, then t3.
bool Link::OnTick(TimePoint now) {
  if (testFrAliveSendSince_ && now - *testFrAliveSendSince_ >= cfg_.SendUnAckTimeout1) {
    log_.Error("test frame alive confirm timeout t₁");
    return false;
  }
  // Only the oldest pending frame needs checking, because entries are appended in send order.
  if (ackNoSend_ != seqNoSend_ && !pending_.empty() && now - pending_.front().sendTime >= cfg_.SendUnAckTimeout1) {
    log_.Error("fatal transmission timeout t₁");
    return false;
  }
  // An S-frame goes out once t2 has run since the first unacknowledged receive, or once 100 ms
  // have passed since the last received frame or sent I-frame.
  if (ackNoRcv_ != seqNoRcv_ &&
      ((unAckRcvSince_ && now - *unAckRcvSince_ >= cfg_.RecvUnAckTimeout2) || now - idleTimeout3Sine_ >= 100ms)) {
    sendSFrame(seqNoRcv_);
    ackNoRcv_ = seqNoRcv_;
  }
  // One TESTFR act at a time: while one is unconfirmed its t1 runs from
  // when it was sent, whatever t3 is.
  if (now - idleTimeout3Sine_ >= cfg_.IdleTimeout3 && !testFrAliveSendSince_) {
    sendUFrame(uTestFrActive);
    testFrAliveSendSince_ = now;
    idleTimeout3Sine_ = now;
  }
  return true;
}

// Any received frame resets the idle timer, even one that then fails the link.
bool Link::OnFrame(std::span<const std::uint8_t> apdu, TimePoint now) {
  idleTimeout3Sine_ = now;
  const APCI apci = parse(apdu);
  if (const auto* u = std::get_if<uAPCI>(&apci)) {
    log_.Debugf("RX uFrame %v", u->String());
    switch (u->function) {
      case uStartDtActive:
        sendUFrame(uStartDtConfirm);
        isActive_ = true;
        break;
      case uStopDtActive:
        sendUFrame(uStopDtConfirm);
        isActive_ = false;
        break;
      case uTestFrActive:
        sendUFrame(uTestFrConfirm);
        break;
      case uTestFrConfirm:
        testFrAliveSendSince_.reset();
        break;
      default:
        log_.Errorf("illegal U-Frame functions[0x%02x] ignored", u->function);
    }
    return true;
  }
  if (const auto* s = std::get_if<sAPCI>(&apci)) {
    log_.Debugf("RX sFrame %v", s->String());
    if (!updateAckNoOut(s->rcvSN)) {
      log_.Error("fatal incoming acknowledge either earlier than previous or later than sendTime");
      return false;
    }
    return true;
  }
  const auto& i = std::get<iAPCI>(apci);
  log_.Debugf("RX iFrame %v", i.String());
  // Before STARTDT act, I-frames are dropped without advancing any sequence number, and the link
  // stays up.
  if (!isActive_) {
    log_.Warning("station not active");
    return true;
  }
  // The piggybacked acknowledgment is applied before the send number is compared, so pending_ may
  // already be trimmed when a frame out of sequence fails the link.
  if (!updateAckNoOut(i.rcvSN) || i.sendSN != seqNoRcv_) {
    log_.Error("fatal incoming acknowledge either earlier than previous or later than sendTime");
    return false;
  }
  // The unit is the rest of the frame after the 6-byte APCI.
  io_.DeliverASDU(apdu.subspan(6));
  // t2 starts only when this frame is the first unacknowledged one; later frames do not restart
  // it.
  if (ackNoRcv_ == seqNoRcv_) unAckRcvSince_ = now;
  seqNoRcv_ = (seqNoRcv_ + 1) & 0x7fff;
  // With w = 8, the eighth unacknowledged I-frame triggers an immediate S-frame instead of waiting
  // for t2.
  if (seqNoCount(ackNoRcv_, seqNoRcv_) >= cfg_.RecvUnAckLimitW) {
    sendSFrame(seqNoRcv_);
    ackNoRcv_ = seqNoRcv_;
  }
  return true;
}

}  // namespace right::outputs::iec104service::cs104
