/*
 * Encodes and decodes HJ 212 frames. To send, HjPacketDirector runs three steps in order:
 * MarshalCP turns a record batch into the CP section, the device's Hj212PduBuilder puts the head
 * fields in front of it, and MarshalPacket wraps that data segment in header, length, CRC and
 * tail. To receive, FrameStream pulls chunks from an IByteStream into a FrameScanner. The
 * scanner's Next cuts whole frames out of its buffer and hands each one to UnMarshal, which checks
 * length and CRC before it reads the head fields. Both directions share the CRC step and log
 * through the one module logger.
 */
#include "right/outputs/hj212pusher/packets/packets.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include "right/outputs/hj212pusher/uitls/mask.h"

namespace right::outputs::hj212pusher::packets {

// MarshalCP returns this both for an empty batch and when no configured item got a value, and
// callers compare the text to recognise it.
const char* const ErrNoCPData = "No record need to render hj212 cp section";
const char* const ErrLength = "HJ212 data unit length is not validate";

// The logger is created on the first call and never destroyed, so logging during program exit
// still finds it.
const logger::Logger& Log() {
  static const logger::Logger* log = new logger::Logger("HJ212Service-Packets");
  return *log;
}

namespace {

// GetID returns this when the frame held no valid QN.
constexpr std::string_view kZeroID = "00010101000000000";
// "##", the length field, the largest data segment a length can name, CRC, tail.
constexpr size_t kHeadLength = 6;
// Four CRC digits plus a two-byte tail. Together with kHeadLength ("##" and four length digits), a
// received frame with data length n is n + 12 bytes.
constexpr size_t kTrailLength = 6;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The register's high byte moves to the low half and the input is XORed in, then eight reflected
// shifts each XOR in 0xA001 when the bit shifted out was 1. The text CRC passes a code point's low
// 16 bits as c, so c can be wider than a byte.
uint16_t CrcStep(uint16_t r, uint16_t c) {
  r = static_cast<uint16_t>((r >> 8) ^ c);
  for (int i = 0; i < 8; i++) {
    if (r & 1) {
      r = static_cast<uint16_t>((r >> 1) ^ 0xA001);
    } else {
      r = static_cast<uint16_t>(r >> 1);
    }
  }
  return r;
}

// A decimal integer with an optional sign, as the length field is read.
bool ParseLength(std::string_view s, int& out) {
  int64_t v;
  // A field that does not parse (the stream test uses "00a1") makes the scanner return an error
  // and UnMarshal reject the frame.
  if (!uitls::ParseInteger(s, v)) return false;
  out = static_cast<int>(v);  // four characters always fit
  return true;
}

// Unsigned decimal digits only (no sign), within `max`.
template <class U>
U ParseUnsigned(std::string_view s) {
  // Every failure gives 0, never an error: an empty value, any non-digit (so "+9013" and "-1"), or
  // a value past U's maximum. The check after each digit keeps the uint64_t from overflowing. For
  // uint8_t, "256" reaches 256 > 255 and gives 0.
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<U>::max()) return 0;
  }
  return static_cast<U>(v);
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// 17 digits yyyyMMddHHmmssSSS naming a real point in time.
bool ValidQN(std::string_view s) {
  // Only the calendar is checked. "20240229235959999" passes because 2024 is a leap year,
  // "20241302030405678" fails on month 13, and a 14-digit QN fails on its size. The last three
  // digits only need to be digits.
  if (s.size() != 17) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; i++) v = v * 10 + (s[i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(4, 2), day = num(6, 2), hour = num(8, 2), minute = num(10, 2), second = num(12, 2);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  // February gets 29 days in a year divisible by 4 but not by 100, or divisible by 400.
  int days = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
  return day >= 1 && day <= days && hour <= 23 && minute <= 59 && second <= 59;
}

// Both letter cases are produced so that UnMarshal can accept either. The 8-byte buffer holds the
// four digits and the terminator.
std::string Hex4(uint16_t crc, bool upper) {
  char buf[8];
  std::snprintf(buf, sizeof buf, upper ? "%04X" : "%04x", crc);
  return buf;
}

// localtime_r is the reentrant POSIX form, so threads that format times at the same time do not
// share one static result.
std::tm LocalTm(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

// The register starts at 0xFFFF, and an empty input returns that value unchanged.
uint16_t Crc16Checkout(std::span<const uint8_t> data) {
  uint16_t r = 0xFFFF;
  for (uint8_t c : data) r = CrcStep(r, c);
  return r;
}

// The characters are reinterpreted as bytes, so a UTF-8 text is checked here byte by byte, not
// code point by code point.
uint16_t Crc16Checkout(std::string_view bytes) {
  return Crc16Checkout(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Decodes UTF-8 by hand. The lead byte gives the length (110xxxxx two bytes, 1110xxxx three,
// 11110xxx four), and each continuation byte must be 10xxxxxx. The result must not be overlong
// (below kMin for its length), above 0x10FFFF, or a surrogate. On any failure only the lead byte
// is consumed, counted as U+FFFD. A code point above 0xFFFF contributes only its low 16 bits.
uint16_t Crc16CheckoutText(std::string_view s) {
  uint16_t r = 0xFFFF;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else {
      size_t need = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
      if (need && i + need <= s.size()) {
        // 0x7F >> need keeps the lead byte's payload bits: 5 for a two-byte form, 4 for three, 3
        // for four.
        uint32_t v = b & (0x7F >> need);
        bool ok = true;
        for (size_t k = 1; k < need; k++) {
          auto c = static_cast<uint8_t>(s[i + k]);
          if ((c & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (c & 0x3F);
        }
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && v >= kMin[need] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          cp = v;
          len = need;
        }
      }
    }
    r = CrcStep(r, static_cast<uint16_t>(cp & 0xFFFF));
    i += len;
  }
  return r;
}

std::string HjPdu::GetID() const { return QN ? *QN : std::string(kZeroID); }

// Goes through the free function, so this record keeps its old fields when the frame fails.
Error HjPdu::UnMarshal(std::string_view frame) { return packets::UnMarshal(frame, *this); }

Error UnMarshal(std::string_view frame, HjPdu& out) {
  if (frame.empty()) return std::string("UnMarshal empty pdu");
  int n = 0;
  // The length field is four characters read as a number, and the frame must be exactly n + 12
  // bytes. For example "##0107" needs 119 bytes, and a frame whose tail is not two bytes fails
  // here.
  if (frame.size() < kHeadLength + kTrailLength || frame.substr(0, 2) != "##" || !ParseLength(frame.substr(2, 4), n) ||
      n < 0 || frame.size() != static_cast<size_t>(n) + 12) {
    return std::string("hj212 frame header or length does not check");
  }
  std::string_view data = frame.substr(kHeadLength, static_cast<size_t>(n));
  std::string_view crc = frame.substr(kHeadLength + static_cast<size_t>(n), 4);
  // The CRC covers only the data segment, the bytes between the length field and the CRC digits.
  uint16_t want = Crc16Checkout(data);
  if (crc != Hex4(want, true) && crc != Hex4(want, false)) return std::string("hj212 frame CRC does not check");

  size_t cp = data.find("CP=&&");
  // Only the first "CP=&&" counts, and everything before it is the head. cp + 7 leaves room for a
  // closing "&&", so "CP=&&&&" is the shortest section accepted.
  if (cp == std::string_view::npos || data.size() < cp + 7 || data.substr(data.size() - 2) != "&&") {
    return std::string("hj212 data segment has no CP section");
  }
  std::string_view head = data.substr(0, cp);
  // Requiring a final ';' also makes every find(';') in the loop below succeed, so semi is never
  // npos.
  if (head.empty() || head.back() != ';') return std::string("hj212 data segment head does not end with ';'");
  // Decoding into a copy means a failing frame leaves out untouched. Fields the frame lacks keep
  // the values out already had.
  HjPdu pdu = out;
  while (!head.empty()) {
    size_t semi = head.find(';');
    std::string_view field = head.substr(0, semi);
    head.remove_prefix(semi + 1);
    if (field.empty()) continue;
    size_t eq = field.find('=');
    // A field without '=' or with an empty key fails the whole frame. An empty value is accepted
    // ("PW=" gives an empty PW), and the value keeps anything after the first '=', including
    // further '=' characters.
    if (eq == std::string_view::npos || eq == 0) {
      return "hj212 head field without key and value: " + std::string(field);
    }
    std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "QN") {
      // An invalid QN clears any earlier QN, so GetID then returns kZeroID.
      pdu.QN = ValidQN(value) ? std::optional<std::string>(std::string(value)) : std::nullopt;
    } else if (key == "ST") {
      pdu.ST = value;
    } else if (key == "CN") {
      // Numbers that fail ParseUnsigned are stored as 0. Keys not listed here are ignored.
      pdu.CN = ParseUnsigned<CNType>(value);
    } else if (key == "PW") {
      pdu.PW = value;
    } else if (key == "MN") {
      pdu.MN = value;
    } else if (key == "Flag") {
      pdu.Flag = ParseUnsigned<uint8_t>(value);
    } else if (key == "PNUM") {
      pdu.PNUM = ParseUnsigned<uint32_t>(value);
    } else if (key == "PNO") {
      pdu.PNO = ParseUnsigned<uint32_t>(value);
    }
  }
  out = std::move(pdu);
  return std::nullopt;
}

// Finds every "PW=", even at the end of a longer key, and replaces its value up to the next ';' or
// '&' (or the end of the text) with six asterisks, whatever its length. An empty value stays
// empty: "PW=;PW=a" gives "PW=;PW=******".
std::string MaskPassword(std::string_view frame) {
  std::string out;
  out.reserve(frame.size());
  size_t at = 0;
  while (true) {
    size_t pw = frame.find("PW=", at);
    if (pw == std::string_view::npos) break;
    size_t start = pw + 3;
    size_t end = frame.find_first_of(";&", start);
    if (end == std::string_view::npos) end = frame.size();
    out.append(frame.substr(at, start - at));
    if (end > start) out.append("******");
    at = end;
  }
  out.append(frame.substr(at));
  return out;
}

// Feed only appends; all searching happens in Next.
void FrameScanner::Feed(std::string_view bytes) { buf_.append(bytes); }

std::optional<FrameScanner::Result> FrameScanner::Next() {
  while (true) {
    size_t start = buf_.find("##");
    if (start == std::string::npos) {
      // Keep a last "#": it may be the first half of a header.
      bool keep = !buf_.empty() && buf_.back() == '#';
      // Erases everything except a final '#'.
      buf_.erase(0, keep ? buf_.size() - 1 : buf_.size());
      return std::nullopt;
    }
    // Bytes in front of "##" are discarded, which is how stray bytes ahead of a frame are skipped.
    buf_.erase(0, start);
    if (buf_.size() < kHeadLength) return std::nullopt;
    int n = 0;
    std::string_view field(buf_.data() + 2, 4);
    // Only the six head bytes are dropped. The error text is written in the form of a failed
    // integer parse and handed to the caller, and FrameStream ends that read with it.
    if (!ParseLength(field, n)) {
      std::string err = "strconv.Atoi: parsing \"" + std::string(field) + "\": invalid syntax";
      buf_.erase(0, kHeadLength);
      Log().Errorf("read from connection occur error:%s", err);
      return Result(std::in_place_index<1>, std::move(err));
    }
    if (n < 0) {
      // No frame has a negative length: drop the head and look further.
      Log().Errorf("unpack occur error:%s", ErrLength);
      buf_.erase(0, kHeadLength);
      continue;
    }
    // n = 107 needs 119 bytes. n is at most 9999, so waiting for one frame never holds more than
    // 10011 bytes.
    size_t need = kHeadLength + static_cast<size_t>(n) + kTrailLength;
    if (buf_.size() < need) return std::nullopt;
    // The frame is cut out before it is decoded. A frame that fails to decode is therefore dropped
    // whole and the search resumes after it, so a wrong length can swallow the start of the next
    // frame.
    std::string frame = buf_.substr(0, need);
    buf_.erase(0, need);
    // The frame is logged, with its password masked, before any decode check.
    Log().Infof("Rx:%s", MaskPassword(frame));
    HjPdu pdu;
    if (Error err = UnMarshal(frame, pdu)) {
      Log().Errorf("unpack occur error:%s", *err);
      continue;
    }
    return Result(std::in_place_index<0>, std::move(pdu));
  }
}

// Frames the scanner can already complete are served before anything is read. A stream error is
// returned as it is, and the bytes still buffered stay in the scanner for the next call.
Error FrameStream::Unpack(HjPdu& out) {
  while (true) {
    if (auto r = scanner_.Next()) {
      // A scanner failure is returned without reading further.
      if (r->index() == 1) return std::get<1>(*r);
      out = std::get<0>(std::move(*r));
      return std::nullopt;
    }
    std::string chunk;
    if (Error err = src_.ReadSome(chunk)) {
      Log().Errorf("read from connection occur error:%s", *err);
      return err;
    }
    scanner_.Feed(chunk);
  }
}

// 2024-01-02 03:04:05.678 local time gives "20240102030405678". FormatDataTime keeps the first 14
// characters, "20240102030405".
std::string FormatQN(TimePoint t) {
  std::tm tm = LocalTm(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // On a time before the epoch, % gives a negative remainder; adding 1000 keeps the millisecond
  // digits in 0..999.
  if (ms < 0) ms += 1000;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

std::string FormatDataTime(TimePoint t) { return FormatQN(t).substr(0, 14); }

// AddQN always writes and keeps the 17 digits in QN for the id. The other Add methods write
// nothing for an empty text or a zero, so CN 0 and Flag 0 leave no field. Fields appear in the
// order of the calls.
Hj212PduBuilder& Hj212PduBuilder::AddQN(TimePoint t) {
  QN = FormatQN(t);
  Result += "QN=" + QN + ";";
  return *this;
}
Hj212PduBuilder& Hj212PduBuilder::AddST(std::string_view st) {
  if (!st.empty()) Result += "ST=" + std::string(st) + ";";
  return *this;
}
Hj212PduBuilder& Hj212PduBuilder::AddCN(CNType cn) {
  if (cn != 0) Result += "CN=" + std::to_string(cn) + ";";
  return *this;
}
Hj212PduBuilder& Hj212PduBuilder::AddPW(std::string_view pw) {
  if (!pw.empty()) Result += "PW=" + std::string(pw) + ";";
  return *this;
}
Hj212PduBuilder& Hj212PduBuilder::AddMN(std::string_view mn) {
  if (!mn.empty()) Result += "MN=" + std::string(mn) + ";";
  return *this;
}
Hj212PduBuilder& Hj212PduBuilder::AddFlag(uint8_t flag) {
  if (flag != 0) Result += "Flag=" + std::to_string(flag) + ";";
  return *this;
}
Hj212PduBuilder& Hj212PduBuilder::AddPNUM(uint32_t pnum) {
  if (pnum != 0) Result += "PNUM=" + std::to_string(pnum) + ";";
  return *this;
}
Hj212PduBuilder& Hj212PduBuilder::AddPNO(uint32_t pno) {
  if (pno != 0) Result += "PNO=" + std::to_string(pno) + ";";
  return *this;
}
std::string Hj212PduBuilder::Marshal(std::string_view cp) {
  // Moving out of Result leaves it valid but unspecified, so it is cleared before the next frame.
  // QN is not reset.
  std::string out = std::move(Result);
  Result.clear();
  out.append(cp);
  return out;
}

Error MarshalCP(const infos::Hj212CPMap& cp, const model::Records& records, TimePoint t, bool with_status,
                std::string& out) {
  // Walks the codes in std::map order, sorted by code. For each code it takes the items in their
  // configured order, and for each item every record whose Id equals TagId, so a tag that appears
  // twice in the batch writes two values. Each value goes through uitls::Apply with the item's
  // mask, and one that fails is logged and left out.
  if (records.empty()) return std::string(ErrNoCPData);
  std::string groups;
  for (const auto& [code, items] : cp) {
    bool good = false;
    bool wrote = false;
    for (const auto& item : items) {
      for (const auto& rec : records) {
        if (rec.Id != item.TagId) continue;
        const char* err = nullptr;
        std::string v = uitls::Apply(item.DataTypeMask, rec.Val, &err);
        if (err) {
          Log().Errorf("convert records occur error%s", err);
          continue;
        }
        groups += code + item.Suffix + "=" + v + ",";
        // The code's flag follows only the last value written for it: status 0xC0 gives N,
        // anything else gives B, whatever the earlier values were.
        good = rec.Status == 0xC0;
        wrote = true;
      }
    }
    // A code without any value adds nothing, wherever it comes in the map.
    if (!wrote) continue;
    // With status, each value ends in ',' and the group closes with "<code>-Flag=N;". Without
    // status, this group's trailing commas are cut and ';' closes it. Earlier groups end in ';',
    // so the cutting never reaches into them.
    if (with_status) {
      groups += code + (good ? "-Flag=N;" : "-Flag=B;");
    } else {
      while (!groups.empty() && groups.back() == ',') groups.pop_back();
      groups += ";";
    }
  }
  if (groups.empty()) return std::string(ErrNoCPData);
  while (!groups.empty() && groups.back() == ';') groups.pop_back();
  // Only the last group's ';' is cut. For example, the groups "a01-Rtd=12.35,a01-Flag=N;" become
  // "CP=&&DataTime=20240102030405;a01-Rtd=12.35,a01-Flag=N&&".
  out = "CP=&&DataTime=" + FormatDataTime(t) + ";" + groups + "&&";
  return std::nullopt;
}

Error MarshalPacket(const infos::Hj212PacketInfo& framing, std::string_view data, std::string& out) {
  // Lengths go up to 9900, so "%04zu" always gives four digits; 107 bytes give "0107". Header and
  // tail come from framing with no default, so empty ones leave just length, data and CRC.
  if (data.empty() || data.size() > kMaxDataLength) return std::string(ErrLength);
  char len[8];
  std::snprintf(len, sizeof len, "%04zu", data.size());
  out = framing.Header;
  out += len;
  out.append(data);
  out += Hex4(Crc16Checkout(data), true);
  out += framing.Tail;
  return std::nullopt;
}

Error HjPacketDirector::BuilderCP(const model::Records& records, TimePoint t, std::string& cp) {
  return MarshalCP(cpMap, records, t, device.WithStatus, cp);
}

// BuilderDevice adds no PNUM or PNO and always succeeds. The builder is reset by Marshal after
// every frame.
Error HjPacketDirector::BuilderDevice(std::string_view cp, TimePoint t, std::string& id, std::string& data) {
  data = DeviceBuilder.AddQN(t)
             .AddST(device.ST)
             .AddCN(device.CN)
             .AddPW(device.PW)
             .AddMN(device.MN)
             .AddFlag(device.Flag)
             .Marshal(cp);
  // The id is, for example, "MN0001" followed by "20240102030405678".
  id = device.MN + DeviceBuilder.QN;
  return std::nullopt;
}

Error HjPacketDirector::BuilderPacket(std::string_view data, std::string& frame) {
  return MarshalPacket(packet, data, frame);
}

Error HjPacketDirector::PacketRecords(const model::Records& records, std::string& id, std::string& frame) {
  // Stamps the frame with the current wall-clock time, which FormatQN writes in local time.
  return PacketRecordsAt(records, std::chrono::system_clock::now(), id, frame);
}

Error HjPacketDirector::PacketRecordsAt(const model::Records& records, TimePoint t, std::string& id,
                                        std::string& frame) {
  // The CP section is built first, so a batch with nothing to send fails before the device builder
  // is touched. If framing fails, Marshal has already reset the builder, so nothing carries into
  // the next frame.
  std::string cp;
  if (Error err = BuilderCP(records, t, cp)) {
    Log().Error("build cp packet error");
    return err;
  }
  std::string data;
  if (Error err = BuilderDevice(cp, t, id, data)) {
    Log().Errorf("build pdu packet error:%s", *err);
    return err;
  }
  if (Error err = BuilderPacket(data, frame)) {
    Log().Errorf("build hj212 packet error:%s", *err);
    return err;
  }
  return std::nullopt;
}

}  // namespace right::outputs::hj212pusher::packets
