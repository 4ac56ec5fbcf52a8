/* The driver run on its own: reads the task from "../Velkarine.txt" and
 * logs every record it reports. */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "VelkarineDriver/common/log.h"
#include "VelkarineDriver/src/driver.h"

/* Reads the task file into a static buffer of at most TASK_MAX characters, dropping tabs and line
   feeds as it goes. It starts the task with a callback that logs each record's id and value, then
   sleeps forever; a missing or overlong file makes it return -1. */
#define LOG_SRC "interface"
#define TASK_MAX 8191

static void on_records(int32_t n, RecordFiled* recs) {
  for (int32_t i = 0; i < n; ++i) LOGI("read CallBack tag id = %s val = %s", recs[i].id, recs[i].val ? recs[i].val : "");
}

int main(void) {
  FILE* f = fopen("../Velkarine.txt", "r");
  if (!f) {
    LOGE("open file fail!");
    return -1;
  }
  static char task[TASK_MAX + 1];
  size_t len = 0;
  int c;
  while ((c = fgetc(f)) != EOF) {
    if (c == '\t' || c == '\n') continue;
    if (len == TASK_MAX) {
      LOGE("task file is longer than %d characters!", TASK_MAX);
      fclose(f);
      return -1;
    }
    task[len++] = (char)c;
  }
  fclose(f);
  task[len] = '\0';
  start(task, on_records);
  for (;;) {
    struct timespec ts = {0, 100 * 1000000L};
    nanosleep(&ts, NULL);
  }
}
