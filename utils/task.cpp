#include "utils/task.h"

#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "logger/logger.h"
#include "logger/sprintf.h"
#include "utils/files.h"
#include "utils/localtime.h"

namespace utils {
namespace {

std::mutex g_path_mu;
std::string g_fatal_path;
std::atomic<uint64_t> g_total_alloc_hint{0};

// A new file is read-write for everyone before the process's file-creation
// mask; an existing one keeps its mode. The mask itself is never changed: it
// is process-wide, and this runs from any task's failure catcher while other
// threads create files.
int OpenFatal(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    logger::ConsoleErr(LocalTimeNow("%Y/%m/%d %H:%M:%S") + " 服务启动出错 打开异常日志文件失败 " +
                       std::strerror(errno));
  }
  return fd;
}

void Append(int fd, const std::string& s) { (void)WriteAll(fd, s); }

}  // namespace

std::string FatalLogPath() {
  std::lock_guard lk(g_path_mu);
  if (g_fatal_path.empty()) {
    std::string root = GetAPPRootPath();
    g_fatal_path = root.empty() ? "./fatal.log" : root + "/fatal.log";
  }
  return g_fatal_path;
}

void SetFatalLogPath(std::string path) {
  std::lock_guard lk(g_path_mu);
  g_fatal_path = std::move(path);
}

void InitFatalLog() {
  std::string path = FatalLogPath();
  int fd = OpenFatal(path);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 102400) {
    if (::ftruncate(fd, 0) != 0) {
      logger::ConsoleErr(std::string("fatal.log truncate: ") + std::strerror(errno));
    }
  }
  Append(fd, logger::Sprintf("[Process Start] ======================= %s\n", LocalTimeNow()));
  ::close(fd);
}

void SetCurrentThreadName(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

void CatchRoutinePanicErrorInfo(std::string_view what) {
  int fd = OpenFatal(FatalLogPath());
  if (fd < 0) return;
  Append(fd, logger::Sprintf("[Process Exit ] %v %s\n", what, LocalTimeNow()));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's allocator stands in for malloc: glibc's arenas may never
  // have been set up, and walking them reads through a null link.
  uint64_t alloc = 0, sys = 0;
#else
  struct mallinfo2 mi = mallinfo2();
  uint64_t alloc = mi.uordblks + mi.hblkhd;
  uint64_t sys = mi.arena + mi.hblkhd;
#endif
  uint64_t total = g_total_alloc_hint.load();
  if (total < alloc) total = alloc;
  Append(fd, logger::Sprintf("[Memory Status] Alloc = %vKB TotalAlloc = %vKB Sys = %vKB NumGC = %v\n", alloc / 1024,
                             total / 1024, sys / 1024, 0));
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string stack = "task stack:\n";
  for (int i = 0; i < n; ++i) {
    stack += "\t";
    stack += syms ? syms[i] : "?";
    stack += "\n";
  }
  free(syms);
  Append(fd, stack);
  ::close(fd);
}

}  // namespace utils
