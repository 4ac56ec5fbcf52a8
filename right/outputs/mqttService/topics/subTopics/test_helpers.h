// Shared pieces of the subscribe topic tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/configdb.h"
#include "tests/support/loopback.h"
#include "tests/support/mosquitto.h"
#include "tests/support/timescale.h"
#include "utils/mqtt/client.h"
#include "utils/sysApi/reboot.h"

namespace subtopics_test {

using namespace std::chrono_literals;

// Whether a thread named `name` runs in this process.
inline bool ThreadRuns(const std::string& name) {
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(t.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) return true;
  }
  return false;
}

// Counts restarts instead of restarting the machine.
class RecordingRebooter : public utils::sysApi::IRebooter {
 public:
  void Reboot() override {
    std::lock_guard lk(mu_);
    ++count_;
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  int Count() {
    std::lock_guard lk(mu_);
    return count_;
  }
  bool CalledOn(std::thread::id id) {
    std::lock_guard lk(mu_);
    for (auto t : threads_)
      if (t == id) return true;
    return false;
  }
  // Waits until `n` restarts were asked for and the restart task has ended.
  // The count goes up inside the restart call, and the task that made it is
  // under way until the call has returned: a restart asked for meanwhile is
  // dropped, as it would be on a device that restarts.
  bool WaitCount(int n, std::chrono::milliseconds t = 20s) {
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, testsupport::Scaled(t), [&] { return count_ >= n; })) return false;
    }
    return testsupport::WaitFor([] { return !ThreadRuns("mqtt-restart"); }, t);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::vector<std::thread::id> threads_;
};

// Installs a RecordingRebooter for the life of the object.
class RebootGuard {
 public:
  RebootGuard() : rec_(std::make_shared<RecordingRebooter>()), old_(utils::sysApi::SetRebooter(rec_)) {}
  ~RebootGuard() { utils::sysApi::SetRebooter(old_); }
  RecordingRebooter& operator*() { return *rec_; }
  RecordingRebooter* operator->() { return rec_.get(); }

 private:
  std::shared_ptr<RecordingRebooter> rec_;
  std::shared_ptr<utils::sysApi::IRebooter> old_;
};

// Runs the test in a private working directory (templates lie under "mqtt/").
class InDir {
 public:
  InDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~InDir() { std::filesystem::current_path(old_); }
  std::filesystem::path path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  std::filesystem::path old_;
};

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The payloads that came on `topic`, in arrival order.
inline std::vector<std::string> Payloads(const testsupport::MosquittoSub& sub, const std::string& topic) {
  std::vector<std::string> out;
  for (const auto& m : sub.Messages())
    if (m.topic == topic) out.push_back(m.payload);
  return out;
}

// Polls `pred` until it holds; false when `t` (scaled in a sanitizer build)
// runs out first.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds t = 20s) {
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(t);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A connected client on the broker's plain listener.
inline std::shared_ptr<utils::mqtt::Client> Connect(const testsupport::Mosquitto& broker, const std::string& name,
                                                    utils::mqtt::Handlers handlers = {}) {
  static std::atomic<int> seq{0};
  utils::mqtt::Options opt;
  opt.server_uri = broker.PlainUri();
  opt.client_id = name + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  opt.username = broker.User();
  opt.password = broker.Password();
  opt.connect_timeout = std::chrono::seconds(20);
  std::string err;
  std::shared_ptr<utils::mqtt::Client> c = utils::mqtt::Client::Create(opt, std::move(handlers), &err);
  EXPECT_TRUE(c) << err;
  if (c) {
    auto r = c->Connect();
    EXPECT_TRUE(r.ok()) << r.error;
  }
  return c;
}

}  // namespace subtopics_test
