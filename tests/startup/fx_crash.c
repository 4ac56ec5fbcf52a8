/* A fixture driver library whose own thread dereferences a null pointer a
 * few seconds after start (FX_CRASH_MS, default 3000), as a faulty driver
 * would. */
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#define EXPORT __attribute__((visibility("default")))

static pthread_t worker;

static void* crash_main(void* arg) {
  (void)arg;
  const char* ms_text = getenv("FX_CRASH_MS");
  long ms = ms_text ? atol(ms_text) : 3000;
  struct timespec d = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&d, NULL);
  volatile int* volatile p = NULL;
  *p = 1;
  return NULL;
}

EXPORT int start(const char* task, void (*cb)(int32_t, void*)) {
  (void)task;
  (void)cb;
  return pthread_create(&worker, NULL, crash_main, NULL) == 0 ? 0 : -1;
}

EXPORT void stop(void) {}
