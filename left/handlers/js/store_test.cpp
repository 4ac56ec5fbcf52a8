#include "left/handlers/js/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/configdb.h"

namespace left::handlers::js {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(JSONStore, FileBytes) {
  EXPECT_EQ(JSONStore::Format({}), "{}\n");
  EXPECT_EQ(JSONStore::Format({{"b", "2"}, {"a", "1"}}), "{\n \"a\": \"1\",\n \"b\": \"2\"\n}\n");
  const std::map<std::string, std::string> m = {
      {"html", "<a href=\"x\">&</a>"},
      {"seps", "\u2028\u2029"},
      {"utf8", "温度 é"},
      {"ctl", std::string("\x01\t\n\r\\\x1f", 6)},
      {"B", ""},  // byte order: upper case first
  };
  EXPECT_EQ(JSONStore::Format(m),
            "{\n"
            " \"B\": \"\",\n"
            " \"ctl\": \"\\u0001\\t\\n\\r\\\\\\u001f\",\n"
            " \"html\": \"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\n"
            " \"seps\": \"\\u2028\\u2029\",\n"
            " \"utf8\": \"温度 é\"\n"
            "}\n");
}

TEST(JSONStore, TolerantLoading) {
  using M = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    M want;
  };
  const Case cases[] = {
      {R"({"n": 5})", {{"n", ""}}},
      {R"({"a":"x","b":true,"c":null,"d":[1],"e":{"f":"g"}})", {{"a", "x"}, {"b", ""}, {"c", ""}, {"d", ""}, {"e", ""}}},
      {"not json", {}},
      {"", {}},
      {"null", {}},
      {R"(["a","b"])", {}},
      {R"("text")", {}},
      {R"({"a":"1"} trailing {"b":"2"})", {{"a", "1"}}},
      {R"({"a":"1"}{"b":"2"})", {{"a", "1"}}},
      {R"({"a":"1","a":"2"})", {{"a", "2"}}},
      {"{\"a\":\"1\"", {}},  // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(JSONStore::Load(c.text), c.want) << c.text;
}

TEST(JSONStore, OpenSetDeleteAndRemovedFile) {
  testsupport::TempDir d;
  const std::string path = d / "cache.json";
  mode_t old = ::umask(022);
  auto [s, err] = cacheOpen(path);
  ::umask(old);
  ASSERT_FALSE(err);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 before the umask
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_FALSE(s->cacheSet("b", "2"));
  EXPECT_FALSE(s->cacheSet("a", "1"));
  EXPECT_EQ(ReadFile(path), "{\n \"a\": \"1\",\n \"b\": \"2\"\n}\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_FALSE(s->cacheSet("a", "3"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file's mode is kept
  s->cacheDelete("a");
  EXPECT_FALSE(s->cacheGet("a"));
  EXPECT_EQ(*s->cacheGet("b"), "2");
  // Deleted in memory only: a restart brings the old text back.
  auto [again, err2] = cacheOpen(path);
  ASSERT_FALSE(err2);
  EXPECT_EQ(again->cacheGet("a").value_or("none"), "3");
  // A removed file: the write fails and changes nothing.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto e = again->cacheSet("c", "4");
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("No such file"), std::string::npos) << *e;
  EXPECT_FALSE(again->cacheGet("c"));
  EXPECT_FALSE(::access(path.c_str(), F_OK) == 0);
  // A file that cannot be opened.
  auto [none, err3] = cacheOpen((d / "missing") + "/cache.json");
  EXPECT_FALSE(none);
  ASSERT_TRUE(err3);
}

// A child rewrites the store in a loop and is killed at random moments
// after its first whole write; the file always holds a state that was
// written, and one that holds the child's key.
TEST(JSONStore, CrashWhileRewritingLeavesAWrittenState) {
  testsupport::TempDir d;
  const std::string path = d / "cache.json";
  const std::string pad(4000, 'p');
  std::mt19937 rng(42);
  {
    auto [s, err] = cacheOpen(path);  // a first written state
    ASSERT_FALSE(err);
    ASSERT_FALSE(s->cacheSet("pad", pad));
  }
  for (int round = 0; round < 40; ++round) {
    int wrote[2];
    ASSERT_EQ(::pipe(wrote), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(wrote[0]);
      auto [s, err] = cacheOpen(path);
      if (err) _exit(2);
      for (int64_t i = 0;; ++i) {
        s->cacheSet("pad", pad);
        if (s->cacheSet("k", std::to_string(i))) _exit(3);
        if (i == 0) {
          // the key is on disk: the parent may kill from here on
          (void)!::write(wrote[1], "x", 1);
          ::close(wrote[1]);
        }
      }
    }
    ::close(wrote[1]);
    char c;
    const ssize_t n = ::read(wrote[0], &c, 1);
    ::close(wrote[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(n, 1) << "round " << round << ": the child wrote nothing, status " << status;
    std::string text = ReadFile(path);
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(j.is_object()) << "round " << round << ": " << text.substr(0, 200);
    ASSERT_EQ(JSONStore::Format(JSONStore::Load(text)), text);  // the bytes of a whole write
    ASSERT_EQ(j["pad"], pad);
    ASSERT_TRUE(j.contains("k")) << "round " << round << ": " << text.substr(0, 200);
    EXPECT_GE(std::stoll(j["k"].get<std::string>()), 0);
  }
}

}  // namespace
}  // namespace left::handlers::js
