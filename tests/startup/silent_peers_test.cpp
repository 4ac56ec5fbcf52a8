// The gateway as a process whose 30 SQL storages point at a database port
// that takes no connection (each connect waits out its 5 s time-out): the
// start waits for none of them. The MQTT link beside them publishes the
// values of the collection side within seconds of the start, every storage
// still logs its failed first connection, and SIGTERM while the first
// connections are under way ends the process at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/appfolder.h"
#include "tests/support/loopback.h"
#include "tests/support/mosquitto.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr int kStorages = 30;
constexpr const char* kFailed = "open remote database connection failed,DSN : ";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

class SilentPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dead_.Silent(300ms)) << "the dead port answered";
    app_.WriteFile("mqtt/realtime/rt.js", "JSON.stringify(data)");
    const nlohmann::json link = {{"ip", "127.0.0.1"},
                                 {"port", broker_.PlainPort()},
                                 {"username", broker_.User()},
                                 {"password", broker_.Password()},
                                 {"clientid", "silent-gw"},
                                 {"keep_alive", 5},
                                 {"timeout", 3},
                                 {"clean_session", true}};
    const std::string conn = "u:pw@tcp(127.0.0.1:" + std::to_string(dead_.Port()) + ")/d";
    std::string rows;
    for (int i = 0; i < kStorages; ++i)
      rows += std::string(i ? "," : "") + "('mysql','" + conn + "','INSERT INTO t" + std::to_string(i) +
              " VALUES($Id,$Value)','timer','1',1)";
    std::string err;
    ASSERT_TRUE(app_.WriteConfig({R"sql(
          CREATE TABLE user_tags (id TEXT, defaultValue TEXT, save BOOLEAN);
          INSERT INTO left_protocol VALUES ('User','user_tags','',NULL,NULL);
          INSERT INTO left_Device VALUES ('user','user tags','','','',0);
          INSERT INTO left_inputTag VALUES ('user.a','user','a','a','AV');
          INSERT INTO user_tags VALUES ('user.a','271.5',0);
          INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable)
            VALUES ('MQTT',0,NULL,NULL,NULL,1), ('RDB',0,NULL,NULL,NULL,1);
          INSERT INTO right_mqtt_pubtopics (id,linkid,class,topic,qos,retain,config,template)
            VALUES (10,1,'RealData','silent/rt',1,0,'{"publishType":"timer","freq":1,"filter":[]}','rt.js');
          INSERT INTO right_mqtt_points (topicId, tagId, advance) VALUES (10,'user.a',NULL);
          INSERT INTO right_rdb_point VALUES ('user.a','mysql');
        )sql",
                                  "INSERT INTO right_mqtt_links VALUES (1,'L','MQTT','" + link.dump() + "',0,1)",
                                  "INSERT INTO right_rdb(name,connection,SQL,pattern,param,used) VALUES " + rows},
                                 &err))
        << err;
  }

  testsupport::NeverAccepting dead_;
  testsupport::Mosquitto broker_;
  testsupport::AppFolder app_;
};

// The link's first upload of the user tag's value comes within seconds of
// the start, while every storage is still making its first connection; each
// storage logs its failure when its connect times out.
TEST_F(SilentPeers, OutputsComeUpWhileStoragesConnect) {
  testsupport::MosquittoSub sub(broker_, {"silent/rt"});
  ASSERT_TRUE(app_.Start());
  const auto t0 = Clock::now();
  const bool uploaded = testsupport::WaitFor(
      [&] {
        for (const auto& p : sub.OnTopic("silent/rt"))
          if (p.find("271.5") != std::string::npos) return true;
        return false;
      },
      60s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("first upload of the tag value %.2f s after the start\n", secs);
  ASSERT_TRUE(uploaded) << app_.Output();
  EXPECT_LT(secs, 8.0) << "the outputs waited for the storages\n" << app_.Output();

  // every storage reports its failed first connection, once its connect
  // timed out
  EXPECT_TRUE(testsupport::WaitFor([&] { return Count(app_.Output(), kFailed) >= kStorages; }, 60s))
      << Count(app_.Output(), kFailed) << " failure lines\n"
      << app_.Output();
  const std::string out = app_.Output();
  EXPECT_THAT(out, HasSubstr(std::string(kFailed) + "u:***@tcp(127.0.0.1:" + std::to_string(dead_.Port()) + ")/d"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("u:pw@")));
  EXPECT_TRUE(app_.Running());
  app_.Kill();
}

// SIGTERM while the 30 first connections wait for the dead port ends the
// process within a few seconds, as a signal does at any other time.
TEST_F(SilentPeers, SigtermDuringFirstConnectionsEndsAtOnce) {
  ASSERT_TRUE(app_.Start());
  // the outputs have started: the link's start line shows
  ASSERT_TRUE(app_.WaitFor("Default Proxy link :[L] Start", 30s)) << app_.Output();
  std::this_thread::sleep_for(1s);
  const std::string before = app_.Output();
  ASSERT_LT(Count(before, kFailed), static_cast<size_t>(kStorages)) << "the first connections are over already";
  const auto t0 = Clock::now();
  ASSERT_TRUE(app_.Signal(SIGTERM));
  const int status = app_.Wait(30s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("ended %.2f s after SIGTERM\n", secs);
  ASSERT_NE(status, -1) << "still running 30 s after SIGTERM\n" << app_.Output();
  EXPECT_LT(secs, 5.0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_THAT(app_.Output(), HasSubstr("RECEIVE SIGNAL: terminated\nPROCESS EXIT\n"));
}

}  // namespace
