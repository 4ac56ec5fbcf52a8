// Machine figures on fixture texts, a tmpfs that the test mounts and
// interfaces in a network namespace that the test makes.
#include "left/handlers/system/figures.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/opendb.h"

namespace left::handlers::system {
namespace {

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before it is read.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(FiguresTest, ProcessorSamples) {
  testsupport::TempDir d;
  // Only the first "cpu" line counts: idle 700 and total 100+100+700+100 = 1000. The "cpu0" and
  // "intr" lines are ignored.
  Write(d / "a", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 1 1 1\nintr 5\n");
  Write(d / "b", "cpu  200 0 200 1300 100 0 0 0 0 0\n");
  auto a = getCPUSample(d / "a");
  auto b = getCPUSample(d / "b");
  EXPECT_EQ(a, (std::pair<uint64_t, uint64_t>{700, 1000}));
  double usage = 0;
  ASSERT_TRUE(CPUUsage(a, b, usage));
  // b is (1300,1800), so 800 ticks passed and 600 of them were idle: 200 busy out of 800 is
  // 25.00%.
  EXPECT_EQ(CPURecord(usage, 7), (model::GoRecord{"system.CPU_USAGE", model::QUALITY_GOOD, "25.00%", 7}));
  EXPECT_FALSE(CPUUsage(a, a, usage));  // the same total: no value

  // A field that is not a number: one "Error: " line, the field counts 0.
  Write(d / "c", "intr 1\ncpu  100 x 100 700\n");
  testing::internal::CaptureStdout();
  auto c = getCPUSample(d / "c");
  std::string out = testing::internal::GetCapturedStdout();
  // The "intr" line is skipped. "x" is field 2 and counts 0, so total is 100+0+100+700 = 900 and
  // idle stays 700.
  EXPECT_EQ(c, (std::pair<uint64_t, uint64_t>{700, 900}));
  EXPECT_EQ(out, "Error:  2 x parsing \"x\": invalid syntax\n");
  EXPECT_EQ(getCPUSample(d / "missing"), (std::pair<uint64_t, uint64_t>{0, 0}));
  Write(d / "e", "intr 1\n");
  // A file without a "cpu" line gives (0,0), the same as a missing file.
  EXPECT_EQ(getCPUSample(d / "e"), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST(FiguresTest, Memory) {
  testsupport::TempDir d;
  Write(d / "m", "MemTotal:         512 kB\nMemFree:          256 kB\nBuffers:  1 kB\nCached:   2 kB\nX: 1\n");
  auto m = getMEMSample(d / "m");
  // 512 kB over 1024 is 0.5 MiB and 256 kB is 0.25 MiB. "X: 1" becomes "X:1" after spaces are
  // removed, which is too short, so it is skipped.
  EXPECT_DOUBLE_EQ(m.All, 0.5);
  EXPECT_DOUBLE_EQ(m.Free, 0.25);
  auto rs = MemoryRecords(m, {}, 9);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0], (model::GoRecord{"system.MEMORY", model::QUALITY_GOOD, R"(["0.50","0.25","50.00%"])", 9}));
  EXPECT_EQ(rs[1], (model::GoRecord{"system.ALL_NET", model::QUALITY_GOOD, "null", 9}));
  EXPECT_EQ(MemoryRecords(m, {"eth0", "wlan0"}, 9)[1].Val, R"(["eth0","wlan0"])");

  Write(d / "n", "MemTotal:         512 kB\nBuffers:  1 kB\n");
  testing::internal::CaptureStdout();
  // With no MemFree line, Free stays 0, so MemoryRecords prints its error line and returns
  // nothing.
  auto none = MemoryRecords(getMEMSample(d / "n"), {"eth0"}, 9);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "查询内存信息出错\n");
  EXPECT_TRUE(none.empty());
  // A text that is not a number stops the reading: figures found so far.
  Write(d / "p", "MemTotal:         512 kB\nMemFree:     2x56 kB\n");
  // "2x56" fails to parse, so reading stops with Free still 0, although All was already set.
  EXPECT_EQ(getMEMSample(d / "p").Free, 0);
}

TEST(FiguresTest, StorageOfAMountedTmpfs) {
  testsupport::TempDir d;
  if (::mount("tmpfs", d.path().c_str(), "tmpfs", 0, "size=64m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  }
  // The figures are taken before the unmount. The empty 64 MiB tmpfs then reports 64.00 total,
  // 64.00 free and 0.00% used.
  auto disk = DiskUsage(d.path());
  ::umount(d.path().c_str());
  EXPECT_EQ(StorageRecord(disk, 3), (model::GoRecord{"system.STORAGE", model::QUALITY_GOOD,
                                                     R"(["64.00","64.00","0.00%"])", 3}));
  // Unreadable statistics: all 0.
  auto none = DiskUsage(d / "missing");
  // A missing path makes statvfs fail, and StorageRecord's zero-total branch gives 0.00%.
  EXPECT_EQ(StorageRecord(none, 3).Val, R"(["0.00","0.00","0.00%"])");
}

// Runs GetLocalNetDeviceNames in a new network namespace, before and after
// `setup` (shell commands run there).
std::pair<std::string, std::string> NamesInNamespace(const std::string& setup, bool& ok) {
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = ::fork();
  // The child unshares a network namespace so that interface changes stay out of the host. Exit
  // codes 3 and 4 mark unshare and setup failures, which the parent sees as ok being false.
  if (pid == 0) {
    ::close(p[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(3);
    auto join = [](const std::vector<std::string>& v) {
      std::string s;
      for (const auto& n : v) s += n + ",";
      return s;
    };
    std::string out = join(GetLocalNetDeviceNames()) + "\n";
    if (std::system(setup.c_str()) != 0) ::_exit(4);
    out += join(GetLocalNetDeviceNames()) + "\n";
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string text;
  char buf[512];
  // The parent closed its own write end first, so read returns 0 once the child exits and its end
  // closes.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  auto nl = text.find('\n');
  if (nl == std::string::npos) return {};
  // The text is "before\nafter\n". Taking size - nl - 2 characters after the first newline drops
  // the final newline from the second part.
  return {text.substr(0, nl), text.substr(nl + 1, text.size() - nl - 2)};
}

TEST(FiguresTest, InterfacesInANetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  bool ok = false;
  auto [before, after] = NamesInNamespace(
      "ip link add gwv0 type veth peer name gwv1 && ip addr add 192.0.2.1/24 dev gwv0 && ip link set gwv0 up", ok);
  ASSERT_TRUE(ok) << "unshare or ip failed";
  EXPECT_EQ(before, "");  // only lo, down and without an address
  EXPECT_EQ(after, "gwv0,");
  // The braced order is All, Used, Free, so Free is 1 and both records are produced. With no
  // names, the network value is the text null.
  EXPECT_EQ(MemoryRecords({1, 0, 1, 0, 0}, {}, 1)[1].Val, "null");
}

}  // namespace
}  // namespace left::handlers::system
