// The gateway as a process with two User tags, a synchronizer pair A -> B
// and two scripts: a timer script writes A until it reads 42, the
// synchronizer copies A to B through the write pipeline, and a change
// script on B keeps B's new value in the script store "cache.json" beside
// the program.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/appfolder.h"

namespace {

using namespace std::chrono_literals;

TEST(HandlersProcess, ScriptWriteSynchronizedAndStored) {
  testsupport::AppFolder app;
  std::string err;
  ASSERT_TRUE(app.WriteConfig(
      {"CREATE TABLE user_tags (id TEXT, defaultValue TEXT, save INTEGER)",
       "INSERT INTO left_protocol VALUES ('User','user_tags','',NULL,NULL)",
       "INSERT INTO left_Device VALUES ('user','user tags','','','',0)",
       "INSERT INTO left_inputTag VALUES ('user.a','user','a','source','AV'),('user.b','user','b','copy','AV')",
       "INSERT INTO user_tags VALUES ('user.a','0',0),('user.b','0',0)",
       "INSERT INTO left_handler_synchronizer VALUES ('user.a','user.b')",
       "INSERT INTO left_handler_js (name,runType,param,script) VALUES "
       "('writer','timer','200','if (ReadString(\"user.a\") === \"0\") WriteString(\"user.a\", \"42\");'),"
       "('keeper','change','user.b','WriteStore(\"b\", ReadString(\"user.b\"));')"},
      &err))
      << err;
  ASSERT_TRUE(app.Start());
  EXPECT_TRUE(testsupport::WaitForFileText(app / "cache.json", "{\n \"b\": \"42\"\n}\n", 30s))
      << testsupport::ReadFile(app / "cache.json") << app.Output();
  app.Signal(SIGINT);
  app.Wait();
}

}  // namespace
