// A private Mosquitto broker for tests, on free loopback ports in a temporary
// folder, with four listeners:
//   plain      user name and password (password file);
//   tls        one-way TLS (server certificate signed by the test CA) plus
//              user name and password;
//   mutual     TLS that requires a client certificate signed by the test CA;
//   wronghost  TLS with a certificate signed by the test CA for another
//              host name ("broker.invalid"), for host name checks;
//   acl        user name and password through the dynamic security plugin,
//              where subscriptions to "forbidden/#" are refused (SUBACK
//              0x80; the plain listener's ACL file would grant them).
// The certificates are made with openssl when the broker is created. Also a
// second CA ("other CA") that signed nothing the broker uses.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/configdb.h"
#include "tests/support/process.h"

namespace testsupport {

class Mosquitto {
 public:
  // Makes the files and starts the broker; throws std::runtime_error when it
  // does not come up.
  Mosquitto();
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  int PlainPort() const { return ports_[0]; }
  int TlsPort() const { return ports_[1]; }
  int MutualTlsPort() const { return ports_[2]; }
  int WrongHostTlsPort() const { return ports_[3]; }
  int AclPort() const { return ports_[4]; }
  std::string PlainUri() const { return "tcp://127.0.0.1:" + std::to_string(PlainPort()); }
  std::string TlsUri() const { return "ssl://127.0.0.1:" + std::to_string(TlsPort()); }
  std::string MutualTlsUri() const { return "ssl://127.0.0.1:" + std::to_string(MutualTlsPort()); }
  std::string WrongHostTlsUri() const { return "ssl://127.0.0.1:" + std::to_string(WrongHostTlsPort()); }
  std::string AclUri() const { return "tcp://127.0.0.1:" + std::to_string(AclPort()); }

  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }

  std::string Dir() const { return dir_.path(); }
  std::string CaFile() const { return dir_ / "ca.crt"; }
  std::string OtherCaFile() const { return dir_ / "other-ca.crt"; }
  std::string ClientCertFile() const { return dir_ / "client.crt"; }
  std::string ClientKeyFile() const { return dir_ / "client.key"; }
  // A client certificate signed by the other CA, and its key.
  std::string ForeignClientCertFile() const { return dir_ / "foreign.crt"; }
  std::string ForeignClientKeyFile() const { return dir_ / "foreign.key"; }

  // Ends the broker (its sessions are lost: persistence is off).
  void Stop();
  // Starts it again on the same ports; throws when it does not come up.
  void Start();
  void Restart();
  // SIGSTOP / SIGCONT: the broker keeps its sockets but answers nothing.
  void Pause();
  void Resume();
  bool Running();

  // The broker's own log so far (for failure messages).
  std::string Log() const;

  // mosquitto_pub on the plain listener; true when it succeeded.
  bool Publish(const std::string& topic, const std::string& payload, int qos = 1, bool retained = false) const;

 private:
  void MakeFiles();
  void WriteConfig();
  bool StartOnce(std::string* why);

  TempDir dir_;
  std::string user_ = "gwuser";
  std::string password_ = "gw-Pass;word@1";
  std::vector<int> ports_;
  Process proc_;
  bool paused_ = false;
};

// One received message as mosquitto_sub printed it.
struct SubMessage {
  std::string topic;
  std::string payload;
};

// A mosquitto_sub on the broker's plain listener that collects messages of
// `topics` (payloads on one line each). The constructor returns once the
// subscription is in place (a probe message went through). The limits of its
// waits are kTimeScale times as long in a sanitizer build (timescale.h).
class MosquittoSub {
 public:
  MosquittoSub(const Mosquitto& broker, const std::vector<std::string>& topics);
  ~MosquittoSub();
  MosquittoSub(const MosquittoSub&) = delete;
  MosquittoSub& operator=(const MosquittoSub&) = delete;

  // Every message received so far, probes left out.
  std::vector<SubMessage> Messages() const;
  // Waits for a message on `topic`; its payload, or nothing after `timeout`.
  std::optional<std::string> WaitFor(const std::string& topic,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The payloads received on `topic` so far, in order.
  std::vector<std::string> OnTopic(const std::string& topic) const;
  // Waits until `topic` has at least `n` messages, or `limit` passed; the
  // payloads on it then.
  std::vector<std::string> WaitCount(const std::string& topic, size_t n,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  std::vector<SubMessage> Parse(bool with_probes) const;

  const Mosquitto& broker_;
  std::string out_path_;
  std::string probe_topic_;
  Process proc_;
};

}  // namespace testsupport
