// The gateway as a process with an "HJ212Net" output: two devices of one link
// upload the cached values of User tags to a platform on loopback every
// second, with valid CRCs, and the access password stays out of the output.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "right/outputs/hj212pusher/testing/fake_platform.h"
#include "tests/support/appfolder.h"
#include "tests/support/process.h"

namespace {

using namespace right::outputs::hj212pusher::testing;

std::vector<std::string> Config(int port, int flag) {
  return {R"sql(
        CREATE TABLE user_tags (id TEXT, defaultValue TEXT, save BOOLEAN);
        INSERT INTO left_protocol VALUES ('User','user_tags','',NULL,NULL);
        INSERT INTO left_inputTag VALUES ('user.a','user','a','d','AV');
        INSERT INTO left_inputTag VALUES ('user.b','user','b','d','AV');
        INSERT INTO user_tags VALUES ('user.a','12.3456',0);
        INSERT INTO user_tags VALUES ('user.b','7',0);
        INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable)
          VALUES ('HJ212Net',2,'right_HJ212_Service_Points',NULL,NULL,1);
      )sql",
          "INSERT INTO right_channel VALUES (1,'L1','HJ212Net',1,'{\"name\":\"L1\",\"ip\":\"127.0.0.1\",\"port\":" +
              std::to_string(port) + R"sql(,"header":"##","tail":"\r\n"}');
        INSERT INTO right_device VALUES (1,1,'D1',
          '{"ST":"22","CN":2011,"PW":"topsecret","MN":"MN1","Flag":)sql" +
              std::to_string(flag) + R"sql(,"WithStatus":true,"TimerParam":"1"}');
        INSERT INTO right_device VALUES (2,1,'D2',
          '{"ST":"22","CN":2011,"PW":"topsecret","MN":"MN2","Flag":4,"TimerParam":"1"}');
        INSERT INTO right_HJ212_Service_Points VALUES (1,1,'user.a','a01','-Rtd','N3.2');
        INSERT INTO right_HJ212_Service_Points VALUES (2,2,'user.b','a02','-Rtd','N3.1');
      )sql"};
}

// A field of /proc/<pid>/status ("Threads", "VmRSS") as a number.
long Status(pid_t pid, const std::string& key) {
  std::string text = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = text.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::atol(text.c_str() + at + key.size() + 2);
}

TEST(HJ212Process, DevicesUploadCachedValuesToThePlatform) {
  int port = testsupport::FreeLoopbackPort();
  FakePlatform platform(port);
  testsupport::AppFolder app;
  ASSERT_TRUE(app.WriteConfig(Config(port, 5)));
  ASSERT_TRUE(app.Start({.withStderr = true}));
  bool got = platform.WaitFrames(8, std::chrono::seconds(30));
  app.Signal(SIGINT);
  app.Wait();
  const std::string output = app.Output();
  ASSERT_TRUE(got) << output;
  size_t mn1 = 0, mn2 = 0;
  for (const auto& f : platform.Frames()) {
    EXPECT_TRUE(f.crc_ok) << f.data;
    EXPECT_EQ(f.Field("PW"), "topsecret");
    if (f.Field("MN") == "MN1") {
      mn1++;
      EXPECT_NE(f.data.find("a01-Rtd=12.35,a01-Flag=N&&"), std::string::npos) << f.data;
    } else if (f.Field("MN") == "MN2") {
      mn2++;
      EXPECT_NE(f.data.find("a02-Rtd=7&&"), std::string::npos) << f.data;
    }
  }
  EXPECT_GE(mn1, 3u);
  EXPECT_GE(mn2, 3u);
  EXPECT_EQ(platform.Connections(), 1);
  EXPECT_EQ(output.find("topsecret"), std::string::npos) << output;
  EXPECT_NE(output.find("PW=******"), std::string::npos) << output;
  EXPECT_NE(output.find("received HdataACK pdu id:MN1"), std::string::npos) << output;
  EXPECT_EQ(output.find("resend again"), std::string::npos) << output;
}

// A platform that never answers: every frame of MN1 wants an answer, is
// written three times and given up; threads and memory stay flat.
TEST(HJ212Process, SilentPlatformGrowsNoThreadsOrMemory) {
  int port = testsupport::FreeLoopbackPort();
  FakePlatform platform(port);
  platform.Script([](const Got&, int) { return Reply::kNone; });
  testsupport::AppFolder app;
  ASSERT_TRUE(app.WriteConfig(Config(port, 5)));
  ASSERT_TRUE(app.Start());
  // Pending packets reach their steady number after 3 x 5 s.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  long threads = Status(app.pid(), "Threads"), rss = Status(app.pid(), "VmRSS");
  std::this_thread::sleep_for(std::chrono::seconds(45));
  long threads_after = Status(app.pid(), "Threads"), rss_after = Status(app.pid(), "VmRSS");
  app.Signal(SIGINT);
  app.Wait();
  const std::string output = app.Output();
  std::printf("threads %ld -> %ld, VmRSS %ld kB -> %ld kB\n", threads, threads_after, rss, rss_after);
  EXPECT_GT(threads, 0);
  EXPECT_EQ(threads_after, threads) << output.substr(output.size() > 4000 ? output.size() - 4000 : 0);
  // The sanitizers' allocators and shadow memory grow on their own: no bound there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(rss_after - rss, 1024) << rss << " kB then " << rss_after << " kB";
#endif
  EXPECT_GE(Count(output, "--  recv ack packet timeout"), 40u);
  EXPECT_GE(platform.Frames().size(), 150u);
}

}  // namespace
