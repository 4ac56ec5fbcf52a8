/* The crash report. Everything the handler does is async-signal-safe: the
 * local time comes from a UTC offset taken when the handler is installed,
 * backtrace() is called once at install so its unwinder is already loaded,
 * and the frames are written with backtrace_symbols_fd(). */
#define _GNU_SOURCE
#include "VelkarineDriver/common/crash.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "VelkarineDriver/common/export.h"
#include "VelkarineDriver/common/log.h"

#define LOG_SRC "crash"
#define MAX_FRAMES 30

/* seconds east of UTC, taken at install; atomic (lock-free): read by the
 * signal handler on whichever thread faults */
static _Atomic long utc_offset;

static void write_all(int fd, const char* p, size_t n) {
  while (fd >= 0 && n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= (size_t)w;
  }
}

static void write_str(int fd, const char* s) { write_all(fd, s, strlen(s)); }

static void int_text(long v, char* out) {
  char tmp[24];
  int i = 0;
  unsigned long u = v < 0 ? 0 : (unsigned long)v;
  do {
    tmp[i++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  int j = 0;
  while (i > 0) out[j++] = tmp[--i];
  out[j] = '\0';
}

struct frame_arg {
  void** frames;
  int index;
};

static void write_frame(int fd, void* arg) {
  struct frame_arg* f = arg;
  backtrace_symbols_fd(&f->frames[f->index], 1, fd);
}

DRV_EXPORT void dump(int sig) {
  (void)sig;
  int saved = errno;
  long long now = (long long)time(NULL) + utc_offset;
  int fd = open("./fatal.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);

  log_signal_safe(LOG_SRC, __LINE__, "Crash Occurred", now);
  char t[24];
  log_format_time(now, 1, t);
  write_str(fd, "Crash Occurred ----------- ");
  write_str(fd, t);
  write_str(fd, "\n");

  void* frames[MAX_FRAMES];
  int n = backtrace(frames, MAX_FRAMES);
  char num[24];
  int_text(n, num);
  char line[64] = "Obtained ";
  strcat(line, num);
  strcat(line, " stack frames.nm");
  log_signal_safe(LOG_SRC, __LINE__, line, now);
  write_str(fd, line);
  write_str(fd, "\n");
  for (int i = 0; i < n; ++i) {
    struct frame_arg a = {frames, i};
    log_signal_safe_fn(LOG_SRC, __LINE__, now, write_frame, &a);
    if (fd >= 0) backtrace_symbols_fd(&frames[i], 1, fd);
  }
  if (fd >= 0) close(fd);
  errno = saved;
  _exit(1);
}

DRV_EXPORT void CrashReport(void) {
  /* Decide the log settings and load the unwinder now, outside any handler. */
  (void)log_get_level();
  void* warm[2];
  (void)backtrace(warm, 2);
  time_t now = time(NULL);
  struct tm tm;
  if (localtime_r(&now, &tm)) utc_offset = tm.tm_gmtoff;

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = dump;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  if (sigaction(SIGSEGV, &sa, NULL) != 0) {
    printf("can't catch SIGSEGV %s\n", strerror(errno));
    fflush(stdout);
  }
}
