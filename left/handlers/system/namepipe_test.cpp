// The modem pipe: the line table, and a real FIFO in a temporary folder.
#include "left/handlers/system/namepipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "leftcache/leftcache.h"
#include "tests/support/opendb.h"

namespace left::handlers::system {
namespace {

using model::QUALITY_BAD;
using model::QUALITY_GOOD;

TEST(ModemLineTest, Table) {
  struct Case {
    std::string line;
    model::Records want;
    std::string printed;
  };
  const int64_t ts = 42;
  const std::vector<Case> cases = {
      {"IMEI:1234|IMSI:5678|CSQ:20",
       {{"system.IMEI", QUALITY_GOOD, "1234", ts},
        {"system.IMSI", QUALITY_GOOD, "5678", ts},
        {"system.CSQ", QUALITY_GOOD, "20", ts}}},
      {"CSQ:99:-67", {{"system.CSQ", QUALITY_GOOD, "23", ts}}},
      {"CSQ:99:-51", {{"system.CSQ", QUALITY_GOOD, "31", ts}}},
      {"CSQ:99:-40 dBm", {{"system.CSQ", QUALITY_GOOD, "31", ts}}},
      {"CSQ:99:-52", {{"system.CSQ", QUALITY_GOOD, "-1", ts}}},
      {"CSQ:99:-53", {{"system.CSQ", QUALITY_GOOD, "30", ts}}},
      {"CSQ:99:-109", {{"system.CSQ", QUALITY_GOOD, "2", ts}}},
      {"CSQ:99:-110", {{"system.CSQ", QUALITY_GOOD, "-1", ts}}},
      {"CSQ:99:-111", {{"system.CSQ", QUALITY_GOOD, "1", ts}}},
      {"CSQ:99:-120", {{"system.CSQ", QUALITY_GOOD, "0", ts}}},
      {"CSQ:20:abc", {{"system.CSQ", QUALITY_GOOD, "20", ts}}, "转换出错: parsing \"abc\": invalid syntax\n"},
      {"CSQ:20:40000", {{"system.CSQ", QUALITY_GOOD, "20", ts}}, "转换出错: parsing \"40000\": value out of range\n"},
      {"CSQ:error:-67", {{"system.CSQ", QUALITY_BAD, "", ts}}},
      {"CSQ::-67", {{"system.CSQ", QUALITY_BAD, "", ts}}},
      {"qlbs:0,116.397128,39.916527",
       {{"system.LONGITUDE", QUALITY_GOOD, "116.397128", ts}, {"system.LATITUDE", QUALITY_GOOD, "39.916527", ts}}},
      {"qlbs:error",
       {{"system.LONGITUDE", QUALITY_BAD, "", ts}, {"system.LATITUDE", QUALITY_BAD, "", ts}},
       "获取定位信息出错\n"},
      {"qlbs:0,116.3", {}},  // fewer than three items
      {"qlbs:", {}},
      {"ICCID:8986", {}},
      {"CCID:8986", {{"system.ICCID", QUALITY_GOOD, "8986", ts}}},
      {"Cops:CMCC|Lac_ci:1A2B,3C4D",
       {{"system.Cops", QUALITY_GOOD, "CMCC", ts}, {"system.Lac_ci", QUALITY_GOOD, "1A2B,3C4D", ts}}},
      {"IMEI|imei:1|IMSI:error||:x|IMEI:",
       {{"system.IMSI", QUALITY_BAD, "", ts}, {"system.IMEI", QUALITY_BAD, "", ts}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testing::internal::CaptureStdout();
    auto got = ParseModemLine(c.line, ts);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(got, c.want);
  }
  // Location values go through the cache's precision like any Good decimal.
  leftcache::cache::InsertCache(ParseModemLine("qlbs:0,116.397128,39.916527", ts));
  model::GoRecord r;
  ASSERT_TRUE(leftcache::cache::GetCacheTag("system.LONGITUDE", r));
  EXPECT_EQ(r.Val, "116.397");
  ASSERT_TRUE(leftcache::cache::GetCacheTag("system.LATITUDE", r));
  EXPECT_EQ(r.Val, "39.917");
}

// A reader on a pipe in a temporary folder.
struct PipeFixture {
  testsupport::TempDir d;
  std::string path = d / "signal4g_pipe";
  NamePipeServer server;
  std::shared_ptr<LineChannel> lines = std::make_shared<LineChannel>(10);
  std::jthread reader;

  void Start() {
    reader = std::jthread([this](std::stop_token st) { server.ReadNamePipe(lines, st); });
  }
  void WriteOnce(const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  std::string Next() {
    auto l = lines->RecvFor(std::chrono::seconds(3));
    return l ? *l : "<none>";
  }
};

TEST(NamePipeTest, LinesThroughARealFifo) {
  PipeFixture f;
  ::umask(022);
  ASSERT_FALSE(f.server.CreateNamePipe(f.path));
  struct stat st {};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 less the umask
  f.Start();
  // Two lines in one write, "\r\n" removed.
  f.WriteOnce("IMEI:1|CSQ:20\r\nCCID:8986\n");
  EXPECT_EQ(f.Next(), "IMEI:1|CSQ:20");
  EXPECT_EQ(f.Next(), "CCID:8986");
  // A line longer than the buffer is joined.
  std::string big = "IMEI:" + std::string(10000 - 5, '7');
  f.WriteOnce(big + "\n");
  EXPECT_EQ(f.Next(), big);
  // A writer that opens and closes many times ends nothing.
  for (int i = 0; i < 50; ++i) f.WriteOnce("CSQ:" + std::to_string(i) + "\n");
  for (int i = 0; i < 50; ++i) ASSERT_EQ(f.Next(), "CSQ:" + std::to_string(i));
  // A line split over two writes.
  f.WriteOnce("IMSI:12");
  f.WriteOnce("34\n");
  EXPECT_EQ(f.Next(), "IMSI:1234");
  // Something already at the path is used as it is.
  EXPECT_FALSE(f.server.CreateNamePipe(f.path));
  f.reader.request_stop();
  f.reader.join();
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// A line past kMaxLine is dropped up to its newline, with one error line, and
// what follows is read as before; a line of kMaxLine is still taken.
TEST(NamePipeTest, ALineTooLongIsDroppedUpToItsNewline) {
  PipeFixture f;
  ASSERT_FALSE(f.server.CreateNamePipe(f.path));
  const size_t max = NamePipeServer::kMaxLine;
  testing::internal::CaptureStdout();
  f.Start();
  const std::string longest = "IMEI:" + std::string(max - 6, '7') + "\r";
  f.WriteOnce(longest + "\n" + "IMSI:" + std::string(max, '8') + "\nCSQ:20\n");
  EXPECT_EQ(f.Next(), longest.substr(0, longest.size() - 1));
  EXPECT_EQ(f.Next(), "CSQ:20");
  // Megabytes with no newline, in many writes, then the newline and a line.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the error lines' limit
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 4; ++i) f.WriteOnce(chunk);
  f.WriteOnce("\nCCID:8986\n");
  EXPECT_EQ(f.Next(), "CCID:8986");
  f.reader.request_stop();
  f.reader.join();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string line = "read named pipe error: " + f.path + " a line longer than " + std::to_string(max) +
                           " bytes, dropped up to its next newline";
  EXPECT_EQ(Count(out, line), 2u) << out.substr(0, 2000);
  EXPECT_EQ(Count(out, "more not logged"), 0u) << out.substr(0, 2000);  // one per line, not one per read
  EXPECT_EQ(f.lines->Size(), 0u);
}

double CPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TEST(NamePipeTest, ARegularFileIsReportedOnceAndNeverSpins) {
  PipeFixture f;
  std::ofstream(f.path) << "IMEI:1\n";
  ASSERT_FALSE(f.server.CreateNamePipe(f.path));  // something is there: used as it is
  f.server.retry = std::chrono::milliseconds(1000);
  testing::internal::CaptureStdout();
  double before = CPUSeconds();
  f.Start();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  double used = CPUSeconds() - before;
  f.reader.request_stop();
  f.reader.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "read named pipe error: " + f.path + " not a named pipe\n");
  EXPECT_LT(used, 0.5);
  EXPECT_EQ(f.lines->Size(), 0u);

  // Once a pipe takes its place, lines flow.
  ::unlink(f.path.c_str());
  ASSERT_FALSE(f.server.CreateNamePipe(f.path));
  f.reader = std::jthread([&](std::stop_token st) { f.server.ReadNamePipe(f.lines, st); });
  f.WriteOnce("IMEI:2\n");
  EXPECT_EQ(f.Next(), "IMEI:2");
}

TEST(NamePipeTest, CreationFailurePrintsAndGoesOn) {
  NamePipeServer s;
  testing::internal::CaptureStdout();
  auto err = s.CreateNamePipe("/nonexistent-dir/signal4g_pipe");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Make named pipe file error:No such file or directory\n");
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace left::handlers::system
