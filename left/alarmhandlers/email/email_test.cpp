// The e-mail notifier against real SMTP servers (python3-aiosmtpd): plain,
// TLS from the first byte, STARTTLS with authentication, and a server that
// never answers. Messages are read back with Python's mailbox module.
#include "left/alarmhandlers/email/email.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/support/appfolder.h"
#include "tests/support/loopback.h"
#include "tests/support/opendb.h"
#include "tests/support/process.h"

namespace left::alarmhandlers::email {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Reports whether a loopback socket can bind `port` at this moment. SO_REUSEADDR lets a port that
// is only lingering after an earlier close count as free. The socket is closed before returning,
// so the server started next can take the port.
bool PortFree(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Polls up to 100 times, 100 ms apart, so a freshly started server gets about 10 s to start
// listening before the test gives up on it.
bool WaitListening(int port) {
  for (int i = 0; i < 100; ++i) {
    if (testsupport::CanConnect(port)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

using testsupport::ShellOutput;

// The STARTTLS server with authentication.
constexpr const char* kStartTLSServer = R"PY(
import sys, ssl, time, mailbox
from aiosmtpd.controller import Controller
from aiosmtpd.handlers import Mailbox
from aiosmtpd.smtp import AuthResult
port, cert, key, box = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
def auth(server, session, envelope, mechanism, data):
    ok = data.login == b"alarm@example.com" and data.password == b"s3cret-pw"
    return AuthResult(success=ok)
c = Controller(Mailbox(box), hostname="127.0.0.1", port=port, tls_context=ctx, require_starttls=True,
               authenticator=auth, auth_require_tls=True)
c.start()
while True:
    time.sleep(1)
)PY";

// Reads every message of the Maildir named by its first argument and prints one JSON array with
// one object per message. Each object holds the sender, the recipient, the decoded subject, the
// content type and charset, and whether Date and Message-ID exist. It also holds the raw body and
// the body as an HTML parser sees it: its text, its tags and whether it is well formed. The tests
// compare these fields one by one.
constexpr const char* kReadBox = R"PY(
import sys, json, mailbox, email.header, html.parser
# The body as a reader sees it: its text with references resolved, the tags
# in it, and whether it is well formed (every "&" starts a reference, no
# stray "<").
class Shown(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.text, self.tags, self.bad = "", [], False
    def handle_data(self, d):
        self.text += d
        self.bad = self.bad or "&" in d or "<" in d
    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
    def handle_endtag(self, tag):
        self.tags.append("/" + tag)
    def handle_entityref(self, name):
        self.text += html.unescape("&" + name + ";")
        self.bad = self.bad or name not in ("amp", "lt", "gt", "quot", "apos")
    def handle_charref(self, name):
        self.text += html.unescape("&#" + name + ";")
out = []
for m in mailbox.Maildir(sys.argv[1], create=False):
    subj = str(email.header.make_header(email.header.decode_header(m["Subject"] or "")))
    body = m.get_payload(decode=True).decode("utf-8")
    shown = Shown()
    shown.feed(body)
    shown.close()
    out.append({"from": m["From"], "to": m["To"], "subject": subj, "type": m.get_content_type(),
                "charset": m.get_content_charset(), "date": m["Date"] is not None, "id": m["Message-ID"] is not None,
                "body": body, "shown": shown.text, "tags": shown.tags, "wellFormed": not shown.bad})
print(json.dumps(out))
)PY";

class EmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "read.py") << kReadBox;
    std::ofstream(dir_ / "starttls.py") << kStartTLSServer;
    ShellOutput(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
        "-keyout " +
        dir_ / "key.pem" + " -out " + dir_ / "cert.pem" + " 2>/dev/null");
  }
  // A plain aiosmtpd server (with `extra` arguments) writing to a new Maildir.
  int StartPlain(testsupport::Process& p, const std::string& box, std::vector<std::string> extra = {}, int port = 0) {
    // A port of 0 means any free loopback port. Only the implicit-TLS test passes a fixed port,
    // 465.
    if (port == 0) port = testsupport::FreeLoopbackPort();
    std::vector<std::string> argv = {
        "/usr/bin/python3",          "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:" + std::to_string(port), "-c",
        "aiosmtpd.handlers.Mailbox", box};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Uses EXPECT rather than ASSERT because ASSERT cannot return from a function that returns
    // int. The server's output goes to a log in the temporary folder named after its port.
    EXPECT_TRUE(p.Start(argv, dir_ / (std::to_string(port) + ".log")));
    EXPECT_TRUE(WaitListening(port));
    return port;
  }
  // Stderr is merged into the output, so a Python traceback makes the text unparsable. Such output
  // yields an empty array, and the size checks then fail while printing the dump instead of
  // throwing.
  json Box(const std::string& box) {
    auto text = ShellOutput("/usr/bin/python3 " + dir_ / "read.py" + " " + box + " 2>&1");
    auto j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return json::array();
    return j;
  }
  // Builds a configuration aimed at the local server with no password and certificate checks off.
  // The subject mixes Chinese and ASCII so the header must be encoded, and the message is Chinese
  // only.
  emailParam Conf(int port) {
    emailParam p;
    p.EmailSend = "alarm@example.com";
    p.EmailRecv = "ops@example.com";
    p.Host = "127.0.0.1";
    p.Port = std::to_string(port);
    p.Subject = "网关报警 gateway alarm";
    p.Message = "一号车间";
    p.TlsVerify = false;
    return p;
  }
  // Returns whatever Send printed to stdout. The tests read an empty string as a delivery and a
  // leading "***" as a reported failure.
  std::string SendLogged(EmailAgent& agent, const emailParam& p, const model::AlarmHistory& a) {
    testing::internal::CaptureStdout();
    agent.Send(p, a);
    return testing::internal::GetCapturedStdout();
  }

  testsupport::TempDir dir_;
  // The fields in AlarmHistory order, as the expected body below shows: event name, alarm type,
  // tag, quality, value, description and time. The last field, 4, does not appear in the body.
  const model::AlarmHistory alarm_{"hot", "AlarmTrigger", "user.temp",           "Good",
                                   "95",  "温度过高",     "2024-12-10 08:05:00", 4};
};

TEST_F(EmailTest, PlainServerGetsTheMail) {
  testsupport::Process server;
  const std::string box = dir_ / "plain";
  int port = StartPlain(server, box);
  EmailAgent agent;
  // The second alarm has an empty Content, so its body must still carry the description label with
  // nothing between the brackets.
  auto noContent = alarm_;
  noContent.Content = "";
  std::string out = SendLogged(agent, Conf(port), alarm_) + SendLogged(agent, Conf(port), noContent);
  EXPECT_EQ(out, "");
  auto mails = Box(box);
  ASSERT_EQ(mails.size(), 2u) << mails.dump() << out;
  std::vector<std::string> bodies;
  for (const auto& m : mails) {
    EXPECT_EQ(m["from"], "alarm@example.com");
    EXPECT_EQ(m["to"], "ops@example.com");
    EXPECT_EQ(m["subject"], "网关报警 gateway alarm");
    EXPECT_EQ(m["type"], "text/html");
    EXPECT_EQ(m["charset"], "utf-8");
    EXPECT_TRUE(m["date"].get<bool>());
    EXPECT_TRUE(m["id"].get<bool>());
    bodies.push_back(m["body"]);
  }
  // Sorting makes the order in which the Maildir lists the two mails irrelevant. The bodies first
  // differ after "报警描述:[". There "]" (byte 0x5D) is smaller than the first UTF-8 byte of 温 (0xE6),
  // so the empty description sorts first.
  std::sort(bodies.begin(), bodies.end());
  // The message comes first, in brackets and followed by two spaces. Then each alarm field appears
  // as label:[value] followed by one space, which leaves a trailing space at the end.
  EXPECT_EQ(bodies[1],
            "报警消息内容:[一号车间]  报警记录-> 事件名称:[hot] 报警触发or报警解除:[AlarmTrigger] 任务点:[user.temp] "
            "发生报警时的质量:[Good] 发生报警时的值:[95] 报警描述:[温度过高] 发生时间:[2024-12-10 08:05:00] ");
  EXPECT_NE(bodies[0].find("报警描述:[] 发生时间"), std::string::npos) << bodies[0];
}

// Values holding markup characters arrive escaped: the reader sees them as
// they are, the body holds no tag and every "&" starts a reference.
TEST_F(EmailTest, ValuesAreEscaped) {
  testsupport::Process server;
  const std::string box = dir_ / "escaped";
  int port = StartPlain(server, box);
  EmailAgent agent;
  // The value holds "<", ">", "&" and double quotes, so every one of those escapes must show up in
  // the body.
  const std::string v = "<b>x</b> & \"y\"";
  auto conf = Conf(port);
  conf.Message = "a & b's";
  auto a = alarm_;
  a.TagId = "t<1>";
  a.CurrentValue = v;
  a.Content = v;
  EXPECT_EQ(SendLogged(agent, conf, a), "");
  auto mails = Box(box);
  ASSERT_EQ(mails.size(), 1u) << mails.dump();
  const auto& m = mails[0];
  // The raw body must hold the value with &lt;, &gt;, &amp; and &quot;, bracketed exactly as it
  // was sent.
  EXPECT_NE(m["body"].get<std::string>().find("[&lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;]"), std::string::npos)
      << m["body"];
  EXPECT_TRUE(m["wellFormed"].get<bool>()) << m["body"];
  // No tags at all: the "<b>" of the value must not reach the parser as markup.
  EXPECT_EQ(m["tags"], json::array()) << m["body"];
  // After references are resolved, the reader's text equals the unescaped values. Any double
  // escaping would leave a literal "&amp;" in this text.
  EXPECT_EQ(m["shown"],
            "报警消息内容:[a & b's]  报警记录-> 事件名称:[hot] 报警触发or报警解除:[AlarmTrigger] 任务点:[t<1>] "
            "发生报警时的质量:[Good] 发生报警时的值:[" +
                v + "] 报警描述:[" + v + "] 发生时间:[2024-12-10 08:05:00] ");
}

TEST_F(EmailTest, FailuresSendNothing) {
  testsupport::Process server;
  const std::string box = dir_ / "f";
  // The server started by StartPlain offers no STARTTLS, so a configuration with a password must
  // not authenticate over it.
  int port = StartPlain(server, box);
  EmailAgent agent;
  // A password and a server without STARTTLS: never sent in the clear.
  auto withPassword = Conf(port);
  withPassword.Password = "s3cret-pw";
  std::string out = SendLogged(agent, withPassword, alarm_);
  // rfind with a start of 0 only matches at position 0, so this checks that the output begins with
  // "***".
  EXPECT_EQ(out.rfind("***", 0), 0u) << out;
  // The failure line must not carry the password.
  EXPECT_EQ(out.find("s3cret-pw"), std::string::npos) << out;
  // A port that is not a number: an ERROR line with the group and the port.
  auto badPort = Conf(port);
  badPort.Port = "25x";
  out = SendLogged(agent, badPort, alarm_);
  // The port "25x" is not a number, so the ERROR line must name both the Email logger and the port
  // in brackets.
  EXPECT_NE(out.find("ERROR Email"), std::string::npos) << out;
  EXPECT_NE(out.find("[25x]"), std::string::npos) << out;
  // Neither failure may leave a message in the box.
  EXPECT_TRUE(Box(box).empty());
}

TEST_F(EmailTest, StartTLSWithAuthentication) {
  const int port = testsupport::FreeLoopbackPort();
  const std::string box = dir_ / "tls";
  testsupport::Process server;
  // The scripted server requires STARTTLS before mail and TLS before AUTH, and it accepts only one
  // login pair.
  ASSERT_TRUE(server.Start(
      {"/usr/bin/python3", dir_ / "starttls.py", std::to_string(port), dir_ / "cert.pem", dir_ / "key.pem", box},
      dir_ / "starttls.log"));
  ASSERT_TRUE(WaitListening(port));
  EmailAgent agent;
  auto conf = Conf(port);
  conf.Password = "s3cret-pw";
  // The self-signed server is refused unless told otherwise.
  conf.TlsVerify = true;
  // With checks on, the self-signed certificate makes the send fail before any mail is queued.
  std::string out = SendLogged(agent, conf, alarm_);
  EXPECT_EQ(out.rfind("***", 0), 0u) << out;
  EXPECT_TRUE(Box(box).empty());
  // The same configuration with checks off authenticates and delivers.
  conf.TlsVerify = false;
  out = SendLogged(agent, conf, alarm_);
  EXPECT_EQ(out, "");
  // A wrong password is refused by the server.
  conf.Password = "wrong";
  out = SendLogged(agent, conf, alarm_);
  EXPECT_EQ(out.rfind("***", 0), 0u) << out;
  // Exactly one message arrives, from the attempt with checks off and the right password. The
  // server log is printed when this fails.
  auto mails = Box(box);
  ASSERT_EQ(mails.size(), 1u) << mails.dump() << testsupport::ReadFile(dir_ / "starttls.log");
  EXPECT_EQ(mails[0]["subject"], "网关报警 gateway alarm");
}

TEST_F(EmailTest, ImplicitTLSOnPort465) {
  // Binding a port below 1024 needs root, and another process may already hold 465. In either case
  // the test is skipped rather than failed.
  if (::geteuid() != 0 || !PortFree(465)) GTEST_SKIP() << "port 465 is not available here";
  testsupport::Process server;
  const std::string box = dir_ / "smtps";
  // The extra aiosmtpd arguments make the server speak TLS from the first byte. The configuration
  // differs from the plain tests only in its port.
  StartPlain(server, box, {"--smtpscert", dir_ / "cert.pem", "--smtpskey", dir_ / "key.pem"}, 465);
  EmailAgent agent;
  auto conf = Conf(465);
  conf.TlsVerify = true;
  std::string out = SendLogged(agent, conf, alarm_);
  EXPECT_EQ(out.rfind("***", 0), 0u) << out;
  conf.TlsVerify = false;
  out = SendLogged(agent, conf, alarm_);
  EXPECT_EQ(out, "");
  EXPECT_EQ(Box(box).size(), 1u);
}

TEST_F(EmailTest, AServerThatNeverAnswersEndsByTheTimeLimit) {
  int silent = 0;
  // The socket made by Listen is never read from or written to, so a client that connects to
  // `silent` never gets a greeting.
  int l = testsupport::Listen(&silent);
  ASSERT_GE(l, 0);
  testsupport::Process server;
  const std::string box = dir_ / "after";
  int port = StartPlain(server, box);

  EmailAgent agent;
  // The limit is 2 s, while the check below allows 10 s. A slow machine still passes, but a send
  // that hangs does not.
  agent.timeout = 2s;
  auto t0 = std::chrono::steady_clock::now();
  std::string out = SendLogged(agent, Conf(silent), alarm_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(out.rfind("***", 0), 0u) << out;
  // The same agent then delivers to a working server, so a timed-out attempt leaves the agent
  // usable.
  out = SendLogged(agent, Conf(port), alarm_);  // the next alarm goes out
  EXPECT_EQ(out, "");
  EXPECT_EQ(Box(box).size(), 1u);
  ::close(l);
}

TEST(EmailHeaderTest, EncodedWords) {
  // Pure ASCII text passes through unchanged, and non-ASCII text becomes a UTF-8 B encoded word.
  EXPECT_EQ(EncodeHeader("plain subject"), "plain subject");
  EXPECT_EQ(EncodeHeader("报警"), "=?UTF-8?B?5oql6K2m?=");
  // Long texts are cut between characters.
  std::string longText;
  // 40 three-byte characters give 120 bytes, more than one encoded word may carry under RFC 2047.
  // The result must be folded with CRLF and a space into several words, each cut on a character
  // boundary.
  for (int i = 0; i < 40; ++i) longText += "警";
  auto enc = EncodeHeader(longText);
  EXPECT_NE(enc.find("?=\r\n =?UTF-8?B?"), std::string::npos);
}

TEST(EmailDecodeTest, EveryMemberIsText) {
  emailParam p;
  // A numeric port is accepted.
  EXPECT_TRUE(DecodeEmailParam(json::parse(R"({"host":"h","port":25})"), p));
  emailParam q;
  // A text tlsVerify makes decoding fail. The port decoded before it keeps its value, TlsVerify is
  // still true and Password stays empty.
  EXPECT_FALSE(DecodeEmailParam(json::parse(R"({"host":"h","port":"25","x":1,"tlsVerify":"x"})"), q));
  EXPECT_EQ(q.Port, "25");
  EXPECT_TRUE(q.TlsVerify);
  EXPECT_EQ(q.Password, "");
}

}  // namespace
}  // namespace left::alarmhandlers::email
