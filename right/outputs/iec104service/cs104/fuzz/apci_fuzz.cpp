// A received byte stream cut into reads at fuzz-chosen points, with ticks at
// fuzz-chosen times between them, through the framing reader, the link state
// machine (opened with STARTDT act) and the dispatch with a small
// application whose replies go out through the link again.
//
// Input: byte 0 picks k and w; then records [op][n][n bytes]: op % 4 == 0
// feeds the bytes as one read, 1 advances the clock by n x 50 ms and ticks,
// 2 queues the bytes as a data unit to send, 3 feeds the bytes one read per
// byte.
//
// Oracles: every frame out starts 0x68 with a length byte of 4-253 that
// matches its size and an I-frame's unit is at most 249 bytes; the framing
// reader yields the same frames as for the whole stream in one read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <span>
#include <sstream>
#include <vector>

#include "right/outputs/iec104service/cs104/link.h"
#include "right/outputs/iec104service/cs104/server.h"

namespace cs104 = right::outputs::iec104service::cs104;
namespace asdu = right::outputs::iec104service::asdu;
using Bytes = std::vector<std::uint8_t>;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "oracle failed: %s\n", what);
    std::abort();
  }
}

struct Conn : asdu::Connect {
  std::deque<Bytes> queued;
  const asdu::Params& Params() const override { return asdu::ParamsWide; }
  std::error_code Send(asdu::ASDU& a) override {
    auto [b, err] = a.MarshalBinary();
    if (err) return err;
    if (queued.size() >= 64) return cs104::ErrBufferFulled;
    queued.emplace_back(b.begin(), b.end());
    return {};
  }
  const asdu::NetConn* UnderlyingConn() const override { return nullptr; }
};

// Answers everything it gets, reads the objects of the types it knows.
struct App : cs104::ServerHandlerInterface {
  std::error_code ASDUHandler(asdu::Connect& c, asdu::ASDU& a) override {
    if (a.Type == asdu::C_SC_NA_1) a.GetSingleCmd();
    if (a.Type == asdu::C_SE_NC_1) a.GetSetpointFloatCmd();
    if (a.Type % 2) return asdu::ErrTypeIdentifier;
    return a.SendReplyMirror(c, asdu::ActivationCon);
  }
  std::error_code ClockSyncHandler(asdu::Connect& c, asdu::ASDU& a, asdu::SysTime) override {
    return a.SendReplyMirror(c, asdu::ActivationCon);
  }
  std::error_code CounterInterrogationHandler(asdu::Connect& c, asdu::ASDU& a, asdu::QualifierCountCall) override {
    return a.SendReplyMirror(c, asdu::ActivationCon);
  }
  std::error_code DelayAcquisitionHandler(asdu::Connect&, asdu::ASDU&, std::uint16_t) override { return {}; }
  std::error_code InterrogationHandler(asdu::Connect& c, asdu::ASDU& a, asdu::QualifierOfInterrogation) override {
    a.SendReplyMirror(c, asdu::ActivationCon);
    return a.SendReplyMirror(c, asdu::ActivationTerm);
  }
  std::error_code ReadHandler(asdu::Connect& c, asdu::ASDU& a, asdu::InfoObjAddr) override {
    return a.SendReplyMirror(c, asdu::Request);
  }
  std::error_code ResetProcessHandler(asdu::Connect&, asdu::ASDU&, asdu::QualifierOfResetProcessCmd) override {
    return asdu::ErrParam;
  }
};

struct Io : cs104::Link::Io {
  std::vector<Bytes> units;
  std::size_t frames = 0;
  void WriteFrame(std::span<const std::uint8_t> f) override {
    ++frames;
    Check(f.size() >= 6 && f[0] == 0x68, "start byte");
    Check(f[1] >= 4 && f[1] <= 253 && f.size() == f[1] + 2u, "length byte");
    if ((f[2] & 1) == 0) Check(f.size() - 6 <= 249, "unit size");
  }
  void DeliverASDU(std::span<const std::uint8_t> u) override { units.emplace_back(u.begin(), u.end()); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The package logs to standard output: keep the fuzzer's output readable.
  setenv("LOG_LEVEL", "ERROR", 1);
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const logger::Logger quiet("IEC104Server", new std::ostringstream, logger::CRITICAL);
  cs104::Config cfg{};
  cfg.SendUnAckLimitK = 1 + (data[0] & 0x0F);
  cfg.RecvUnAckLimitW = 1 + (data[0] >> 4);
  cfg.IdleTimeout3 = std::chrono::seconds(2);
  cfg.SendUnAckTimeout1 = std::chrono::seconds(3);
  cfg.RecvUnAckTimeout2 = std::chrono::seconds(1);
  if (!cfg.Valid().empty()) return 0;

  Io io;
  App app;
  Conn conn;
  cs104::TimePoint now{};
  cs104::Link link(cfg, quiet, io, now);
  bool alive = link.OnFrame(cs104::newUFrame(cs104::uStartDtActive), now);

  cs104::Framer framer;
  Bytes stream;                    // every byte fed, for the split oracle
  std::vector<Bytes> framesSplit;  // frames as read in pieces

  auto pump = [&] {
    while (alive && !io.units.empty()) {
      Bytes u = std::move(io.units.front());
      io.units.erase(io.units.begin());
      cs104::HandleASDU(conn, app, asdu::ParamsWide, u);
    }
    while (alive && link.CanSend() && !conn.queued.empty()) {
      link.SendIFrame(conn.queued.front(), now);
      conn.queued.pop_front();
    }
  };
  auto feed = [&](std::span<const std::uint8_t> piece) {
    stream.insert(stream.end(), piece.begin(), piece.end());
    while (!piece.empty()) {
      const std::size_t n = framer.Feed(piece, [&](std::span<const std::uint8_t> f) {
        framesSplit.emplace_back(f.begin(), f.end());
        if (alive) alive = link.OnFrame(f, now);
        pump();
        return true;
      });
      piece = piece.subspan(n);
    }
  };

  std::size_t i = 1;
  while (i + 2 <= size) {
    const std::uint8_t op = data[i] % 4;
    const std::size_t n = std::min<std::size_t>(data[i + 1], size - i - 2);
    std::span<const std::uint8_t> body(data + i + 2, n);
    i += 2 + n;
    switch (op) {
      case 0:
        feed(body);
        break;
      case 1:
        now += std::chrono::milliseconds(50) * (n + 1);
        if (alive) alive = link.OnTick(now);
        pump();
        break;
      case 2:
        if (body.size() <= 249) conn.queued.emplace_back(body.begin(), body.end());
        pump();
        break;
      case 3:
        for (std::size_t j = 0; j < body.size(); ++j) feed(body.subspan(j, 1));
        break;
    }
  }

  cs104::Framer whole;
  std::vector<Bytes> framesWhole;
  whole.Feed(stream, [&](std::span<const std::uint8_t> f) {
    framesWhole.emplace_back(f.begin(), f.end());
    return true;
  });
  Check(framesWhole == framesSplit, "same frames however split");
  Check(whole.MidFrame() == framer.MidFrame(), "same end state however split");
  return 0;
}
