#include "right/outputs/mqttService/topics/subTopics/configure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "right/outputs/mqttService/topics/subTopics/test_helpers.h"

namespace right::outputs::mqttService::topics::subTopics {
namespace {

using namespace subtopics_test;
namespace fs = std::filesystem;

// The bytes of a small SQLite database holding `mark`.
std::string DatabaseBytes(const std::string& mark) {
  testsupport::TempDir d;
  std::string err;
  EXPECT_TRUE(testsupport::BuildConfigDb(
      d / "x.db", {"CREATE TABLE Gw (id INTEGER, config TEXT)", "INSERT INTO Gw VALUES (1, '" + mark + "')"}, &err))
      << err;
  return ReadFile(d / "x.db");
}

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ConfigurePaths, FromTheCommandLine) {
  const struct {
    std::vector<std::string> args;
    std::string target, folder;
  } cases[] = {
      {{}, "tervan.db", "."},
      {{""}, "tervan.db", "."},
      {{"my.db"}, "my.db", "."},
      {{"conf/my.db", "IoT"}, "conf/my.db", "conf"},
      {{"/etc/gw/gw.db"}, "/etc/gw/gw.db", "/etc/gw"},
      {{"/gw.db"}, "/gw.db", "/"},
  };
  for (const auto& c : cases) {
    auto p = ResolveConfigurePaths(c.args);
    EXPECT_EQ(p.target, c.target);
    EXPECT_EQ(p.folder, c.folder) << c.target;
  }
}

TEST(InstallConfigDb, ReplacesTheTargetKeepingModeAndBackup) {
  testsupport::TempDir dir;
  const std::string oldDb = DatabaseBytes("old"), newDb = DatabaseBytes("new");
  WriteFile(dir / "tervan.db", oldDb);
  ASSERT_EQ(::chmod((dir / "tervan.db").c_str(), 0640), 0);
  // A stale file from an earlier attempt is replaced, with the target's mode.
  WriteFile(dir / kNewConfigName, "stale");
  ASSERT_EQ(::chmod((dir / kNewConfigName).c_str(), 0777), 0);

  ASSERT_TRUE(InstallConfigDb(newDb, {dir / "tervan.db", dir.path()}));
  EXPECT_EQ(ReadFile(dir / "tervan.db"), newDb);
  EXPECT_EQ(ModeOf(dir / "tervan.db"), 0640u);
  EXPECT_EQ(ReadFile(dir / "tervan.db.bak"), oldDb);
  EXPECT_FALSE(fs::exists(dir / kNewConfigName));

  // Without an earlier file (the gateway ran on its fallback): owner-only.
  testsupport::TempDir empty;
  ASSERT_TRUE(InstallConfigDb(newDb, {empty / "tervan.db", empty.path()}));
  EXPECT_EQ(ReadFile(empty / "tervan.db"), newDb);
  EXPECT_EQ(ModeOf(empty / "tervan.db"), 0600u);
  EXPECT_FALSE(fs::exists(empty / "tervan.db.bak"));
}

TEST(InstallConfigDb, RefusesWhatIsNoDatabase) {
  const std::string oldDb = DatabaseBytes("old");
  const std::string good = DatabaseBytes("new");
  std::string corrupt = good;
  for (size_t i = 100; i < corrupt.size(); ++i) corrupt[i] = static_cast<char>(i * 7);
  const struct {
    const char* name;
    std::string payload;
  } cases[] = {
      {"text", "this is not a database"},
      {"empty", ""},
      {"header only", std::string("SQLite format 3\0", 16)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"corrupt pages", corrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    WriteFile(dir / "tervan.db", oldDb);
    EXPECT_FALSE(InstallConfigDb(c.payload, {dir / "tervan.db", dir.path()}));
    EXPECT_EQ(ReadFile(dir / "tervan.db"), oldDb);
    EXPECT_FALSE(fs::exists(dir / kNewConfigName));
    EXPECT_FALSE(fs::exists(dir / "tervan.db.bak"));
  }
}

// A database whose last pages are the overflow pages of one long text: pages
// read as zeros past the end of a short file leave such a page valid, so
// SQLite's own checks cannot tell a cut file from a whole one.
std::string LongRowDatabase() {
  testsupport::TempDir d;
  std::string err;
  EXPECT_TRUE(testsupport::BuildConfigDb(d / "x.db",
                                         {"PRAGMA page_size = 4096", "CREATE TABLE Gw (id INTEGER, config TEXT)",
                                          "INSERT INTO Gw VALUES (1, printf('%.*c', 30000, 'x'))"},
                                         &err))
      << err;
  return ReadFile(d / "x.db");
}

// `db` with its header's page count no longer valid ("version-valid-for"
// unlike the change counter), as some older writers leave it.
std::string WithoutValidPageCount(std::string db) {
  db[95] = static_cast<char>(db[27] + 1);
  return db;
}

// Only a whole file is installed: one cut short by a byte, by a thousand
// bytes or by a whole page is refused with the check it failed and leaves the
// old configuration.
TEST(InstallConfigDb, OnlyAWholeFileIsInstalled) {
  const std::string oldDb = DatabaseBytes("old");
  const std::string whole = LongRowDatabase();
  ASSERT_EQ(whole.size() % 4096, 0u);
  ASSERT_GE(whole.size(), 5 * 4096u);
  const std::string legacy = WithoutValidPageCount(whole);
  const struct {
    const char* name;
    std::string payload;
    bool installed;
    const char* why;
  } cases[] = {
      {"whole", whole, true, ""},
      {"cut by 1 byte", whole.substr(0, whole.size() - 1), false, "is not a whole number of pages of 4096 bytes"},
      {"cut by 1000 bytes", whole.substr(0, whole.size() - 1000), false,
       "is not a whole number of pages of 4096 bytes"},
      {"cut by a page", whole.substr(0, whole.size() - 4096), false, "does not match the header's"},
      {"grown by a page", whole + std::string(4096, '\0'), false, "does not match the header's"},
      {"whole, page count not kept", legacy, true, ""},
      {"cut by 1 byte, page count not kept", legacy.substr(0, legacy.size() - 1), false,
       "is not a whole number of pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    WriteFile(dir / "tervan.db", oldDb);
    testing::internal::CaptureStdout();
    const bool installed = InstallConfigDb(c.payload, {dir / "tervan.db", dir.path()});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(installed, c.installed) << out;
    EXPECT_EQ(ReadFile(dir / "tervan.db"), c.installed ? c.payload : oldDb);
    EXPECT_FALSE(fs::exists(dir / kNewConfigName));
    if (!c.installed) {
      EXPECT_NE(out.find("received configuration refused: "), std::string::npos) << out;
      EXPECT_NE(out.find(c.why), std::string::npos) << out;
    }
  }
}

TEST(InstallConfigDb, WriteFailureLeavesTheTarget) {
  testsupport::TempDir dir;
  const std::string oldDb = DatabaseBytes("old");
  WriteFile(dir / "tervan.db", oldDb);
  // The folder of the new file does not exist.
  EXPECT_FALSE(InstallConfigDb(DatabaseBytes("new"), {dir / "tervan.db", dir / "missing"}));
  EXPECT_EQ(ReadFile(dir / "tervan.db"), oldDb);
}

// The process dies after each step in turn: the target then holds the old or
// the new configuration, never none, and the next message succeeds.
TEST(InstallConfigDb, KilledBetweenSteps) {
  const std::string oldDb = DatabaseBytes("old"), newDb = DatabaseBytes("new");
  const ConfigureStep steps[] = {ConfigureStep::kNewWritten, ConfigureStep::kChecked, ConfigureStep::kBackedUp,
                                 ConfigureStep::kRenamed, ConfigureStep::kDirSynced};
  for (ConfigureStep at : steps) {
    SCOPED_TRACE(static_cast<int>(at));
    testsupport::TempDir dir;
    WriteFile(dir / "tervan.db", oldDb);
    const ConfigurePaths paths{dir / "tervan.db", dir.path()};
    // The child only writes files until it dies at the step.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      InstallConfigDb(newDb, paths, [at](ConfigureStep s) {
        if (s == at) ::_exit(7);
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 7);
    const std::string now = ReadFile(dir / "tervan.db");
    EXPECT_TRUE(now == oldDb || now == newDb);
    EXPECT_EQ(now == newDb, at >= ConfigureStep::kRenamed);
    EXPECT_TRUE(IsSQLiteDatabase(dir / "tervan.db"));
    ASSERT_TRUE(InstallConfigDb(newDb, paths));
    EXPECT_EQ(ReadFile(dir / "tervan.db"), newDb);
    EXPECT_FALSE(std::filesystem::exists(dir / kNewConfigName));
  }
}

class ConfigureTopicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_ = Connect(broker_, "gw");
    platform_ = Connect(broker_, "platform");
    ASSERT_TRUE(gateway_ && platform_);
    WriteFile(dir_ / "tervan.db", oldDb_);
    SubscribeStruct row;
    row.Topic = "gw/configure";
    row.Class = kClassConfigure;
    row.Qos = 1;
    topic_ = std::make_shared<ConfigureTopic>(row, ConfigurePaths{dir_ / "tervan.db", dir_.path()});
  }
  void Send(const std::string& payload, bool retained = false) {
    auto r = platform_->Publish("gw/configure", payload, 1, retained, 20s);
    ASSERT_TRUE(r.ok()) << r.error;
  }

  testsupport::Mosquitto broker_;
  RebootGuard reboots_;
  testsupport::TempDir dir_;
  const std::string oldDb_ = DatabaseBytes("old");
  std::shared_ptr<utils::mqtt::Client> gateway_, platform_;
  std::shared_ptr<ConfigureTopic> topic_;
};

TEST_F(ConfigureTopicTest, ValidDatabaseInstallsAndRestarts) {
  ASSERT_EQ(topic_->ClassName(), "Configure");
  ASSERT_FALSE(topic_->Subscribe(gateway_));
  const std::string newDb = DatabaseBytes("new");
  Send(newDb);
  ASSERT_TRUE(reboots_->WaitCount(1));
  EXPECT_EQ(ReadFile(dir_ / "tervan.db"), newDb);
  EXPECT_EQ(ReadFile(dir_ / "tervan.db.bak"), oldDb_);
}

TEST_F(ConfigureTopicTest, NonDatabaseChangesNothing) {
  ASSERT_FALSE(topic_->Subscribe(gateway_));
  Send("not a database");
  // A valid message behind it shows the first one was handled.
  const std::string newDb = DatabaseBytes("new");
  Send(newDb);
  ASSERT_TRUE(reboots_->WaitCount(1));
  EXPECT_EQ(ReadFile(dir_ / "tervan.db"), newDb);
  EXPECT_EQ(ReadFile(dir_ / "tervan.db.bak"), oldDb_);  // the text never got in
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reboots_->Count(), 1);
}

// A "Configure" payload takes the link's "maxPayload", but at least 8 MiB
// (a whole database); a larger one is refused by its size before it is
// written anywhere, and the next one still installs.
TEST_F(ConfigureTopicTest, OversizedPayloadIsRefusedByItsSize) {
  EXPECT_EQ(ConfigurePayloadLimit(0), size_t{8} << 20);
  EXPECT_EQ(ConfigurePayloadLimit(1 << 20), size_t{8} << 20);
  EXPECT_EQ(ConfigurePayloadLimit(int64_t{32} << 20), size_t{32} << 20);
  ASSERT_FALSE(topic_->Subscribe(gateway_));
  testing::internal::CaptureStdout();
  Send(std::string((size_t{8} << 20) + 1, 'x'));
  const std::string newDb = DatabaseBytes("new");
  Send(newDb);
  ASSERT_TRUE(reboots_->WaitCount(1));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(
      out.find("subscribe topic [gw/configure]: request of 8388609 bytes refused, the link takes at most 8388608"),
      std::string::npos)
      << out.substr(0, 2000);
  EXPECT_EQ(out.find("不是有效的数据库文件"), std::string::npos) << out.substr(0, 2000);
  EXPECT_EQ(ReadFile(dir_ / "tervan.db"), newDb);
  EXPECT_EQ(ReadFile(dir_ / "tervan.db.bak"), oldDb_);
  ASSERT_FALSE(topic_->UnSubscribe(gateway_));
}

TEST_F(ConfigureTopicTest, RetainedMessageIsIgnored) {
  Send(DatabaseBytes("retained"), /*retained=*/true);
  ASSERT_FALSE(topic_->Subscribe(gateway_));
  const std::string newDb = DatabaseBytes("new");
  Send(newDb);
  ASSERT_TRUE(reboots_->WaitCount(1));
  EXPECT_EQ(ReadFile(dir_ / "tervan.db"), newDb);
  EXPECT_EQ(ReadFile(dir_ / "tervan.db.bak"), oldDb_);  // the retained one never got in
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reboots_->Count(), 1);
  ASSERT_FALSE(topic_->UnSubscribe(gateway_));
}

}  // namespace
}  // namespace right::outputs::mqttService::topics::subTopics
