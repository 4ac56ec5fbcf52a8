// The stand-alone entry: the task comes from "../Velkarine.txt".
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

// GW_BINARY_DIR is supplied by the build; it locates the stand-alone driver executable.
const std::string kExe = std::string(GW_BINARY_DIR) + "/VelkarineDriver/velkarineDriver";

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string text;
};

// The child's stdout goes to the pipe. Exit codes 98 (chdir failed) and 97 (exec failed) keep
// those failures apart from the program's own exit status.
Child Spawn(const std::string& cwd) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  Child r;
  r.pid = fork();
  if (r.pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    setenv("LOG_DISCOLOR", "1", 1);
    if (chdir(cwd.c_str()) != 0) _exit(98);
    execl(kExe.c_str(), "velkarineDriver", static_cast<char*>(nullptr));
    _exit(97);
  }
  close(p[1]);
  r.out = p[0];
  return r;
}

// Reads until `want` shows up or the child ends.
bool ReadUntil(Child& r, const std::string& want) {
  char buf[1024];
  ssize_t n;
  while (r.text.find(want) == std::string::npos && (n = read(r.out, buf, sizeof buf)) > 0) r.text.append(buf, n);
  return r.text.find(want) != std::string::npos;
}

// The child later runs in dir/bin, so "../Velkarine.txt" resolves to dir/Velkarine.txt.
std::string TempDirWithChild() {
  char tmpl[] = "/tmp/velkarine-main-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  mkdir((dir + "/bin").c_str(), 0755);
  return dir;
}

TEST(StandAloneTest, MissingTaskFileEndsWithError) {
  std::string dir = TempDirWithChild();
  Child r = Spawn(dir + "/bin");
  EXPECT_TRUE(ReadUntil(r, "open file fail!"));
  int st = 0;
  waitpid(r.pid, &st, 0);
  close(r.out);
  ASSERT_TRUE(WIFEXITED(st));
  // main returns -1, which the exit status reports as 255.
  EXPECT_EQ(WEXITSTATUS(st), 255);
  rmdir((dir + "/bin").c_str());
  rmdir(dir.c_str());
}

TEST(StandAloneTest, StartsTheTaskReadFromTheFile) {
  std::string dir = TempDirWithChild();
  {
    std::ofstream f(dir + "/Velkarine.txt");
    // After tabs and line feeds are dropped only "[]" is left, an empty array giving zero
    // channels.
    f << "[\n\t]\n";  // tabs and line feeds are dropped
  }
  Child r = Spawn(dir + "/bin");
  EXPECT_TRUE(ReadUntil(r, "get chan count number is 0")) << r.text;
  // The child never exits by itself, so SIGTERM ends it.
  kill(r.pid, SIGTERM);
  int st = 0;
  waitpid(r.pid, &st, 0);
  close(r.out);
  unlink((dir + "/Velkarine.txt").c_str());
  rmdir((dir + "/bin").c_str());
  rmdir(dir.c_str());
}

}  // namespace
