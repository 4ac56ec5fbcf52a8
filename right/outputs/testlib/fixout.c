/* A fixture output library for the tests. It records every call as one line
 * ("start <task>", "update <records>", "event <text>", "stop") and lets the
 * test call the gateway's write callback from a thread of its own. Variants:
 * FIXOUT_STARTONLY exports only `start`; FIXOUT_NOSTART exports no `start`.
 * When the environment names a file in FIXOUT_LOG, every line is also
 * appended there (for tests that run the gateway as a process). */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "output_interface.h"

#define EXPORT __attribute__((visibility("default")))

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static char* calls = NULL;
static size_t calls_len = 0;
static outputWriteCallbackFnc write_cb = NULL;

static void record(const char* what, const char* text) {
  size_t a = strlen(what), b = text ? strlen(text) : 0;
  pthread_mutex_lock(&mu);
  char* n = realloc(calls, calls_len + a + b + 3);
  if (n) {
    calls = n;
    memcpy(calls + calls_len, what, a);
    calls_len += a;
    if (text) {
      calls[calls_len++] = ' ';
      memcpy(calls + calls_len, text, b);
      calls_len += b;
    }
    calls[calls_len++] = '\n';
    calls[calls_len] = 0;
  }
  const char* path = getenv("FIXOUT_LOG");
  FILE* f = path ? fopen(path, "a") : NULL;
  if (f) {
    fprintf(f, "%s%s%s\n", what, text ? " " : "", text ? text : "");
    fclose(f);
  }
  pthread_mutex_unlock(&mu);
}

__attribute__((destructor)) static void release(void) {
  free(calls);
  calls = NULL;
  calls_len = 0;
}

#ifndef FIXOUT_NOSTART
EXPORT void start(const char* task, outputWriteCallbackFnc cb) {
  write_cb = cb;
  record("start", task);
}
#endif

#ifndef FIXOUT_STARTONLY
EXPORT void update(const char* records) { record("update", records); }
EXPORT void eventNotify(const char* event) { record("event", event); }
EXPORT void stop(void) { record("stop", NULL); }
#endif

/* The calls so far; the caller frees the copy. */
EXPORT char* fixture_calls(void) {
  pthread_mutex_lock(&mu);
  char* out = strdup(calls ? calls : "");
  pthread_mutex_unlock(&mu);
  return out;
}

struct write_args {
  const char* tag;
  const char* value;
};

static void* write_thread(void* p) {
  struct write_args* a = p;
  if (write_cb) write_cb(a->tag, a->value);
  return NULL;
}

/* Calls the write callback from a thread of the library; 0 when it was called. */
EXPORT int fixture_write(const char* tag, const char* value) {
  if (!write_cb) return -1;
  struct write_args a = {tag, value};
  pthread_t t;
  if (pthread_create(&t, NULL, write_thread, &a) != 0) return -1;
  pthread_join(t, NULL);
  return 0;
}
