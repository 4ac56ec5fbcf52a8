/*
 * Tests of the User input: row parsing, choice of the file's directory, start errors, restoring
 * and carrying forward saved values, recovery from damaged files, the file's byte layout, readings
 * coming before results, and a kill test that checks every save replaces user.json whole. UserTest
 * gives each test a fresh temporary directory and an InputTap whose read and result channels
 * receive what the input hands over.
 */
#include "left/inputs/user/user.h"
#include "left/inputs/inputs_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/configdb.h"

namespace left::inputs::user {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& p) {
  // A missing file reads as empty text; the kill test's poll treats that as no save yet.
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class UserTest : public testing::Test {
 protected:
  model::Records NextBatch() {
    // Waits up to ten seconds; a timeout records a failure and yields an empty batch, so the
    // caller's checks fail rather than hang.
    auto b = read_->RecvFor(10s);
    if (!b) {
      ADD_FAILURE() << "no batch on the read path";
      return {};
    }
    return **b;
  }
  // Id -> value of one batch, every record Good.
  std::map<std::string, std::string> NextValues() {
    std::map<std::string, std::string> out;
    for (const auto& r : NextBatch()) {
      EXPECT_EQ(r.Status, model::QUALITY_GOOD) << r.Id;
      EXPECT_GT(r.Timestamp, 0);
      // A later record of the same id overwrites an earlier one in the map.
      out[r.Id] = r.Val;
    }
    return out;
  }
  std::string File() const { return dir_ / "user.json"; }

  testsupport::TempDir dir_;
  // What the inputs under test hand over.
  InputTap tap_{64, 64};
  // Aliases into tap_, valid because tap_ is declared, and so initialised, before them.
  std::shared_ptr<RecordsChannel>& read_ = tap_.reads;
  std::shared_ptr<WriteResultChannel>& results_ = tap_.results;
};

TEST(UserRows, Parse) {
  struct Case {
    const char* task;
    bool ok;
    std::vector<userSet> rows;
  };
  // Cases cover extra keys, case-blind keys, integer booleans, null members and rows, empty and
  // null lists, and each kind of type mismatch; a failing case only requires some error text.
  const Case cases[] = {
      {R"([{"id":"u.a","defaultValue":"1","save":true,"objectType":"AV","other":5}])", true, {{"u.a", "1", true}}},
      {R"([{"ID":"u.a","DefaultValue":"x","SAVE":false}])", true, {{"u.a", "x", false}}},
      // SQLite booleans arrive as integers from the configuration reader.
      {R"([{"id":"u.a","save":1},{"id":"u.b","save":0}])", true, {{"u.a", "", true}, {"u.b", "", false}}},
      {R"([{"id":"u.a","defaultValue":null,"save":null},null])", true, {{"u.a", "", false}, {}}},
      // The exact key wins over one that differs in case, whatever the order.
      {R"([{"id":"u.a","Id":"u.b"}])", true, {{"u.b", "", false}}},
      {"[]", true, {}},
      {"null", true, {}},
      {R"([{"id":5}])", false, {}},
      {R"([{"id":"u.a","defaultValue":1}])", false, {}},
      {R"([{"id":"u.a","save":"yes"}])", false, {}},
      {R"({"id":"u.a"})", false, {}},
      {R"([1])", false, {}},
      {"[", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    std::vector<userSet> rows;
    std::string err;
    ASSERT_EQ(ParseRows(c.task, rows, &err), c.ok) << err;
    if (!c.ok) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
      EXPECT_EQ(rows[i].Id, c.rows[i].Id);
      EXPECT_EQ(rows[i].Val, c.rows[i].Val);
      EXPECT_EQ(rows[i].Save, c.rows[i].Save);
    }
  }
}

TEST(UserRows, FileDirectoryFromTheCommandLine) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp / "bin");
  fs::create_directories(tmp / "cfg");
  WriteFile(tmp / "bin/tool", "#!/bin/sh\n");
  ::chmod((tmp / "bin/tool").c_str(), 0755);
  WriteFile(tmp / "cfg/tervan.db", "");
  ::chmod((tmp / "cfg/tervan.db").c_str(), 0644);
  WriteFile(tmp / "cfg/run.db", "");
  ::chmod((tmp / "cfg/run.db").c_str(), 0700);
  // PATH starts with a directory that does not exist, so the lookup must skip it and find "tool"
  // in bin.
  const std::string path = tmp / "nothing" + ":" + tmp / "bin";
  // Only an existing executable regular file yields a directory: run.db (mode 0700) gives cfg with
  // the later argument ignored, while a non-executable file, a directory, a missing file or a bare
  // name not on PATH gives empty text.
  const struct {
    std::vector<std::string> args;
    std::string dir;
  } cases[] = {
      {{}, ""},
      {{""}, ""},
      {{tmp / "cfg/tervan.db"}, ""},  // not executable
      {{tmp / "cfg/run.db", "IoT"}, tmp / "cfg"},
      {{tmp / "cfg"}, ""},  // a directory
      {{tmp / "cfg/missing.db"}, ""},
      {{"tool"}, tmp / "bin"},  // searched along PATH
      {{"tervan.db"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(UserFileDir(c.args, path), c.dir);
  }
}

TEST_F(UserTest, StartErrors) {
  User u(dir_.path());
  u.SetHandOver(tap_.out);
  testing::internal::CaptureStdout();
  // An object instead of a list fails parsing; the warning must carry the same text Start returns.
  auto err = u.Start(R"({"id":"u.a"})");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_NE(out.find("WARNING"), std::string::npos) << out;
  EXPECT_NE(out.find("user point json task unmarshal error " + *err), std::string::npos) << out;

  err = u.Start("[]");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "not tag in user point");
  // The refused empty task publishes nothing and creates no file.
  EXPECT_FALSE(read_->TryRecv());
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(UserTest, WithoutSavedTagsNoFileAndDefaultsAfterRestart) {
  const std::string task = R"([{"id":"u.a","defaultValue":"1"},{"id":"u.b","defaultValue":"2","save":false}])";
  {
    User u(dir_.path());
    u.SetHandOver(tap_.out);
    u.EnableWriteCallBack();
    ASSERT_FALSE(u.Start(task));
    EXPECT_EQ(NextValues(), (std::map<std::string, std::string>{{"u.a", "1"}, {"u.b", "2"}}));
    u.Write({{"u.a", "7"}});
    EXPECT_EQ(NextValues(), (std::map<std::string, std::string>{{"u.a", "7"}}));
    auto r = results_->RecvFor(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (WriteResults{{"u.a", "7", true}}));
  }
  // No row is marked save, so no file is created and the second instance starts from the task's
  // defaults.
  EXPECT_FALSE(fs::exists(File()));
  User again(dir_.path());
  again.SetHandOver(tap_.out);
  ASSERT_FALSE(again.Start(task));
  EXPECT_EQ(NextValues(), (std::map<std::string, std::string>{{"u.a", "1"}, {"u.b", "2"}}));
}

TEST_F(UserTest, RestoreBeatsDefaultAndEveryFileMemberIsCarriedForward) {
  // The file holds a saved tag, a tag no longer configured and a configured tag not marked save.
  WriteFile(File(), R"({"a.x":"5","gone.tag":"old","u.plain":"9"})");
  const std::string task =
      R"([{"id":"a.x","defaultValue":"1","save":true},{"id":"u.plain","defaultValue":"0","save":false},)"
      R"({"id":"u.free","defaultValue":"3"}])";
  User u(dir_.path());
  u.SetHandOver(tap_.out);
  u.EnableWriteCallBack();
  ASSERT_FALSE(u.Start(task));
  // Restored values replace defaults, also for a row that is not marked "save".
  auto initial = NextBatch();
  ASSERT_EQ(initial.size(), 3u);
  EXPECT_EQ(initial[0].Id, "a.x");
  EXPECT_EQ(initial[0].Val, "5");
  EXPECT_EQ(initial[1].Id, "u.plain");
  EXPECT_EQ(initial[1].Val, "9");
  EXPECT_EQ(initial[2].Val, "3");

  // A write of the unsaved-but-restored tag persists it; the member of a tag
  // no longer configured survives the rewrite.
  u.Write({{"u.plain", "10"}});
  EXPECT_EQ(ReadFile(File()), R"({"a.x":"5","gone.tag":"old","u.plain":"10"})");
  u.Write({{"a.x", "6"}, {"u.free", "4"}});
  // Only a.x changes; u.free is neither marked save nor in the file, so it stays out.
  EXPECT_EQ(ReadFile(File()), R"({"a.x":"6","gone.tag":"old","u.plain":"10"})");

  User restarted(dir_.path());

  // The tap still holds the first instance's two write batches; draining them makes the next batch
  // the restart's.
  restarted.SetHandOver(tap_.out);
  (void)NextBatch();
  (void)NextBatch();
  ASSERT_FALSE(restarted.Start(task));
  // u.free has no file member, so it keeps its default "3".
  EXPECT_EQ(NextValues(), (std::map<std::string, std::string>{{"a.x", "6"}, {"u.plain", "10"}, {"u.free", "3"}}));
}

TEST_F(UserTest, EmptyOrDamagedFileGivesDefaultsAndIsRewrittenWhole) {
  // Each fails reading differently: empty or blank text, cut JSON, a non-object, a non-string
  // member, non-JSON text and an unclosed object.
  const char* contents[] = {"", "   ", "{", "[1,2]", R"({"a.x":1})", "garbage", R"({"a.x":"5")"};
  for (const char* c : contents) {
    SCOPED_TRACE(c);
    WriteFile(File(), c);
    User u(dir_.path());
    u.SetHandOver(tap_.out);
    testing::internal::CaptureStdout();
    ASSERT_FALSE(
        u.Start(R"([{"id":"a.x","defaultValue":"1","save":true},{"id":"b.y","defaultValue":"2","save":true}])"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("read from user info Error:"), std::string::npos) << out;
    EXPECT_EQ(NextValues(), (std::map<std::string, std::string>{{"a.x", "1"}, {"b.y", "2"}}));
    u.Write({{"b.y", "3"}});
    (void)NextBatch();
    // The rewrite holds every remembered tag, with a.x still at its default, and nothing of the
    // damaged text.
    EXPECT_EQ(ReadFile(File()), R"({"a.x":"1","b.y":"3"})");
  }
}

TEST_F(UserTest, NewFileIsCreatedAtStartAndWrittenByTheFirstSave) {
  User u(dir_.path());
  u.SetHandOver(tap_.out);
  testing::internal::CaptureStdout();
  ASSERT_FALSE(u.Start(R"([{"id":"a.x","defaultValue":"1","save":true}])"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("read from user info Error:unexpected end of JSON input"), std::string::npos) << out;
  // Start created the empty file even though its read failed.
  ASSERT_TRUE(fs::exists(File()));
  EXPECT_EQ(ReadFile(File()), "");
  (void)NextBatch();
  u.Write({{"a.x", "2"}});
  EXPECT_EQ(ReadFile(File()), R"({"a.x":"2"})");
}

TEST_F(UserTest, FileFormatOrderAndEscapes) {
  User u(dir_.path());
  u.SetHandOver(tap_.out);
  // Ids are chosen so byte order (B, a, b, é) differs from task order; "a" has no defaultValue and
  // so saves as empty text.
  ASSERT_FALSE(u.Start(
      R"([{"id":"b","defaultValue":"","save":true},{"id":"a","save":true},{"id":"B","save":true},{"id":"é","save":true}])"));
  (void)NextBatch();
  u.Write({{"b", "<a&b>"}, {"é", "x\"y\\z\n"}, {"B", "温度"}});
  EXPECT_EQ(ReadFile(File()), "{\"B\":\"温度\",\"a\":\"\",\"b\":\"\\u003ca\\u0026b\\u003e\",\"é\":\"x\\\"y\\\\z\\n\"}");
  // What it wrote it reads back.
  User again(dir_.path());
  again.SetHandOver(tap_.out);
  (void)NextBatch();
  // "é" is not marked save in this task but still takes its value from the file.
  ASSERT_FALSE(again.Start(R"([{"id":"b","save":true},{"id":"é"}])"));
  EXPECT_EQ(NextValues(), (std::map<std::string, std::string>{{"b", "<a&b>"}, {"é", "x\"y\\z\n"}}));
}

TEST_F(UserTest, BatchWithTwoSavedTagsRewritesOnceAndReadingsComeBeforeResults) {
  User u(dir_.path());
  u.SetHandOver(tap_.out);
  u.EnableWriteCallBack();
  ASSERT_FALSE(u.Start(R"([{"id":"a","save":true},{"id":"b","save":true},{"id":"c"}])"));
  (void)NextBatch();

  // Non-blocking inotify on the directory counts renames onto user.json; the batch must cause
  // exactly one.
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, dir_.path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);

  // A hand-over whose read pipeline does not run: when the results come,
  // the write's readings must already wait in it.
  auto h = std::make_shared<HandOver>(10);
  auto reads = std::make_shared<RecordsChannel>(10);
  h->SetReader([reads](const model::RecordsPtr& b) { reads->Send(b); });
  std::optional<WriteResults> r;
  size_t waiting = 0;
  h->SetResultTaker([&](WriteResults rs) {
    // Waiting() is read at the moment results arrive; 1 means the batch's readings were already
    // queued.
    waiting = h->Waiting();
    r = std::move(rs);
  });
  u.SetHandOver(h);
  u.Write({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (WriteResults{{"a", "1", true}, {"b", "2", true}, {"c", "3", true}}));
  EXPECT_EQ(waiting, 1u) << "results were sent before the readings";
  // Only now does the hand-over run and pass the queued readings to `reads`.
  std::jthread run([h](std::stop_token st) { h->Run(st); });
  auto records = reads->RecvFor(10s);
  ASSERT_TRUE(records);
  ASSERT_EQ((*records)->size(), 3u);
  // Unsaved "c" is still published as a Good reading with the written value.
  EXPECT_EQ((**records)[2], (model::GoRecord{"c", model::QUALITY_GOOD, "3", (**records)[2].Timestamp}));

  int renames = 0;
  alignas(inotify_event) char buf[4096];
  // Reads until the non-blocking descriptor has no more events; each event is a header followed by
  // a name of `len` bytes.
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if ((ev->mask & IN_MOVED_TO) && ev->len && std::string(ev->name) == "user.json") renames++;
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(in);
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(ReadFile(File()), R"({"a":"1","b":"2"})");
}

TEST_F(UserTest, WithoutCallbackNoResultsAndEmptyBatchDoesNothing) {
  User u(dir_.path());
  u.SetHandOver(tap_.out);
  ASSERT_FALSE(u.Start(R"([{"id":"a","save":true}])"));
  (void)NextBatch();
  u.Write({});
  EXPECT_FALSE(read_->TryRecv());
  u.Write({{"a", "1"}, {"unknown.tag", "2"}});  // not compared with the rows
  EXPECT_EQ(NextValues(), (std::map<std::string, std::string>{{"a", "1"}, {"unknown.tag", "2"}}));
  // EnableWriteCallBack was never called, so no results are sent.
  EXPECT_FALSE(results_->TryRecv());
  // unknown.tag is published but not remembered, so only "a" is saved.
  EXPECT_EQ(ReadFile(File()), R"({"a":"1"})");
}

TEST_F(UserTest, UnopenableFileRunsWithDefaultsAndNeverPersists) {
  // The directory does not exist, so open fails even with O_CREAT.
  User u(dir_ / "no/such/folder");
  u.SetHandOver(tap_.out);
  u.EnableWriteCallBack();
  testing::internal::CaptureStdout();
  ASSERT_FALSE(u.Start(R"([{"id":"a","defaultValue":"1","save":true}])"));
  u.Write({{"a", "2"}});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(
      out.find("open user.json failure:open " + (dir_ / "no/such/folder/user.json") + ": no such file or directory"),
      std::string::npos)
      << out;
  // Without a path the save only logs; the reading and the confirmation still follow.
  EXPECT_NE(out.find("User Info Fd is nil"), std::string::npos) << out;
  EXPECT_EQ(NextValues(), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(NextValues(), (std::map<std::string, std::string>{{"a", "2"}}));
  auto r = results_->RecvFor(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (WriteResults{{"a", "2", true}}));  // confirmed all the same
}

TEST_F(UserTest, WriteBeforeStartIsPublishedButNotPersisted) {
  User u(dir_.path());
  u.SetHandOver(tap_.out);
  u.EnableWriteCallBack();
  // Before Start nothing is remembered, so the write is published and confirmed but no file is
  // created.
  u.Write({{"a", "2"}});
  EXPECT_EQ(NextValues(), (std::map<std::string, std::string>{{"a", "2"}}));
  ASSERT_TRUE(results_->RecvFor(10s));
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(UserTest, RegisteredUnderUser) {
  Register();
  auto create = Lookup("User");
  ASSERT_TRUE(create);
  auto a = create(), b = create();
  // Each create call yields a distinct instance.
  EXPECT_NE(a, b);
  EXPECT_NE(dynamic_cast<User*>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<IInputWritePlugin*>(a.get()), nullptr);
}

// A power cut or a kill while saving leaves the old or the new file, never an
// empty or cut one: a child saves in a loop and is killed at random moments.
TEST(UserKill, KillDuringSaveLeavesOldOrNewFile) {
  testsupport::TempDir dir;
  const std::string file = dir / "user.json";
  constexpr int kTags = 50;
  // A fixed seed makes the kill moments the same on every run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child's logs go to /dev/null so they do not mix with this process's output.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execl(USER_SAVE_CHILD, USER_SAVE_CHILD, dir.path().c_str(), std::to_string(kTags).c_str(),
              static_cast<char*>(nullptr));
      // Reached only if exec fails; _exit skips the exit handlers of the forked test process.
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Wait until the child has saved a few times, then kill it at a random
    // moment within the next saves.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    int seen = 0;
    std::string last;
    // Waits for three distinct non-empty contents, so the child is inside its save loop before the
    // kill.
    while (seen < 3 && std::chrono::steady_clock::now() < deadline) {
      std::string now = ReadFile(file);
      if (now != last && !now.empty()) {
        seen++;
        last = now;
      }
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(seen, 3) << "the child did not save";
    // A random delay of 0 to 2999 microseconds puts the kill at varying points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child loops forever, so it must have died from the signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    std::string text = ReadFile(file);
    ASSERT_FALSE(text.empty());
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << text;
    ASSERT_TRUE(doc.is_object());
    // A whole file has all 50 tags, each with the same value from one generation.
    ASSERT_EQ(doc.size(), static_cast<size_t>(kTags));
    const std::string first = doc.begin()->get<std::string>();
    // Values are "g<n>-" plus 200 x's, so the last 201 characters are fixed whatever the
    // generation.
    EXPECT_EQ(first.substr(first.size() - 201), "-" + std::string(200, 'x'));
    for (const auto& [k, v] : doc.items()) ASSERT_EQ(v.get<std::string>(), first) << k;
  }
}

}  // namespace
}  // namespace left::inputs::user
