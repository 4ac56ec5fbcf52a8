// The gateway as a process with the built-in User and Calculate inputs: the
// User input restores its saved value from "user.json" beside the program,
// the reading travels the read path into the cache, and the Calculate input
// reads it from there.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/appfolder.h"

namespace {

TEST(BuiltinInputs, UserRestoresAndCalculateSeesItThroughTheCache) {
  testsupport::AppFolder app;
  ASSERT_TRUE(app.WriteConfig({R"sql(
        CREATE TABLE user_tags (id TEXT, defaultValue TEXT, save BOOLEAN);
        CREATE TABLE calc_tags (id TEXT, expression TEXT, A TEXT, B TEXT, C TEXT, D TEXT);
        INSERT INTO left_protocol VALUES ('User','user_tags','',NULL,NULL);
        INSERT INTO left_protocol VALUES ('Calculate','calc_tags','',NULL,NULL);
        INSERT INTO left_inputTag VALUES ('user.a','user','a','d','AV');
        INSERT INTO left_inputTag VALUES ('calculate.x','calculate','x','d','AV');
        INSERT INTO user_tags VALUES ('user.a','1',1);
        -- Only the restored 5, not the default 1, takes the branch that fails
        -- with a logged error.
        INSERT INTO calc_tags VALUES ('calculate.x','[A] > 4 ? max([A]) : 0','user.a','','','');
      )sql"}));
  app.WriteFile("user.json", R"({"gone.tag":"x","user.a":"5"})");

  ASSERT_TRUE(app.Start());
  const std::string want = "calcTag Expression  [user.a]  > 4 ? max( [user.a] ) : 0 occur error max must have two args";
  app.WaitFor(want);
  app.Signal(SIGINT);
  app.Wait();
  const std::string output = app.Output();

  EXPECT_NE(output.find(want), std::string::npos) << output;
  EXPECT_EQ(output.find("not found in packages"), std::string::npos) << output;
  EXPECT_EQ(output.find("start failure"), std::string::npos) << output;
  EXPECT_EQ(output.find("read from user info Error"), std::string::npos) << output;
  EXPECT_EQ(testsupport::ReadFile(app / "user.json"), R"({"gone.tag":"x","user.a":"5"})");
}

}  // namespace
