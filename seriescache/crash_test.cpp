// A writer killed with SIGKILL at random moments, many times over: every
// record whose push was reported as stored must come back once, in order,
// and intact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "seriescache/seriescache.h"
#include "seriescache/test_util.h"
#include "tests/support/configdb.h"

namespace seriescache {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kCapacity = 10;

std::string Payload(int64_t n) {
  std::string s = "n=" + std::to_string(n) + ";";
  uint64_t x = static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull;
  while (s.size() < 120) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += static_cast<char>('a' + x % 26);
  }
  return s;
}

int64_t NumberOf(const std::string& rec) {
  if (rec.rfind("n=", 0) != 0) return -1;
  int64_t n = std::atoll(rec.c_str() + 2);
  return rec == Payload(n) ? n : -1;
}

// Reports from the child: 'A' push attempted, 'P' push stored, 'D' popped.
struct Msg {
  char kind;
  int64_t n;
};

void Report(int fd, char kind, int64_t n) {
  char b[9];
  b[0] = kind;
  std::memcpy(b + 1, &n, 8);
  while (::write(fd, b, sizeof b) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void Child(const std::string& root, int64_t next, uint32_t seed, int fd) {
  ::alarm(20);  // never outlive a parent that failed to kill
  diag::SetSink([](bool, const std::string&) {});
  std::shared_ptr<ISeriesCache> c;
  if (New(root, "s", kCapacity, 1u << 30, c)) ::_exit(3);
  std::mt19937 rng(seed);
  for (;;) {
    uint32_t r = rng() % 9;
    if (r < 4) {
      Report(fd, 'A', next);
      if (!c->PushBackRecord(Payload(next))) Report(fd, 'P', next);
      ++next;
    } else if (r < 8) {
      std::string rec;
      if (!c->PopFrontRecord(rec)) Report(fd, 'D', NumberOf(rec));
    } else if (rng() % 50 == 0) {
      c->Close();
    }
  }
}

void ReadMsgs(int fd, std::string& buf, std::vector<Msg>& out) {
  char tmp[4096];
  for (;;) {
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
  }
  size_t i = 0;
  for (; i + 9 <= buf.size(); i += 9) {
    Msg m{buf[i], 0};
    std::memcpy(&m.n, buf.data() + i + 1, 8);
    out.push_back(m);
  }
  buf.erase(0, i);
}

TEST(CrashTest, KilledWriterLosesNothingReported) {
  testsupport::TempDir tmp;
  testing::DiagLines diag;
  const std::string store = tmp / "s";
  const uint32_t seed = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::set<int64_t> attempted, stored;
  int64_t next = 1, max_popped = 0;
  int rounds = 0, verified_records = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The kill comes at a random moment within the window; a slow machine
  // (or a sanitizer build) gets a wider window when rounds store nothing.
  uint32_t window_us = 100000;
  while ((rounds < 120 || stored.size() < 300) && rounds < 400 && std::chrono::steady_clock::now() < deadline) {
    ++rounds;
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      Child(tmp.path(), next, rng(), p[1]);
    }
    ::close(p[1]);
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    std::string buf;
    std::vector<Msg> msgs;
    // Kill at a random moment, reading reports meanwhile.
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % window_us);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pf{p[0], POLLIN, 0};
      ::poll(&pf, 1, static_cast<int>(left.count()));
      ReadMsgs(p[0], buf, msgs);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended by itself: " << status;
    ::fcntl(p[0], F_SETFL, 0);
    ReadMsgs(p[0], buf, msgs);
    ::close(p[0]);

    const size_t stored_before = stored.size();
    for (const auto& m : msgs) {
      if (m.kind == 'A') {
        attempted.insert(m.n);
        next = std::max(next, m.n + 1);
      } else if (m.kind == 'P') {
        stored.insert(m.n);
      } else if (m.kind == 'D') {
        ASSERT_TRUE(attempted.count(m.n)) << "popped a record never pushed: " << m.n;
        ASSERT_GT(m.n, max_popped) << "popped out of order or twice";
        max_popped = m.n;
      }
    }
    if (stored.size() == stored_before && window_us < 800000) window_us = window_us * 3 / 2;
    if (stored.size() > stored_before + 200 && window_us > 20000) window_us = window_us * 2 / 3;
    // A push in flight when the child died may or may not have been stored:
    // its number is never used again.
    ++next;

    // Check a copy of the store, so that the next child goes on with the
    // store exactly as the killed one left it.
    const std::string copy_root = tmp / "verify";
    fs::remove_all(copy_root);
    fs::create_directories(copy_root);
    if (fs::exists(store)) fs::copy(store, copy_root + "/s", fs::copy_options::recursive);
    diag.Clear();
    std::vector<int64_t> seen;
    {
      std::shared_ptr<ISeriesCache> c;
      ASSERT_FALSE(New(copy_root, "s", kCapacity, 1u << 30, c));
      for (;;) {
        std::string rec;
        if (c->PopFrontRecord(rec)) break;
        int64_t n = NumberOf(rec);
        ASSERT_GE(n, 0) << "corrupted record in round " << rounds;
        seen.push_back(n);
      }
    }
    EXPECT_FALSE(diag.Has("Retry read again")) << diag.All();
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << "order or duplicate, round " << rounds;
    for (int64_t n : seen) {
      ASSERT_TRUE(attempted.count(n)) << n;
      ASSERT_GT(n, max_popped) << "a popped record came back: " << n;
    }
    // Every stored record not yet popped is there; only the front one may
    // be missing, popped by the child after its last report.
    std::vector<int64_t> expect(stored.upper_bound(max_popped), stored.end());
    std::set<int64_t> have(seen.begin(), seen.end());
    for (size_t i = 0; i < expect.size(); ++i) {
      if (have.count(expect[i])) continue;
      ASSERT_EQ(i, 0u) << "lost stored record " << expect[i] << " in round " << rounds;
      ASSERT_TRUE(seen.empty() || seen.front() > expect[0]) << "lost stored record " << expect[0];
      max_popped = expect[0];  // popped unreported
    }
    verified_records += static_cast<int>(seen.size());
    fs::remove_all(copy_root);
  }
  EXPECT_GE(rounds, 20);
  EXPECT_GE(stored.size(), 50u);
  RecordProperty("rounds", rounds);
  std::printf("crash test: %d rounds, %zu records stored, %d verified\n", rounds, stored.size(), verified_records);
}

}  // namespace
}  // namespace seriescache
