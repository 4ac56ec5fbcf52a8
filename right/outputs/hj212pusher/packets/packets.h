// The HJ 212-2017 frame codec: the per-device packet director that turns a
// batch of latest records into one frame, the frame scanner that finds and
// decodes frames in a byte stream, and the CRC.
//
// Frame: header, 4-digit data length n, n bytes of data segment, the CRC of
// the data segment as 4 upper-case hexadecimal digits, tail. Received frames
// have the header "##" and a two-byte tail, so one is exactly n + 12 bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "logger/logger.h"
#include "model/model.h"
#include "right/outputs/hj212pusher/infos/infos.h"

namespace right::outputs::hj212pusher::packets {

using CNType = uint16_t;
using Error = std::optional<std::string>;
using TimePoint = std::chrono::system_clock::time_point;

// The module logger "HJ212Service-Packets".
const logger::Logger& Log();

extern const char* const ErrNoCPData;  // "No record need to render hj212 cp section"
extern const char* const ErrLength;    // "HJ212 data unit length is not validate"

// The largest data segment a sent frame may carry.
constexpr size_t kMaxDataLength = 9900;

// CRC-16 of HJ 212-2017 (poly 0xA001 reflected, start 0xFFFF, the byte
// folded into the low half). "abc" gives 0xD701.
uint16_t Crc16Checkout(std::span<const uint8_t> data);
uint16_t Crc16Checkout(std::string_view bytes);
// The same over the characters of a UTF-8 text, each code point (its low 16
// bits) one step; an invalid byte counts as U+FFFD.
uint16_t Crc16CheckoutText(std::string_view utf8);

// The decoded head of one received frame.
class HjPdu {
 public:
  // The received QN as 17 digits; "00010101000000000" when it was absent or
  // not a point in time written as yyyyMMddHHmmssSSS.
  std::string GetID() const;
  const std::optional<std::string>& GetQN() const { return QN; }
  const std::string& GetST() const { return ST; }
  CNType GetCN() const { return CN; }
  const std::string& GetPW() const { return PW; }
  const std::string& GetMN() const { return MN; }
  uint8_t GetFlag() const { return Flag; }
  uint32_t GetPNUM() const { return PNUM; }
  uint32_t GetPNO() const { return PNO; }

  // Decodes a whole frame into this record (fields absent stay as they are).
  Error UnMarshal(std::string_view frame);

  std::optional<std::string> QN;  // 17 digits of a valid point in time
  std::string ST;
  CNType CN = 0;
  std::string PW;
  std::string MN;
  uint8_t Flag = 0;
  uint32_t PNUM = 0;
  uint32_t PNO = 0;
};

// Decodes one frame: checks "##", the length and the CRC (upper or lower
// case), then reads the head fields (split at ";" and the first "=") before
// the "CP=&&...&&" section. Never reads outside `frame`.
Error UnMarshal(std::string_view frame, HjPdu& out);

// The frame text with the value after every "PW=" masked, for log lines.
std::string MaskPassword(std::string_view frame);

// Finds frames in a byte stream: "##" at any offset, the length field, n + 6
// more bytes. Bytes are fed as they arrive; Next gives what they complete.
// It keeps at most one frame's bytes (10011) between calls.
class FrameScanner {
 public:
  // A decoded frame, or a failure that ends the read (a length field that is
  // not a number).
  using Result = std::variant<HjPdu, std::string>;

  void Feed(std::string_view bytes);
  // The next frame or failure the fed bytes complete. Logs "Rx:%s" for every
  // whole frame and "unpack occur error:%s" for one that does not decode
  // (dropped, the search goes on); a negative length drops the head read.
  std::optional<Result> Next();
  // Bytes held for an unfinished frame.
  size_t Buffered() const { return buf_.size(); }

 private:
  std::string buf_;
};

// A blocking byte source for Unpack: reads at least one byte, or fails (the
// end of the stream is a failure too).
class IByteStream {
 public:
  virtual ~IByteStream() = default;
  virtual Error ReadSome(std::string& out) = 0;
};

// A stream with its scanner: Unpack blocks until one frame is decoded or the
// stream fails ("read from connection occur error:%s" logged).
class FrameStream {
 public:
  explicit FrameStream(IByteStream& src) : src_(src) {}
  Error Unpack(HjPdu& out);

 private:
  IByteStream& src_;
  FrameScanner scanner_;
};

// Builds the data segment of one device's frame.
class Hj212PduBuilder {
 public:
  Hj212PduBuilder& AddQN(TimePoint t);
  Hj212PduBuilder& AddST(std::string_view st);
  Hj212PduBuilder& AddCN(CNType cn);
  Hj212PduBuilder& AddPW(std::string_view pw);
  Hj212PduBuilder& AddMN(std::string_view mn);
  Hj212PduBuilder& AddFlag(uint8_t flag);
  Hj212PduBuilder& AddPNUM(uint32_t pnum);
  Hj212PduBuilder& AddPNO(uint32_t pno);
  // The written fields followed by the CP section; the builder starts over.
  std::string Marshal(std::string_view cp);

  std::string Result;
  std::string QN;  // the 17 digits the last AddQN wrote
};

// The CP section "CP=&&DataTime=...;<groups>&&" of a batch; ErrNoCPData when
// no item has a value.
Error MarshalCP(const infos::Hj212CPMap& cp, const model::Records& records, TimePoint t, bool with_status,
                std::string& out);
// Header + "%04d" length + data + "%04X" CRC + tail; ErrLength for an empty
// data segment or one longer than 9900 bytes.
Error MarshalPacket(const infos::Hj212PacketInfo& framing, std::string_view data, std::string& out);

// Time texts in local time: yyyyMMddHHmmssSSS and yyyyMMddHHmmss.
std::string FormatQN(TimePoint t);
std::string FormatDataTime(TimePoint t);

class IHjPacker {
 public:
  virtual ~IHjPacker() = default;
  // One frame of the device; `id` is MN followed by the frame's QN.
  virtual Error PacketRecords(const model::Records& records, std::string& id, std::string& frame) = 0;
};

// The packet director of one device.
class HjPacketDirector : public IHjPacker {
 public:
  HjPacketDirector(infos::Hj212CPMap cp, infos::Hj212PacketInfo packet, infos::Hj212DeviceInfo device)
      : cpMap(std::move(cp)), packet(std::move(packet)), device(std::move(device)) {}

  Error PacketRecords(const model::Records& records, std::string& id, std::string& frame) override;
  // The same at a given time.
  Error PacketRecordsAt(const model::Records& records, TimePoint t, std::string& id, std::string& frame);

  Error BuilderCP(const model::Records& records, TimePoint t, std::string& cp);
  Error BuilderDevice(std::string_view cp, TimePoint t, std::string& id, std::string& data);
  Error BuilderPacket(std::string_view data, std::string& frame);

  Hj212PduBuilder DeviceBuilder;

 private:
  infos::Hj212CPMap cpMap;
  infos::Hj212PacketInfo packet;
  infos::Hj212DeviceInfo device;
};

}  // namespace right::outputs::hj212pusher::packets
