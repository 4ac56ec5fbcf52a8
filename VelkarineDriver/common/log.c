/* The driver library's log. Settings are read from the environment once, at
 * first use, and kept for the life of the process. Each line is formatted
 * whole and written with one call, so lines of different threads never mix. */
#define _GNU_SOURCE
#include "VelkarineDriver/common/log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include "VelkarineDriver/common/export.h"

#define PROGRAM_NAME "velkarineDriver"
/* Opened for appending when LOG_FILE is set. */
#define LOG_FILE_PATH "/home/log.txt"

/* Indexed by level, in order from VLOG_DEBUG to VLOG_ERROR; each colour pairs with the name at the
   same index. */
static const char* const kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
static const char* const kLevelColors[] = {"\33[36m", "\33[32m", "\33[33m", "\33[31m"};

/* pthread_once runs read_settings exactly once, even when several threads log for the first time
   together. */
static pthread_once_t settings_once = PTHREAD_ONCE_INIT;
/* Minimum level printed, 0 to 3. */
static int cfg_level;
/* Read by the crash report's signal handler, on whichever thread faults:
 * atomic (lock-free), so that it reads them safely. */
static _Atomic int cfg_color = 1;
static FILE* cfg_fp;
static _Atomic int cfg_fd = -1; /* descriptor of cfg_fp, for the crash report */

/* An unset or unrecognised LOG_LEVEL, like "DEBUG", leaves level 0. */
static void read_settings(void) {
  const char* lv = getenv("LOG_LEVEL");
  cfg_level = 0;
  if (lv) {
    if (strcasecmp(lv, "INFO") == 0) cfg_level = 1;
    else if (strcasecmp(lv, "WARN") == 0) cfg_level = 2;
    else if (strcasecmp(lv, "ERROR") == 0) cfg_level = 3;
  }
  /* Only the presence of LOG_DISCOLOR counts: an empty value turns colour off too. */
  cfg_color = getenv("LOG_DISCOLOR") == NULL;
  /* "e" opens the file close-on-exec; if fopen fails, file logging stays off and cfg_fd stays -1. */
  if (getenv("LOG_FILE") != NULL) cfg_fp = fopen(LOG_FILE_PATH, "ae");
  if (cfg_fp) cfg_fd = fileno(cfg_fp);
}

/* Every entry point calls this first, so the settings are read at first use. */
static void settings(void) { pthread_once(&settings_once, read_settings); }

DRV_EXPORT int log_get_level(void) {
  settings();
  return cfg_level;
}

DRV_EXPORT int showColor(void) {
  settings();
  return cfg_color;
}

DRV_EXPORT FILE* log_get_fp(void) {
  settings();
  return cfg_fp;
}

static void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= (size_t)w;
  }
}

DRV_EXPORT void log_log(int level, const char* file, int line, const char* fmt, ...) {
  settings();
  /* The filter runs before clamping: a level above 3 passes and prints as ERROR, while a negative
     level is below every cfg_level and is always dropped. */
  if (level < cfg_level) return;
  if (level < 0 || level > 3) level = level < 0 ? 0 : 3;
  if (!file) file = "";

  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  /* Messages longer than 2047 bytes are truncated. */
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);

  time_t now = time(NULL);
  struct tm tm;
  localtime_r(&now, &tm);
  char hms[16];
  strftime(hms, sizeof hms, "%H:%M:%S", &tm);

  /* Room for the header around a full 2047-byte message. */
  char out[2300];
  if (cfg_color) {
    snprintf(out, sizeof out, "[%s %s%-5s\33[0m \33[90m%s:%s:%d\33[0m] %s\n", hms, kLevelColors[level],
             kLevelNames[level], PROGRAM_NAME, file, line, msg);
  } else {
    /* hms is eight characters, wider than %-5s, so no padding is added. */
    snprintf(out, sizeof out, "[%-5s %s %s:%s:%d] %s\n", hms, kLevelNames[level], PROGRAM_NAME, file, line, msg);
  }
  /* Holding the stdout lock across fputs and fflush keeps other threads' stdio output out of this
     line. */
  flockfile(stdout);
  fputs(out, stdout);
  fflush(stdout);
  funlockfile(stdout);

  if (cfg_fp) {
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    flockfile(cfg_fp);
    /* The file line carries the full date and never colour. */
    fprintf(cfg_fp, "[%-5s %s %s:%s:%d] %s\n", date, kLevelNames[level], PROGRAM_NAME, file, line, msg);
    fflush(cfg_fp);
    funlockfile(cfg_fp);
  }
}

/* ---- async-signal-safe writers, used by the crash report ---- */

struct sbuf {
  /* Bounded line buffer: its last byte is never filled, and the text is written by length, without
     a NUL. */
  char b[512];
  size_t n;
};

/* Stops silently when the buffer is full, truncating the line. */
static void sb_str(struct sbuf* s, const char* t) {
  while (*t && s->n < sizeof s->b - 1) s->b[s->n++] = *t++;
}

/* Pads with spaces up to width, e.g. "WARN" becomes "WARN "; longer text is left as it is. */
static void sb_pad(struct sbuf* s, const char* t, size_t width) {
  size_t len = strlen(t);
  sb_str(s, t);
  for (; len < width; ++len) sb_str(s, " ");
}

static void sb_int(struct sbuf* s, long long v) {
  char tmp[24];
  int i = 0;
  /* Negates as -(v+1)+1 so the most negative value does not overflow. */
  unsigned long long u = v < 0 ? (unsigned long long)(-(v + 1)) + 1 : (unsigned long long)v;
  do {
    tmp[i++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  /* Digits come out lowest first and are copied back in reverse. */
  if (v < 0) tmp[i++] = '-';
  while (i > 0 && s->n < sizeof s->b - 1) s->b[s->n++] = tmp[--i];
}

static void two(char* p, int v) {
  /* Writes only the last two digits: 123 gives "23". */
  p[0] = (char)('0' + v / 10 % 10);
  p[1] = (char)('0' + v % 10);
}

void log_format_time(long long t, int with_date, char* out) {
  /* Floors toward minus infinity: t = -1 gives days -1 and secs 86399, i.e. 23:59:59 on the day
     before the epoch. */
  long long days = t / 86400, secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  /* Civil date from days since 1970-01-01 (proleptic Gregorian). */
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  int d = (int)(doy - (153 * mp + 2) / 5 + 1);
  /* Months are counted from March, so January and February belong to the next year, which the line
     below corrects. */
  int m = (int)(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) y += 1;
  char* p = out;
  if (with_date) {
    /* Four digits are written, so years outside 0 to 9999 wrap. */
    int yy = (int)y;
    p[0] = (char)('0' + yy / 1000 % 10);
    p[1] = (char)('0' + yy / 100 % 10);
    p[2] = (char)('0' + yy / 10 % 10);
    p[3] = (char)('0' + yy % 10);
    p[4] = '-';
    two(p + 5, m);
    p[7] = '-';
    two(p + 8, d);
    p[10] = ' ';
    p += 11;
  }
  two(p, (int)(secs / 3600));
  p[2] = ':';
  two(p + 3, (int)(secs / 60 % 60));
  p[5] = ':';
  two(p + 6, (int)(secs % 60));
  /* 19 characters plus NUL with the date, 8 plus NUL without. */
  p[8] = '\0';
}

/* Always an ERROR header, laid out like log_log's. */
static void header(struct sbuf* s, int color, int with_date, const char* file, int line, long long now) {
  char t[24];
  log_format_time(now, with_date, t);
  sb_str(s, "[");
  if (color) {
    sb_str(s, t);
    sb_str(s, " ");
    sb_str(s, kLevelColors[3]);
    sb_pad(s, kLevelNames[3], 5);
    sb_str(s, "\33[0m \33[90m" PROGRAM_NAME ":");
    sb_str(s, file);
    sb_str(s, ":");
    sb_int(s, line);
    sb_str(s, "\33[0m] ");
  } else {
    sb_pad(s, t, 5);
    sb_str(s, " ");
    sb_str(s, kLevelNames[3]);
    sb_str(s, " " PROGRAM_NAME ":");
    sb_str(s, file);
    sb_str(s, ":");
    sb_int(s, line);
    sb_str(s, "] ");
  }
}

struct msg_arg {
  const char* msg;
};

static void write_text(int fd, void* arg) {
  const char* m = ((struct msg_arg*)arg)->msg;
  write_all(fd, m, strlen(m));
  write_all(fd, "\n", 1);
}

void log_signal_safe_fn(const char* file, int line, long long now, void (*write_msg)(int fd, void* arg),
                                   void* arg) {
  /* The settings are decided before the handler is installed; ERROR lines
   * always pass the level filter. */
  struct sbuf s = {.n = 0};
  /* cfg_color and cfg_fd are read without settings(): until the settings are decided they hold
     their defaults, colour on and no file. */
  header(&s, cfg_color, 0, file, line, now);
  write_all(STDOUT_FILENO, s.b, s.n);
  write_msg(STDOUT_FILENO, arg);
  /* Read once so the check and the writes use the same descriptor. */
  const int fd = cfg_fd;
  if (fd >= 0) {
    struct sbuf f = {.n = 0};
    header(&f, 0, 1, file, line, now);
    write_all(fd, f.b, f.n);
    write_msg(fd, arg);
  }
}

void log_signal_safe(const char* file, int line, const char* msg, long long now) {
  struct msg_arg a = {msg};
  /* write_text adds the newline after the message. */
  log_signal_safe_fn(file, line, now, write_text, &a);
}
