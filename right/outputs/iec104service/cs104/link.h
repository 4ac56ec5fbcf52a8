// The IEC 60870-5-104 transport without sockets: link parameters, APCI
// frames, the byte-stream framing reader and the link state machine of one
// controlled-station connection. Everything here is driven by calls with the
// current time, so windows, timers and resynchronisation run the same in
// tests, fuzz targets and the server.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "logger/logger.h"

namespace right::outputs::iec104service::cs104 {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Link parameters; 0 means the default.
struct Config {
  Duration ConnectTimeout0{};     // t0: kept, unused by the server
  std::uint16_t SendUnAckLimitK = 0;  // k
  Duration SendUnAckTimeout1{};   // t1
  std::uint16_t RecvUnAckLimitW = 0;  // w
  Duration RecvUnAckTimeout2{};   // t2
  Duration IdleTimeout3{};        // t3

  // Replaces zeros by the defaults; the message of the first field out of
  // range, empty when all are valid.
  std::string Valid();
  bool operator==(const Config&) const = default;
};
// "invalid pointer" for null, else c->Valid().
std::string Valid(Config* c);
Config DefaultConfig();

// Error values of the package (category "cs104").
extern const std::error_code ErrUseClosedConnection;  // "use of closed connection"
extern const std::error_code ErrBufferFulled;         // "buffer is full"

inline constexpr int APCICtlFiledSize = 4;
inline constexpr int APDUSizeMax = 255;
inline constexpr int APDUFieldSizeMax = 253;  // largest length byte
inline constexpr int ASDUSizeMax = 249;
inline constexpr std::uint8_t startFrame = 0x68;

// U functions.
inline constexpr std::uint8_t uStartDtActive = 0x04;
inline constexpr std::uint8_t uStartDtConfirm = 0x08;
inline constexpr std::uint8_t uStopDtActive = 0x10;
inline constexpr std::uint8_t uStopDtConfirm = 0x20;
inline constexpr std::uint8_t uTestFrActive = 0x40;
inline constexpr std::uint8_t uTestFrConfirm = 0x80;

struct iAPCI {
  std::uint16_t sendSN = 0, rcvSN = 0;
  std::string String() const;  // "I[sendNO: %d, recvNO: %d]"
};
struct sAPCI {
  std::uint16_t rcvSN = 0;
  std::string String() const;  // "S[recvNO: %d]"
};
struct uAPCI {
  std::uint8_t function = 0;
  std::string String() const;  // "U[function: %s]"
};
using APCI = std::variant<iAPCI, sAPCI, uAPCI>;

// The control field of a frame of at least 6 bytes.
APCI parse(std::span<const std::uint8_t> apdu);
// "StartDtActive" ... "TestFrConfirm", else "Unknown".
std::string UFunctionName(std::uint8_t function);

std::array<std::uint8_t, 6> newSFrame(std::uint16_t rcvSN);
std::array<std::uint8_t, 6> newUFrame(std::uint8_t function);
// Empty for a unit longer than 249 bytes.
std::vector<std::uint8_t> newIFrame(std::uint16_t sendSN, std::uint16_t rcvSN, std::span<const std::uint8_t> asdu);

// Frames from a to b, modulo 32768.
inline std::uint16_t seqNoCount(std::uint16_t a, std::uint16_t b) {
  return b >= a ? static_cast<std::uint16_t>(b - a) : static_cast<std::uint16_t>(b + 32768 - a);
}

// Cuts a byte stream into APDUs. Bytes before a start byte 0x68 are dropped;
// a start byte whose length byte is outside 4-253 is dropped with that length
// byte (which cannot be 0x68) and the search goes on behind them. The frames
// out do not depend on how the stream is split.
class Framer {
 public:
  // Takes bytes from `in` until it is used up or `on_frame` (called with each
  // complete APDU) returns false; returns the number of bytes taken.
  template <class F>
  std::size_t Feed(std::span<const std::uint8_t> in, F&& on_frame) {
    std::size_t used = 0;
    while (used < in.size()) {
      if (count_ == 0) {
        // Looking for the start of a frame: skip what comes before it.
        const std::uint8_t* p = in.data() + used;
        const auto* start = static_cast<const std::uint8_t*>(std::memchr(p, startFrame, in.size() - used));
        if (!start) return in.size();
        used += static_cast<std::size_t>(start - p);
      }
      const std::size_t take = std::min(expected_ - count_, in.size() - used);
      std::copy_n(in.data() + used, take, buf_.data() + count_);
      count_ += take;
      used += take;
      if (count_ < expected_) break;
      if (expected_ == 2) {
        if (buf_[1] < APCICtlFiledSize || buf_[1] > APDUFieldSizeMax) {
          count_ = 0;
          continue;
        }
        expected_ = buf_[1] + 2u;
        continue;
      }
      const std::size_t n = count_;
      count_ = 0;
      expected_ = 2;
      if (!on_frame(std::span<const std::uint8_t>(buf_.data(), n))) break;
    }
    return used;
  }
  // True when the stream ending now cuts a frame (a start byte at least:
  // stray bytes are no frame).
  bool MidFrame() const { return count_ > 0; }

 private:
  std::array<std::uint8_t, APDUSizeMax> buf_{};
  std::size_t count_ = 0;
  std::size_t expected_ = 2;
};

// The link state machine of one connection (STARTDT/STOPDT/TESTFR, the k and
// w windows, t1/t2/t3). Calls run one at a time; each of OnFrame and OnTick
// returns false when the connection must end (the reason is logged).
class Link {
 public:
  struct Io {
    virtual ~Io() = default;
    // A complete APDU to write.
    virtual void WriteFrame(std::span<const std::uint8_t> frame) = 0;
    // The data unit of a received I-frame, for the application.
    virtual void DeliverASDU(std::span<const std::uint8_t> unit) = 0;
  };

  // `cfg` validated (no zeros).
  Link(const Config& cfg, const logger::Logger& log, Io& io, TimePoint now);

  bool OnFrame(std::span<const std::uint8_t> apdu, TimePoint now);
  bool OnTick(TimePoint now);
  // Data transfer started and fewer than k I-frames unacknowledged.
  bool CanSend() const;
  // Sends one data unit as an I-frame (the caller checked CanSend); a unit
  // over 249 bytes is dropped.
  void SendIFrame(std::span<const std::uint8_t> unit, TimePoint now);

  bool IsActive() const { return isActive_; }
  std::uint16_t SeqNoSend() const { return seqNoSend_; }
  std::uint16_t AckNoSend() const { return ackNoSend_; }
  std::uint16_t SeqNoRcv() const { return seqNoRcv_; }
  std::uint16_t AckNoRcv() const { return ackNoRcv_; }
  // For tests: start the sequence numbers somewhere else.
  void SetSequence(std::uint16_t seqNoSend, std::uint16_t seqNoRcv);

 private:
  struct seqPending {
    std::uint16_t seq;
    TimePoint sendTime;
  };
  bool updateAckNoOut(std::uint16_t ackNo);
  void sendSFrame(std::uint16_t rcvSN);
  void sendUFrame(std::uint8_t function);

  Config cfg_;
  const logger::Logger& log_;
  Io& io_;
  std::uint16_t seqNoSend_ = 0, ackNoSend_ = 0, seqNoRcv_ = 0, ackNoRcv_ = 0;
  std::deque<seqPending> pending_;
  bool isActive_ = false;
  std::optional<TimePoint> testFrAliveSendSince_;  // empty: no TESTFR act unconfirmed
  std::optional<TimePoint> unAckRcvSince_;
  TimePoint idleTimeout3Sine_;
};

}  // namespace right::outputs::iec104service::cs104
