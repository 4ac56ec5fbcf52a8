// The e-mail notifier, the alarm handler under "email": one HTML mail per
// related alarm over SMTP (TLS from the first byte on port 465, STARTTLS
// otherwise when offered, and always before a password is sent).
#pragma once

#include <chrono>
#include <string>

#include "left/alarmhandlers/lifecycle.h"

namespace left::alarmhandlers::email {

struct emailParam {
  std::string EmailSend, EmailRecv, Host, Port, Password, Subject, Message;
  // "tlsVerify": false accepts a self-signed mail server.
  bool TlsVerify = true;
};

utils::Error DecodeEmailParam(const nlohmann::json& doc, emailParam& out);

// The body of the mail for one alarm (HTML: every value in it escaped).
std::string MailBody(const emailParam& p, const model::AlarmHistory& a);
// A header text as it goes on the wire: ASCII as it is, else RFC 2047
// encoded words (UTF-8, base64).
std::string EncodeHeader(const std::string& text);
// The whole message (RFC 5322, CRLF line ends).
std::string MailMessage(const emailParam& p, const model::AlarmHistory& a);

class EmailAgent final : public AlarmHandler<emailParam> {
 public:
  EmailAgent();
  ~EmailAgent() override { EndTasks(); }

  // Sends one alarm (the sender task's work).
  void Send(const emailParam& conf, const model::AlarmHistory& alarm);

  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds timeout{60000};

 protected:
  Error Decode(const nlohmann::json& doc, emailParam& out) override { return DecodeEmailParam(doc, out); }
  void HandleAlarm(const emailParam& conf, const model::AlarmHistory& alarm) override { Send(conf, alarm); }
};

// Adds the notifier under "email".
void Register();

}  // namespace left::alarmhandlers::email
