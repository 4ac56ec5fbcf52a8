/*
 * Converts cEMI messages between wire bytes and structs, and KNX addresses between text and 16-bit
 * values. Unpack reads the code byte, NewMessage picks the concrete Message, and that message's
 * Unpack parses the rest. For L_Data the rest is Info, two control bytes, source, destination and
 * then a TPDU read by UnpackTransportUnit. Pack writes the code and hands the remaining buffer to
 * the message's Pack, which writes fields in the same order Unpack reads them. Each Size must
 * equal what its Pack writes, because callers size buffers from it.
 */
#include "left/inputs/knxip/cemi/cemi.h"

#include <cstdio>

#include "utils/strings.h"

namespace left::inputs::knxip::cemi {

namespace {

// Takes three unsigned fields into a 48-byte buffer; snprintf cuts anything longer, which three
// 16-bit-derived values never reach.
std::string Printf(const char* format, unsigned a, unsigned b, unsigned c) {
  char buf[48];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

// "%#x": 0 prints as "0", everything else with the 0x prefix.
std::string AltHex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%#x", v);
  return buf;
}

}  // namespace

// Each enumerator returns its name; any other byte falls through to AltHex, so 0x2A prints as
// "0x2a".
std::string String(MessageCode code) {
  switch (code) {
    case MessageCode::LRawReq:
      return "LRaw.req";
    case MessageCode::LDataReq:
      return "LData.req";
    case MessageCode::LDataInd:
      return "LData.ind";
    case MessageCode::LBusmonInd:
      return "LBusmon.ind";
    case MessageCode::LRawInd:
      return "LRaw.ind";
    case MessageCode::LDataCon:
      return "LData.con";
    case MessageCode::LRawCon:
      return "LRaw.con";
  }
  return AltHex(static_cast<uint8_t>(code));
}

std::string IndividualAddr::String() const {
  // The area is the top 4 bits, the line the next 4 and the device the low 8. For example 0x1101
  // gives 1, 1 and 1, printed as "1.1.1". No mask is needed on the shift by 12 because value is 16
  // bits.
  return Printf("%u.%u.%u", value >> 12, (value >> 8) & 0x0F, value & 0xFF);
}

// The main group is the top 5 bits, the middle group 3 bits and the sub group the low 8. For
// example 0x0A03 gives 0x0A03 >> 11 = 1, 0x0A & 7 = 2 and 3, printed as "1/2/3".
std::string GroupAddr::String() const { return Printf("%u/%u/%u", value >> 11, (value >> 8) & 0x07, value & 0xFF); }

namespace {

// Decimal integer with an optional sign and leading zeros; no spaces.
bool ParseInteger(std::string_view part, int64_t& out, Error& err) {
  const utils::IntParse r = utils::ParseInt64(part, out);
  if (r == utils::IntParse::kOk) return true;
  // The message quotes only the part that failed, e.g. " 2" from "1. 2.3".
  err = Error("parsing \"" + std::string(part) + "\": " +
              (r == utils::IntParse::kRange ? "value out of range" : "invalid syntax"));
  return false;
}

// Keeps every piece between separators, empty ones included: "" gives one empty piece and "1..2"
// gives "1", "" and "2". The result is never empty, and an empty piece later fails ParseInteger.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

// Every part is parsed before the count is checked, so "1.x.3.4" reports the syntax error rather
// than the count error. A parse error is passed on unchanged.
IndividualAddrResult NewIndividualAddrString(std::string_view text) {
  auto parts = Split(text, '.');
  std::vector<int64_t> n(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    Error err;
    if (!ParseInteger(parts[i], n[i], err)) return {{}, err};
  }
  const std::string whole(text);
  switch (parts.size()) {
    case 1:
      // One part is the raw 16-bit value. Zero is refused like 0.0.0, so raw input runs from 1 to
      // 65535.
      if (n[0] < 1 || n[0] > 0xFFFF) return {{}, Error("invalid raw individual address in " + whole)};
      return {{static_cast<uint16_t>(n[0])}, {}};
    case 2:
      if (n[0] < 0 || n[0] > 255 || n[1] < 0 || n[1] > 255) {
        return {{}, Error("invalid subnetwork or device address in " + whole)};
      }
      if (n[0] == 0 && n[1] == 0) return {{}, Error("invalid individual address 0.0")};
      // The subnetwork goes in the high byte and the device in the low byte: "1.2" gives 0x0102.
      return {{static_cast<uint16_t>(n[0] << 8 | n[1])}, {}};
    case 3:
      if (n[0] < 0 || n[0] > 15 || n[1] < 0 || n[1] > 15 || n[2] < 0 || n[2] > 255) {
        return {{}, Error("invalid area, line or device address in " + whole)};
      }
      if (n[0] == 0 && n[1] == 0 && n[2] == 0) return {{}, Error("invalid individual address 0.0.0")};
      // The range checks above keep each field inside its own bits, so the ORs never overlap:
      // "1.1.1" gives 1<<12 | 1<<8 | 1 = 0x1101.
      return {{static_cast<uint16_t>(n[0] << 12 | n[1] << 8 | n[2])}, {}};
    default:
      return {{}, Error("string cannot be parsed to an individual address")};
  }
}

GroupAddrResult NewGroupAddrString(std::string_view text) {
  auto parts = Split(text, '/');
  std::vector<int64_t> n(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    Error err;
    // Unlike the individual parser, this wraps the part's error, giving text such as "invalid
    // parsing parsing \"x\": invalid syntax".
    if (!ParseInteger(parts[i], n[i], err)) return {{}, Error("invalid parsing " + err.message())};
  }
  const std::string whole(text);
  switch (parts.size()) {
    case 1:
      if (n[0] < 1 || n[0] > 0xFFFF) return {{}, Error("invalid raw group address in " + whole)};
      return {{static_cast<uint16_t>(n[0])}, {}};
    case 2:
      // In the two-level form the main group takes 5 bits and the sub group 11 bits: "1/2047"
      // gives 1<<11 | 2047 = 0x0FFF.
      if (n[0] < 0 || n[0] > 31 || n[1] < 0 || n[1] > 2047) {
        return {{}, Error("invalid main or sub group address in " + whole)};
      }
      if (n[0] == 0 && n[1] == 0) return {{}, Error("invalid group address 0/0")};
      return {{static_cast<uint16_t>(n[0] << 11 | n[1])}, {}};
    case 3:
      if (n[0] < 0 || n[0] > 31 || n[1] < 0 || n[1] > 7 || n[2] < 0 || n[2] > 255) {
        return {{}, Error("invalid main, middle or sub group address in " + whole)};
      }
      if (n[0] == 0 && n[1] == 0 && n[2] == 0) return {{}, Error("invalid group address 0/0/0")};
      // "1/2/3" gives 0x0800 | 0x0200 | 3 = 0x0A03.
      return {{static_cast<uint16_t>(n[0] << 11 | n[1] << 8 | n[2])}, {}};
    default:
      return {{}, Error("string cannot be parsed to a group address")};
  }
}

// TPDU

size_t AppData::Size() const { return 2 + (Data.empty() ? 1 : (Data.size() > 255 ? 255 : Data.size())); }

// Byte 0 is the count of bytes after the TPCI byte. Byte 1 holds the numbered flag, the sequence
// number and the high 2 bits of the 4-bit command. Byte 2 starts the data, and its top 2 bits
// carry the low 2 command bits. An empty Data still gets one byte, since Size counts it, so the
// command bits have somewhere to go.
void AppData::Pack(std::span<uint8_t> buffer) const {
  const size_t size = Size();
  util::RequireRoom(buffer, size);
  const auto command = static_cast<uint8_t>(Command);
  // Zeroing is needed because byte 1 is only ORed into, and with empty Data byte 2 is never
  // written otherwise.
  for (size_t i = 0; i < size; ++i) buffer[i] = 0;
  // With Data {0x01}, size is 3 and the length byte is 1; with 300 data bytes the length byte is
  // capped at 255.
  buffer[0] = static_cast<uint8_t>(size - 2);
  // 0x40 marks a numbered unit and the sequence sits in bits 5-2: sequence 3 gives 0x40 | 0x0C =
  // 0x4C.
  if (Numbered) buffer[1] = static_cast<uint8_t>(0x40 | ((SeqNumber & 0x0F) << 2));
  // GroupValueWrite (2) contributes (2 >> 2) & 3 = 0, so byte 1 stays 0x00 for unnumbered group
  // commands.
  buffer[1] |= (command >> 2) & 0x03;
  for (size_t i = 0; i < Data.size() && i < 255; ++i) buffer[2 + i] = Data[i];
  // This overwrites the top 2 bits of the first data byte: data 0xFF with Write packs as 0x3F |
  // 0x80 = 0xBF.
  buffer[2] = static_cast<uint8_t>((buffer[2] & 0x3F) | ((command & 0x03) << 6));
}

// Byte 0 is always 0 here. Byte 1 carries the control flag 0x80, the numbered flag 0x40, the
// sequence in bits 5-2 and the command in bits 1-0. For example numbered, sequence 1 and command 2
// give 0xC0 | 0x04 | 0x02 = 0xC6.
void ControlData::Pack(std::span<uint8_t> buffer) const {
  util::RequireRoom(buffer, 2);
  buffer[0] = 0x00;
  buffer[1] = Numbered ? static_cast<uint8_t>(0xC0 | ((SeqNumber & 0x0F) << 2) | (Command & 0x03))
                       : static_cast<uint8_t>(0x80 | (Command & 0x03));
}

// std::visit calls Size on whichever alternative the variant holds.
size_t Size(const TransportUnit& unit) {
  return std::visit([](const auto& u) { return u.Size(); }, unit);
}

void Pack(std::span<uint8_t> buffer, const TransportUnit& unit) {
  std::visit([&](const auto& u) { util::Pack(buffer, u); }, unit);
}

// Bit 0x80 of byte 1 picks the kind before the length byte is looked at. A control unit ignores
// byte 0 and always takes 2 bytes.
Result UnpackTransportUnit(std::span<const uint8_t> data, TransportUnit& unit) {
  if (data.size() < 2) return {0, util::ErrUnexpectedEOF};
  const uint8_t b1 = data[1];
  if (b1 & 0x80) {
    unit = ControlData{(b1 & 0x40) != 0, static_cast<uint8_t>((b1 >> 2) & 0x0F), static_cast<uint8_t>(b1 & 0x03)};
    return {2, {}};
  }
  const size_t length = data[0];
  // A data unit needs a length of at least 1, for the byte with the command bits, and length + 2
  // bytes present. For example {0x02, 0x00, 0x80} has only 3 of the 4 bytes it needs.
  if (data.size() < 3 || length < 1 || data.size() < length + 2) return {0, util::ErrUnexpectedEOF};
  AppData app;
  app.Numbered = (b1 & 0x40) != 0;
  app.SeqNumber = (b1 >> 2) & 0x0F;
  // The command is put back together from the low 2 bits of byte 1 as high bits and the top 2 bits
  // of byte 2 as low bits: 0x47 and 0xC0 give (3 << 2) | 3 = 0xF.
  app.Command = static_cast<APCI>(((b1 & 0x03) << 2) | (data[2] >> 6));
  app.Data.assign(data.begin() + 2, data.begin() + 2 + static_cast<ptrdiff_t>(length));
  // Clearing the command bits from the first data byte lets Data round-trip through Pack: 0x81
  // becomes 0x01.
  app.Data[0] &= 0x3F;
  unit = std::move(app);
  // Only length + 2 bytes are consumed: {0x01, 0x00, 0x81, 0xFF} reports 3 and leaves the trailing
  // byte alone.
  return {length + 2, {}};
}

// L_Data

size_t Info::Size() const { return 1 + (Data.size() > 255 ? 255 : Data.size()); }

// At most 255 data bytes follow the length byte, matching Size, so the fields after Info land at
// offset Size.
void Info::Pack(std::span<uint8_t> buffer) const {
  const size_t size = Size();
  util::RequireRoom(buffer, size);
  buffer[0] = static_cast<uint8_t>(size - 1);
  for (size_t i = 1; i < size; ++i) buffer[i] = Data[i - 1];
}

// util::Unpack reads the length byte and reports its own error on empty input; then that many
// bytes must follow.
Result Info::Unpack(std::span<const uint8_t> data) {
  uint8_t length = 0;
  Result r = util::Unpack(data, length);
  if (r.err) return r;
  if (data.size() < 1 + size_t{length}) return {0, util::ErrUnexpectedEOF};
  Data.assign(data.begin() + 1, data.begin() + 1 + length);
  return {1 + size_t{length}, {}};
}

// The 6 counts the two control bytes, the 2-byte source and the 2-byte destination.
size_t LData::Size() const { return Info.Size() + 6 + cemi::Size(Data); }

// The order must mirror Unpack. Each util::Pack returns the bytes it wrote, which advances n; the
// tests show the 16-bit addresses written high byte first.
void LData::Pack(std::span<uint8_t> buffer) const {
  util::RequireRoom(buffer, Size());
  size_t n = util::Pack(buffer, Info);
  n += util::Pack(buffer.subspan(n), Control1.value);
  n += util::Pack(buffer.subspan(n), Control2.value);
  n += util::Pack(buffer.subspan(n), Source.value);
  n += util::Pack(buffer.subspan(n), Destination);
  cemi::Pack(buffer.subspan(n), Data);
}

Result LData::Unpack(std::span<const uint8_t> data) {
  // The fixed fields are read in Pack's order; r.n is where the TPDU starts.
  Result r = util::UnpackSome(data, Info, Control1.value, Control2.value, Source.value, Destination);
  if (r.err) return r;
  Result t = UnpackTransportUnit(data.subspan(r.n), Data);
  // The count adds both parts even when the TPDU fails; the top-level Unpack drops the count on
  // error.
  return {r.n + t.n, t.err};
}

// Messages

namespace {

// An unknown code gives an UnsupportedMessage that keeps the code, so any code byte parses and
// packs back unchanged.
std::unique_ptr<Message> NewMessage(uint8_t code) {
  switch (static_cast<MessageCode>(code)) {
    case MessageCode::LRawReq:
      return std::make_unique<LRawReq>();
    case MessageCode::LDataReq:
      return std::make_unique<LDataReq>();
    case MessageCode::LDataInd:
      return std::make_unique<LDataInd>();
    case MessageCode::LBusmonInd:
      return std::make_unique<LBusmonInd>();
    case MessageCode::LRawInd:
      return std::make_unique<LRawInd>();
    case MessageCode::LDataCon:
      return std::make_unique<LDataCon>();
    case MessageCode::LRawCon:
      return std::make_unique<LRawCon>();
  }
  auto unsupported = std::make_unique<UnsupportedMessage>();
  unsupported->Code = static_cast<MessageCode>(code);
  return unsupported;
}

}  // namespace

// Empty input fails while reading the code byte. The body gets everything after byte 0, and on
// either failure the message is dropped so the result holds null. n is 1 plus the bytes the body
// used; raw and unsupported messages use all that remain.
UnpackResult Unpack(std::span<const uint8_t> data) {
  uint8_t code = 0;
  Result r = util::Unpack(data, code);
  if (r.err) return {nullptr, 0, r.err};
  auto message = NewMessage(code);
  Result body = message->Unpack(data.subspan(1));
  if (body.err) return {nullptr, 0, body.err};
  return {std::move(message), 1 + body.n, {}};
}

// RequireRoom checks 1 + Size before anything is written. The returned count comes from Size, not
// from what message.Pack actually wrote.
size_t Pack(std::span<uint8_t> buffer, const Message& message) {
  const size_t size = 1 + message.Size();
  util::RequireRoom(buffer, size);
  buffer[0] = static_cast<uint8_t>(message.MessageCode());
  message.Pack(buffer.subspan(1));
  return size;
}

}  // namespace left::inputs::knxip::cemi
