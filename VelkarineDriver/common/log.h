/* The driver library's own log: standard output (coloured unless
 * LOG_DISCOLOR is set), optionally appended to "/home/log.txt" (LOG_FILE),
 * filtered by LOG_LEVEL (DEBUG, INFO, WARN, ERROR; letter case ignored). */
#ifndef VELKARINE_LOG_H
#define VELKARINE_LOG_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VLOG_DEBUG = 0, VLOG_INFO = 1, VLOG_WARN = 2, VLOG_ERROR = 3 };

void log_log(int level, const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int log_get_level(void);
/* 1 when lines are coloured. */
int showColor(void);
/* The log file, or NULL when file logging is off. */
FILE* log_get_fp(void);

/* Writes one ERROR line whose message is `msg` with async-signal-safe calls
 * only; `now` is the local time in seconds (UTC plus the zone offset). */
void log_signal_safe(const char* file, int line, const char* msg, long long now);
/* The same header, then the text of `write_msg` produced by a callback that
 * writes to the descriptor it is given (used for stack frames). */
void log_signal_safe_fn(const char* file, int line, long long now, void (*write_msg)(int fd, void* arg), void* arg);
/* Formats `t` (seconds, local) as "%Y-%m-%d %H:%M:%S" or "%H:%M:%S" into
 * out (at least 20 bytes) without library calls. */
void log_format_time(long long t, int with_date, char* out);

#ifdef __cplusplus
}
#endif

/* Each source file defines LOG_SRC, the name shown in its lines. */
#define LOGD(...) log_log(VLOG_DEBUG, LOG_SRC, __LINE__, __VA_ARGS__)
#define LOGI(...) log_log(VLOG_INFO, LOG_SRC, __LINE__, __VA_ARGS__)
#define LOGW(...) log_log(VLOG_WARN, LOG_SRC, __LINE__, __VA_ARGS__)
#define LOGE(...) log_log(VLOG_ERROR, LOG_SRC, __LINE__, __VA_ARGS__)

#endif
