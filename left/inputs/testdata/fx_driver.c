/* A fixture driver library. Which entries it exports is chosen at build time:
 * FX_START (start), FX_STOP (stop), FX_ENABLE (enableWriteCallBack),
 * FX_WRITE (writeTags). It keeps a log of every call, read by the tests
 * through fx_events(). start emits one batch of two readings from its own
 * thread; writeTags answers from inside the call, or from its own thread for
 * values that begin with "async".
 *
 * With FX_PERIOD_MS set in the environment (milliseconds), start reports no
 * such batch: its thread reports instead a new value (a counter, the same
 * for every tag of one batch) for every tag of its task once a period, as
 * one batch, until stop. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "dll_interface.h"

#define EXPORT __attribute__((visibility("default")))

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static char events[8192];
static readCallbackFnc read_cb;
__attribute__((unused)) static writeCallbackFnc write_cb;
static pthread_t reader;
static int reader_running;
static char task_copy[1024];

/* With FX_EVENTS_FILE set, every call is also appended to that file (for
 * tests that run the gateway as a process). */
static void note(const char* s) {
  pthread_mutex_lock(&mu);
  strncat(events, s, sizeof events - strlen(events) - 1);
  strncat(events, ";", sizeof events - strlen(events) - 1);
  const char* path = getenv("FX_EVENTS_FILE");
  if (path) {
    FILE* f = fopen(path, "a");
    if (f) {
      fprintf(f, "%s;", s);
      fclose(f);
    }
  }
  pthread_mutex_unlock(&mu);
}

EXPORT const char* fx_events(void) { return events; }
EXPORT void fx_reset(void) {
  pthread_mutex_lock(&mu);
  events[0] = 0;
  pthread_mutex_unlock(&mu);
}

__attribute__((unused)) static void* read_main(void* arg) {
  (void)arg;
  RecordFiled r[2];
  memset(r, 0, sizeof r);
  snprintf(r[0].id, sizeof r[0].id, "fx.task");
  r[0].status = 0xC0;
  r[0].val = task_copy;
  r[0].timestamp = 1700000000u;
  snprintf(r[1].id, sizeof r[1].id, "fx.bad");
  r[1].status = 0x00;
  r[1].val = "12.5";
  r[1].timestamp = 4000000000u;
  read_cb(2, r);
  note("emitted");
  return NULL;
}

/* The periodic mode's tags, period and stop flag. */
static char (*period_ids)[sizeof(((RecordFiled*)0)->id)];
static int period_n;
static long period_ms;
static int period_stop;
static pthread_mutex_t period_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t period_cv;

/* Every "id":"..." of the task's JSON text (the fixtures' tag ids carry no
 * escapes); the count kept. */
__attribute__((unused)) static int parse_ids(const char* task) {
  static const char key[] = "\"id\":\"";
  int cap = 0;
  for (const char* p = strstr(task, key); p; p = strstr(p + 1, key)) ++cap;
  free(period_ids);
  period_ids = cap ? calloc((size_t)cap, sizeof *period_ids) : NULL;
  period_n = 0;
  for (const char* p = strstr(task, key); p && period_n < cap; p = strstr(p, key)) {
    p += sizeof key - 1;
    const char* end = strchr(p, '"');
    if (!end) break;
    size_t len = (size_t)(end - p);
    if (len > 0 && len < sizeof *period_ids) {
      memcpy(period_ids[period_n], p, len);
      ++period_n;
    }
    p = end;
  }
  return period_n;
}

__attribute__((unused)) static void* period_main(void* arg) {
  (void)arg;
  RecordFiled* r = calloc((size_t)period_n, sizeof *r);
  char val[32];
  struct timespec due;
  clock_gettime(CLOCK_MONOTONIC, &due);
  for (uint64_t count = 1;; ++count) {
    snprintf(val, sizeof val, "%llu", (unsigned long long)count);
    for (int i = 0; i < period_n; ++i) {
      memcpy(r[i].id, period_ids[i], sizeof r[i].id);
      r[i].status = 0xC0;
      r[i].val = val;
      r[i].timestamp = (uint32_t)time(NULL);
    }
    read_cb(period_n, r);
    /* The next period's start; a late batch does not make the next ones
     * come faster. */
    due.tv_nsec += period_ms % 1000 * 1000000L;
    due.tv_sec += period_ms / 1000 + due.tv_nsec / 1000000000L;
    due.tv_nsec %= 1000000000L;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > due.tv_sec || (now.tv_sec == due.tv_sec && now.tv_nsec > due.tv_nsec)) due = now;
    pthread_mutex_lock(&period_mu);
    while (!period_stop && pthread_cond_timedwait(&period_cv, &period_mu, &due) == 0) {
    }
    const int stop = period_stop;
    pthread_mutex_unlock(&period_mu);
    if (stop) break;
  }
  free(r);
  return NULL;
}

#ifdef FX_START
EXPORT int start(const char* task, readCallbackFnc cb) {
  char line[1100];
  snprintf(line, sizeof line, "start:%s", task);
  note(line);
  snprintf(task_copy, sizeof task_copy, "%s", task);
  read_cb = cb;
  const char* period = getenv("FX_PERIOD_MS");
  if (period && atol(period) > 0) {
    period_ms = atol(period);
    period_stop = 0;
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&period_cv, &ca);
    pthread_condattr_destroy(&ca);
    if (parse_ids(task) > 0) reader_running = pthread_create(&reader, NULL, period_main, NULL) == 0;
    return 0;
  }
  if (strcmp(task, "quiet") != 0) reader_running = pthread_create(&reader, NULL, read_main, NULL) == 0;
  return 0;
}
#endif

#ifdef FX_STOP
EXPORT void stop(void) {
  pthread_mutex_lock(&period_mu);
  period_stop = 1;
  if (period_ms > 0) pthread_cond_signal(&period_cv);
  pthread_mutex_unlock(&period_mu);
  if (reader_running) pthread_join(reader, NULL);
  reader_running = 0;
  note("stop");
}
#endif

#ifdef FX_ENABLE
EXPORT void enableWriteCallBack(writeCallbackFnc cb) {
  write_cb = cb;
  note("enable");
}
#endif

#ifdef FX_WRITE
typedef struct {
  int n;
  WriteResult* r;
} Async;

static void* async_main(void* arg) {
  Async* a = arg;
  write_cb(a->n, a->r);
  for (int i = 0; i < a->n; ++i) free(a->r[i].val);
  free(a->r);
  free(a);
  return NULL;
}

EXPORT void writeTags(int32_t n, WriteFiled* items) {
  char line[256];
  snprintf(line, sizeof line, "write:%d", n);
  note(line);
  if (n <= 0) return;
  int async = items[0].val && strncmp(items[0].val, "async", 5) == 0;
  WriteResult* r = calloc((size_t)n, sizeof *r);
  for (int i = 0; i < n; ++i) {
    memcpy(r[i].id, items[i].id, sizeof r[i].id);
    r[i].val = strdup(items[i].val);
    r[i].status = strcmp(items[i].val, "fail") != 0;
    snprintf(line, sizeof line, "item:%s=%s", items[i].id, items[i].val);
    note(line);
  }
  if (!write_cb) {
    note("no-callback");
  } else if (async) {
    Async* a = malloc(sizeof *a);
    a->n = n;
    a->r = r;
    pthread_t t;
    pthread_create(&t, NULL, async_main, a);
    pthread_detach(t);
    return;
  } else {
    write_cb(n, r);
  }
  for (int i = 0; i < n; ++i) free(r[i].val);
  free(r);
}
#endif
