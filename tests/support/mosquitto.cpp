/*
 * Runs a private mosquitto broker with five loopback listeners and drives it, and any subscribers,
 * through the mosquitto command-line tools. MakeFiles runs once per broker and makes the CA and
 * leaf certificates, the password file and the dynamic security file. WriteConfig writes
 * mosquitto.conf for the current ports_, and StartOnce starts the broker and waits until every
 * listener accepts. The constructor and Start retry StartOnce when a port was taken before the
 * broker bound it. MosquittoSub runs mosquitto_sub with its output in a file inside the broker's
 * folder and rereads that whole file on each query.
 */
#include "tests/support/mosquitto.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/timescale.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Writes in binary with truncation, so the file holds exactly `text`. The stream is checked after
// writing, so a failed open or write throws.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Any nonzero exit throws with the full command line and its output.
void Run(const std::vector<std::string>& argv) {
  std::string out;
  if (RunCommand(argv, &out) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd + "\n" + out);
  }
}

// A CA: self-signed certificate and key.
void MakeCa(const TempDir& d, const std::string& name, const std::string& cn) {
  // Writes name.key and name.crt into `d`, valid for three days. -nodes leaves the key
  // unencrypted, so the broker reads it without a passphrase.
  Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       d / (name + ".key"), "-out", d / (name + ".crt"), "-days", "3", "-subj", "/CN=" + cn});
}

// A leaf certificate signed by `ca` with the extensions in `ext`.
void MakeLeaf(const TempDir& d, const std::string& name, const std::string& ca, const std::string& cn,
              const std::string& ext, int serial) {
  // The extension file is written first because the x509 step below reads it through -extfile.
  WriteFile(d / (name + ".ext"), ext);
  Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       d / (name + ".key"), "-out", d / (name + ".csr"), "-subj", "/CN=" + cn});
  // Each leaf passes its own serial (2 to 5), so the leaves that "ca" signs carry different
  // serials.
  Run({"openssl", "x509", "-req", "-in", d / (name + ".csr"), "-CA", d / (ca + ".crt"), "-CAkey", d / (ca + ".key"),
       "-set_serial", std::to_string(serial), "-days", "3", "-extfile", d / (name + ".ext"), "-out",
       d / (name + ".crt")});
}

// The broker's dynamic security plugin, wherever the multiarch folder is.
std::string DynsecPlugin() {
  const char* name = "mosquitto_dynamic_security.so";
  std::error_code ec;
  // The first match in a subfolder of /usr/lib wins, for example a multiarch folder. The
  // error_code keeps a missing /usr/lib from throwing, and the plain /usr/lib path is the
  // fallback.
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib", ec)) {
    auto p = e.path() / name;
    if (std::filesystem::exists(p, ec)) return p.string();
  }
  return std::string("/usr/lib/") + name;
}

}  // namespace

Mosquitto::Mosquitto() {
  MakeFiles();
  std::string why;
  // Up to six attempts. Each attempt draws five distinct ports, because FreeLoopbackPort can
  // return the same port twice.
  for (int attempt = 0; attempt < 6; ++attempt) {
    std::set<int> distinct;
    while (distinct.size() < 5) {
      int p = FreeLoopbackPort();
      if (p <= 0) throw std::runtime_error("no free loopback port");
      distinct.insert(p);
    }
    // The std::set sorts the ports, so ports_ is in ascending order rather than draw order.
    ports_.assign(distinct.begin(), distinct.end());
    if (StartOnce(&why)) return;
    // another test took a port between our probe and the broker's bind
    if (why.find("Address already in use") == std::string::npos) break;
  }
  // Reached after six "Address already in use" failures, or at once after any other failure.
  throw std::runtime_error("mosquitto did not start: " + why);
}

Mosquitto::~Mosquitto() { Stop(); }

void Mosquitto::MakeFiles() {
  // the broker drops to its own user: the folder and files must be readable
  chmod(dir_.path().c_str(), 0755);
  const TempDir& d = dir_;
  // "other-ca" signs only the foreign client certificate, and the config lists only ca.crt as a
  // cafile.
  MakeCa(d, "ca", "gw test ca");
  MakeCa(d, "other-ca", "gw other ca");
  const std::string server_ext = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  MakeLeaf(d, "server", "ca", "localhost", server_ext + "subjectAltName=IP:127.0.0.1,DNS:localhost\n", 2);
  MakeLeaf(d, "wronghost", "ca", "broker.invalid", server_ext + "subjectAltName=DNS:broker.invalid\n", 3);
  const std::string client_ext = "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n";
  MakeLeaf(d, "client", "ca", "gwclient", client_ext, 4);
  MakeLeaf(d, "foreign", "other-ca", "gwforeign", client_ext, 5);
  // -c creates the password file and -b takes the password from the command line.
  Run({"mosquitto_passwd", "-b", "-c", d / "passwd", user_, password_});
  // the dynamic security plugin's file: our user may publish and subscribe
  // anything but subscriptions to "forbidden/#"
  Run({"mosquitto_ctrl", "dynsec", "init", d / "dynsec.json", user_, password_});
  // The file that mosquitto_ctrl creates is edited: the three ACLs are appended to every role
  // named "admin". The deny rule has priority 10, while the two allow rules set none.
  auto js = nlohmann::json::parse(ReadFile(d / "dynsec.json"));
  bool edited = false;
  for (auto& role : js["roles"]) {
    if (role.value("rolename", "") != "admin") continue;
    role["acls"].push_back(
        {{"acltype", "subscribePattern"}, {"topic", "forbidden/#"}, {"allow", false}, {"priority", 10}});
    role["acls"].push_back({{"acltype", "subscribePattern"}, {"topic", "#"}, {"allow", true}});
    role["acls"].push_back({{"acltype", "publishClientSend"}, {"topic", "#"}, {"allow", true}});
    edited = true;
  }
  // Throws when no role named "admin" was found in the file.
  if (!edited) throw std::runtime_error("unexpected dynamic security file");
  WriteFile(d / "dynsec.json", js.dump(1, '\t'));
  // Covers the keys too. Any file added later in MakeFiles must come before this loop to become
  // readable.
  for (const auto& e : std::filesystem::directory_iterator(d.path())) chmod(e.path().c_str(), 0644);
}

void Mosquitto::WriteConfig() {
  const TempDir& d = dir_;
  std::ostringstream c;
  // per_listener_settings true makes each listener's authentication lines below apply to that
  // listener alone.
  c << "per_listener_settings true\n"
       "persistence false\n"
       // a test subscriber that lags behind a burst gets every message
       "max_queued_messages 0\n"
       "log_dest stderr\n"
       "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
       "connection_messages true\n";
  auto tls = [&](const std::string& cert) {
    c << "cafile " << d / "ca.crt"
      << "\ncertfile " << d / (cert + ".crt") << "\nkeyfile " << d / (cert + ".key") << "\n";
  };
  auto password = [&] {
    c << "allow_anonymous false\npassword_file " << d / "passwd"
      << "\n";
  };
  // ports_[0] is plain TCP with a password.
  c << "\nlistener " << ports_[0] << " 127.0.0.1\n";
  password();
  // ports_[1] is TLS with the localhost certificate plus a password.
  c << "\nlistener " << ports_[1] << " 127.0.0.1\n";
  password();
  tls("server");
  // ports_[2] is TLS that requires a client certificate chained to ca.crt, with no password.
  c << "\nlistener " << ports_[2] << " 127.0.0.1\nallow_anonymous true\nrequire_certificate true\n";
  tls("server");
  c << "\nlistener " << ports_[3] << " 127.0.0.1\n";
  password();
  tls("wronghost");
  // ports_[4] uses the dynamic security plugin with the edited dynsec.json.
  c << "\nlistener " << ports_[4] << " 127.0.0.1\nplugin " << DynsecPlugin() << "\n"
    << "plugin_opt_config_file " << d / "dynsec.json"
    << "\n";
  WriteFile(d / "mosquitto.conf", c.str());
  chmod((d / "mosquitto.conf").c_str(), 0644);
}

bool Mosquitto::StartOnce(std::string* why) {
  // The config is rewritten on every attempt because ports_ may have changed since the last one.
  WriteConfig();
  const std::string log = dir_ / "mosquitto.log";
  std::string err;
  // With log_dest stderr, the broker's log ends up in mosquitto.log, which Log reads back.
  if (!proc_.Start({"mosquitto", "-c", dir_ / "mosquitto.conf"}, log, &err)) {
    *why = err;
    return false;
  }
  // A new process is not paused, whatever the previous one was.
  paused_ = false;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    // A broker that has already exited, for example on a failed bind, leaves the reason in its
    // log. The constructor and Start search that log for "Address already in use".
    if (!proc_.Running()) {
      *why = Log();
      return false;
    }
    bool all = true;
    // Ready only when all five listeners accept; otherwise the loop polls again every 20 ms for up
    // to 20 s.
    for (int p : ports_) all = all && CanConnect(p);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *why = "no listener accepted in time\n" + Log();
  // On timeout the broker is stopped, so a half-started process does not linger.
  proc_.Stop();
  return false;
}

void Mosquitto::Stop() {
  paused_ = false;
  proc_.Stop();
}

// Does nothing while the broker runs. It keeps the same ports_ and retries every 200 ms only while
// the failure is "Address already in use" and the 20 s deadline has not passed.
void Mosquitto::Start() {
  if (proc_.Running()) return;
  std::string why;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!StartOnce(&why)) {
    if (why.find("Address already in use") == std::string::npos || Clock::now() > deadline)
      throw std::runtime_error("mosquitto did not start again: " + why);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void Mosquitto::Restart() {
  Stop();
  Start();
}

void Mosquitto::Pause() {
  // A failed signal throws; paused_ is set only after the signal succeeds.
  if (!proc_.Signal(SIGSTOP)) throw std::runtime_error("cannot stop the broker");
  paused_ = true;
  // Returns once the process is really stopped.
  WaitStopped(proc_.pid());
}

void Mosquitto::Resume() {
  // The result of the signal is ignored, and paused_ is cleared either way.
  proc_.Signal(SIGCONT);
  paused_ = false;
}

bool Mosquitto::Running() { return proc_.Running(); }

std::string Mosquitto::Log() const { return ReadFile(dir_ / "mosquitto.log"); }

// Publishes through PlainPort() with the broker's user and password; the result is true only when
// mosquitto_pub exits with 0.
bool Mosquitto::Publish(const std::string& topic, const std::string& payload, int qos, bool retained) const {
  std::vector<std::string> argv = {
      "mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(PlainPort()), "-u", user_, "-P", password_, "-t",
      topic,           "-m", payload,     "-q", std::to_string(qos)};
  if (retained) argv.push_back("-r");
  return RunCommand(argv) == 0;
}

MosquittoSub::MosquittoSub(const Mosquitto& broker, const std::vector<std::string>& topics) : broker_(broker) {
  // The shared atomic counter gives each subscriber in the process its own output file and probe
  // topic, even when they are created from several threads.
  static std::atomic<int> counter{0};
  int n = counter++;
  out_path_ = broker.Dir() + "/sub-" + std::to_string(n) + ".out";
  probe_topic_ = "gwtest/probe/" + std::to_string(getpid()) + "/" + std::to_string(n);
  std::vector<std::string> argv = {
      "mosquitto_sub",   "-h", "127.0.0.1", "-p", std::to_string(broker.PlainPort()), "-u", broker.User(), "-P",
      broker.Password(), "-q", "1",         "-v"};
  for (const auto& t : topics) {
    argv.push_back("-t");
    argv.push_back(t);
  }
  // The probe topic is subscribed together with the caller's topics.
  argv.push_back("-t");
  argv.push_back(probe_topic_);
  std::string err;
  if (!proc_.Start(argv, out_path_, &err)) throw std::runtime_error(err);
  auto deadline = Clock::now() + std::chrono::seconds(20);
  // The subscriber is ready once a probe published after its subscription comes back. The probe is
  // republished every 300 ms because QoS 0 messages sent before the subscription took effect are
  // never delivered.
  while (Clock::now() < deadline) {
    broker.Publish(probe_topic_, "probe", 0);
    auto until = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < until) {
      for (const auto& m : Parse(true))
        if (m.topic == probe_topic_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // If mosquitto_sub has exited, the loop stops early and the constructor throws with its
    // output.
    if (!proc_.Running()) break;
  }
  throw std::runtime_error("mosquitto_sub did not subscribe: " + ReadFile(out_path_));
}

MosquittoSub::~MosquittoSub() { proc_.Stop(); }

std::vector<SubMessage> MosquittoSub::Parse(bool with_probes) const {
  std::vector<SubMessage> out;
  std::istringstream in(ReadFile(out_path_));
  std::string line;
  while (std::getline(in, line)) {
    // The line is split at the first space, so "a/b hello world" gives topic "a/b" and payload
    // "hello world". A line without a space gives an empty payload.
    auto sp = line.find(' ');
    SubMessage m;
    m.topic = line.substr(0, sp);
    if (sp != std::string::npos) m.payload = line.substr(sp + 1);
    if (!with_probes && m.topic == probe_topic_) continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<SubMessage> MosquittoSub::Messages() const { return Parse(false); }

std::optional<std::string> MosquittoSub::WaitFor(const std::string& topic, std::chrono::milliseconds timeout) const {
  // Scaled lengthens the timeout in sanitizer builds.
  auto deadline = Clock::now() + Scaled(timeout);
  for (;;) {
    // The whole file is reread on each pass, and the first, earliest message on `topic` is
    // returned.
    for (const auto& m : Parse(false))
      if (m.topic == topic) return m.payload;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> MosquittoSub::OnTopic(const std::string& topic) const {
  std::vector<std::string> out;
  for (const auto& m : Messages())
    if (m.topic == topic) out.push_back(m.payload);
  return out;
}

std::vector<std::string> MosquittoSub::WaitCount(const std::string& topic, size_t n,
                                                 std::chrono::milliseconds limit) const {
  auto deadline = Clock::now() + Scaled(limit);
  for (;;) {
    auto got = OnTopic(topic);
    // At the deadline this returns what has arrived, possibly fewer than `n`, so the caller must
    // check the size.
    if (got.size() >= n || Clock::now() >= deadline) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testsupport
