// The gateway as a process with an "RDB" output whose storages cannot reach
// their servers: each logs its connection text, and no piece of any password
// shows up in the whole output, whatever separators the password holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/appfolder.h"

namespace {

TEST(RdbProcess, FailedConnectionsLogNoPieceOfThePasswords) {
  const std::string port = std::to_string(testsupport::FreeLoopbackPort());
  struct Row {
    std::string kind, connection, password;
  };
  const std::vector<Row> rows = {
      {"postgreSQL", "host=127.0.0.1 port=" + port + " user=u password=ab;cd:ef@gh dbname=d connect_timeout=2",
       "ab;cd:ef@gh"},
      {"postgreSQL", "postgresql://u:Zq%3BXk%2FWv%40Yj@127.0.0.1:" + port + "/d", "Zq;Xk/Wv@Yj"},
      {"mysql", "u:Qa;Ws:Ed@Rf/Tg@tcp(127.0.0.1:" + port + ")/d", "Qa;Ws:Ed@Rf/Tg"},
      {"sqlServer", "server=127.0.0.1;port=" + port + ";user id=sa;password=\"Pl;Ok=Ij\"\"Uh\";database=d",
       "Pl;Ok=Ij\"Uh"},
      {"pelloq", "redis://u:Mn%3BBv%40Cx%2FZl@127.0.0.1:" + port + "/0", "Mn;Bv@Cx/Zl"},
  };
  std::string sql =
      "INSERT INTO right_protocol(name,simple,subTable,conf,dllName,enable) VALUES ('RDB',0,NULL,NULL,NULL,1);"
      "INSERT INTO right_rdb_point VALUES ('d.t1','postgreSQL'),('d.t1','mysql'),('d.t1','sqlServer'),"
      "('d.t1','pelloq');";
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string quoted;
    for (char c : rows[i].connection) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    sql += "INSERT INTO right_rdb(id,name,connection,SQL,pattern,param,connectionJson,used) VALUES (" +
           std::to_string(i + 1) + ",'" + rows[i].kind + "','" + quoted +
           "','INSERT INTO h VALUES ($Id,$Status,$Value,$Timestamp)','changed','','{\"connectTimeout\":2}',1);";
  }
  testsupport::AppFolder app;
  ASSERT_TRUE(app.WriteConfig({sql}));
  ASSERT_TRUE(app.Start({.withStderr = true}));
  ASSERT_TRUE(app.WaitFor("connect redis error")) << app.Output();
  // every storage has tried once, and the watchdog once more
  std::this_thread::sleep_for(std::chrono::seconds(6));
  app.Signal(SIGINT);
  app.Wait();
  const std::string out = app.Output();
  size_t dsn = 0;
  for (size_t p = out.find("open remote database connection failed,DSN : "); p != std::string::npos;
       p = out.find("open remote database connection failed,DSN : ", p + 1))
    ++dsn;
  EXPECT_EQ(dsn, rows.size()) << out;
  EXPECT_NE(out.find("user=u password=*** dbname=d"), std::string::npos) << out;
  for (const auto& r : rows)
    for (size_t i = 0; i + 3 <= r.password.size(); ++i)
      EXPECT_EQ(out.find(r.password.substr(i, 3)), std::string::npos)
          << r.kind << ": \"" << r.password.substr(i, 3) << "\" in\n"
          << out;
}

}  // namespace
