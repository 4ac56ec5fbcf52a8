// The built gateway copied into a folder of its own, for tests that run it as
// a process: the program and "lib/platform.so" from the build's app folder,
// the configuration database "tervan.db" beside them, and one run at a time
// with its standard output kept in a file.
//
//   testsupport::AppFolder app;
//   ASSERT_TRUE(app.WriteConfig({"INSERT INTO ..."}));
//   ASSERT_TRUE(app.Start());
//   ASSERT_TRUE(app.WaitFor("some line")) << app.Output();
//   app.Signal(SIGINT);
//   int status = app.Wait();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/configdb.h"
#include "tests/support/process.h"  // ReadFile

namespace testsupport {

// Waits until the file holds `text`; false when `limit` (kTimeScale times as
// long in a sanitizer build) runs out first.
bool WaitForFileText(const std::filesystem::path& p, const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

class AppFolder {
 public:
  // Copies the gateway into "app/" under a fresh temporary directory.
  AppFolder();
  // Likewise another build of it: `program` and "lib/platform.so" beside it.
  explicit AppFolder(const std::filesystem::path& program);
  // Ends a running gateway (SIGKILL) and removes the folders.
  ~AppFolder();
  AppFolder(const AppFolder&) = delete;
  AppFolder& operator=(const AppFolder&) = delete;

  // The temporary directory holding "app/" (free for the test's own files).
  const std::filesystem::path& root() const { return root_; }
  // The folder of the program.
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path operator/(const std::string& relative) const { return dir_ / relative; }

  // Writes "tervan.db" beside the program: the schema, then `sql` in order.
  bool WriteConfig(const std::vector<std::string>& sql, std::string* err = nullptr);
  // Writes a file under the app folder, making its folders.
  void WriteFile(const std::string& relative, const std::string& text);
  // Copies `from` into "lib/" as `name`.
  void AddLibrary(const std::filesystem::path& from, const std::string& name);

  struct Run {
    // The start folder; empty: the temporary directory.
    std::filesystem::path cwd = {};
    std::vector<std::string> args = {};
    std::vector<std::pair<std::string, std::string>> env = {};
    // Standard error into the same file; otherwise it stays the test's.
    bool withStderr = false;
    // A command the program is run through, which must exec it in its place
    // (the pid stays the program's), e.g. {"ip", "netns", "exec", "NS"}.
    std::vector<std::string> wrapper = {};
    // The name in the app folder that is run (a link to the program, say).
    std::string program = "gateway";
  };
  // The variables a run sets on top of this process's environment: the
  // run's own and, in sanitizer builds, LD_LIBRARY_PATH for "lib/".
  std::vector<std::pair<std::string, std::string>> Variables(const Run& run) const;
  // Starts the gateway with its standard output in a fresh file; false when
  // a run is still going or the program cannot be started.
  bool Start(const Run& run);
  bool Start() { return Start(Run{}); }

  // The standard output of the last run so far.
  std::string Output() const { return ReadFile(out_); }
  // Waits until the output holds `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return WaitForFileText(out_, text, limit);
  }
  pid_t pid() const { return pid_; }
  bool Signal(int sig) const;
  // True while the run has not ended.
  bool Running();
  // Waits for the run to end; its wait status, or -1 when it has not ended
  // within `limit`.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Kills the run, if any, and reaps it.
  void Kill();

 private:
  TempDir tmp_;
  std::filesystem::path root_;
  std::filesystem::path dir_;
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
