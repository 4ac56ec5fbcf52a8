/*
 * Builds and sends the e-mails of the "email" notifier. DecodeEmailParam turns a group's JSON
 * configuration into an emailParam. For each alarm, Send checks that the port parses as a number
 * and builds the message with MailMessage, which base64-wraps the HTML-escaped MailBody and
 * encodes the subject through EncodeHeader. Send then passes the message to SendMail. Register
 * adds the notifier to the registry under "email".
 */
#include "left/alarmhandlers/email/email.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <ctime>

#include "left/alarmhandlers/decode.h"
#include "logger/logger.h"
#include "utils/httpclient/httpclient.h"

namespace left::alarmhandlers::email {
namespace {

const logger::Logger& PackageLog() {
  static const logger::Logger* log = new logger::Logger("Email");
  return *log;
}

std::string Base64(std::string_view s) {
  // Base64 needs 4 characters per 3 input bytes, rounded up, plus 1 for the NUL that
  // EVP_EncodeBlock writes; resize trims to the returned length. For example, 5 bytes give 8
  // characters plus the NUL.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Header values never carry a line break.
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

std::string Hex(size_t n) {
  unsigned char b[16];
  // n may be at most 16, the buffer size. If no random bytes are available, the buffer is filled
  // from the bytes of the current clock count, repeating every 8 bytes.
  if (RAND_bytes(b, static_cast<int>(n)) != 1) {
    auto t = std::chrono::system_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(t >> (i % 8 * 8));
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  // Each byte becomes two lowercase hex digits, so Hex(16) gives 32 characters.
  for (size_t i = 0; i < n; ++i) {
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

// A text put into the HTML body: shown as it is, never taken as markup.
std::string Html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

utils::Error DecodeEmailParam(const nlohmann::json& doc, emailParam& out) {
  if (!doc.is_object()) return decode::NotObject(doc, "emailParam");
  const std::pair<const char*, std::string*> fields[] = {
      {"emailSend", &out.EmailSend}, {"emailRecv", &out.EmailRecv}, {"host", &out.Host},      {"port", &out.Port},
      {"password", &out.Password},   {"subject", &out.Subject},     {"message", &out.Message}};
  for (const auto& [key, field] : fields) {
    // The first mistyped field stops decoding with its error, and fields decoded before it are
    // already written.
    if (auto err = decode::Text(doc, key, *field)) return err;
  }
  // tlsVerify is read only when it is a boolean; any other type leaves the field unchanged instead
  // of failing.
  if (auto it = doc.find("tlsVerify"); it != doc.end() && it->is_boolean()) out.TlsVerify = it->get<bool>();
  return std::nullopt;
}

std::string MailBody(const emailParam& p, const model::AlarmHistory& a) {
  return "报警消息内容:[" + Html(p.Message) + "]  报警记录->" + " 事件名称:[" + Html(a.EventName) +
         "] 报警触发or报警解除:[" + Html(a.AlarmType) + "] 任务点:[" + Html(a.TagId) + "] 发生报警时的质量:[" +
         Html(a.CurrentStatus) + "] 发生报警时的值:[" + Html(a.CurrentValue) + "] 报警描述:[" + Html(a.Content) +
         "] 发生时间:[" + Html(a.OcuurTime) + "] ";
}

std::string EncodeHeader(const std::string& text) {
  bool ascii = true;
  for (unsigned char c : text) {
    // Any byte of 0x80 or above, or any control byte below 0x20, forces encoded words.
    if (c >= 0x80 || c < 0x20) ascii = false;
  }
  if (ascii) return text;
  // Encoded words of at most 45 bytes each (60 in base64), cut between
  // UTF-8 characters, folded onto continuation lines.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = std::min(text.size(), i + 45);
    while (end < text.size() && end > i && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (end == i) end = std::min(text.size(), i + 45);
    // Each later word starts a continuation line that begins with a space.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(std::string_view(text).substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string MailMessage(const emailParam& p, const model::AlarmHistory& a) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_gmtoff is seconds east of UTC, turned here into minutes and printed as ±hhmm; for example,
  // 28800 s is 480 min, printed as +0800.
  long off = tm.tm_gmtoff / 60;
  char date[64];
  std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+',
                std::labs(off) / 60, std::labs(off) % 60);
  std::string domain = "gateway";
  // The Message-ID domain is the sender's text after its last '@', or "gateway" when there is no
  // '@' or nothing follows it.
  if (auto at = p.EmailSend.rfind('@'); at != std::string::npos && at + 1 < p.EmailSend.size()) {
    domain = OneLine(p.EmailSend.substr(at + 1));
  }
  std::string body = Base64(MailBody(p, a));
  std::string wrapped;
  // The base64 body is cut into lines of at most 76 characters, each ending in CRLF.
  for (size_t i = 0; i < body.size(); i += 76) wrapped += body.substr(i, 76) + "\r\n";
  return "From: " + OneLine(p.EmailSend) + "\r\n" + "To: " + OneLine(p.EmailRecv) + "\r\n" +
         "Subject: " + EncodeHeader(OneLine(p.Subject)) + "\r\n" + "Date: " + date + "\r\n" + "Message-ID: <" +
         Hex(16) + "@" + domain + ">\r\n" + "MIME-Version: 1.0\r\n" + "Content-Type: text/html; charset=UTF-8\r\n" +
         "Content-Transfer-Encoding: base64\r\n\r\n" + wrapped;
}

EmailAgent::EmailAgent() : AlarmHandler(PackageLog()) {}

void EmailAgent::Send(const emailParam& conf, const model::AlarmHistory& alarm) {
  int port = 0;
  // The whole port text must parse as an int. Empty text, trailing characters such as the "x" in
  // "25x", or overflow log an error, and the alarm is not sent.
  auto [end, ec] = std::from_chars(conf.Port.data(), conf.Port.data() + conf.Port.size(), port);
  if (conf.Port.empty() || ec != std::errc{} || end != conf.Port.data() + conf.Port.size()) {
    PackageLog().Errorf("报警处理组[%s]的邮件端口[%s]不是数字, 报警[%s]未发送", Group().Name, conf.Port,
                        alarm.EventName);
    return;
  }
  utils::httpclient::Mail m;
  m.host = conf.Host;
  m.port = port;
  m.user = conf.EmailSend;
  m.password = conf.Password;
  m.from = conf.EmailSend;
  m.to = {conf.EmailRecv};
  m.message = MailMessage(conf, alarm);
  m.tlsVerify = conf.TlsVerify;
  m.connectTimeout = connectTimeout;
  m.timeout = timeout;
  // A send error is only printed to the console with a "***" prefix; nothing here retries.
  if (auto err = utils::httpclient::SendMail(m)) logger::Console("***" + *err);
}

void Register() {
  // A later Add under "email" would replace this creator.
  alarmhandlers::Add("email", [] { return std::make_shared<EmailAgent>(); });
}

}  // namespace left::alarmhandlers::email
