/* Entry points of the driver library. One task runs at a time: a second
 * start while a task runs is refused; stop ends every thread and joins it
 * before anything is freed. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "VelkarineDriver/common/crash.h"
#include "VelkarineDriver/common/export.h"
#include "VelkarineDriver/common/log.h"
#include "VelkarineDriver/src/driver.h"

/* Starts and stops one monitoring task at a time, with a single mutex held for the whole of start
   and stop. start and startEx both go through start_task, which counts the channels, allocates the
   channel table and fills it with ParseConfig. DriverStartCollect then creates an eventfd wake
   descriptor, hands it to the monitor and starts one threadFunc thread per channel. stop writes to
   that descriptor, joins each thread that was created and closes the descriptor; only then does it
   free the tables and clear both callbacks. g_active is what makes start_task refuse a second
   start. */
#define LOG_SRC "interface"

int chanCount;
ChanAllInfo* chanAllinfo;
ThreadInfo* threadInfo;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_active; /* a task's tables are built and its threads run */
/* Holds -1 whenever no task's wake descriptor is open; DriverStopCollect writes -1 back after
   closing it. */
static int g_wake = -1;

DRV_EXPORT const char* version(void) { return DRIVER_VERSION; }

DRV_EXPORT void DriverCrashReport(void) { CrashReport(); }

DRV_EXPORT void DriverEnableRCallbackV1(readCallbackV1Fnc cb) {
  __atomic_store_n(&readCallBackV1, cb, __ATOMIC_RELEASE);
}

DRV_EXPORT void DriverEnableRCallbackV2(readCallbackFnc cb) {
  __atomic_store_n(&readCallBackV2, cb, __ATOMIC_RELEASE);
}

DRV_EXPORT void DriverReleaseMem(void) {
  free(threadInfo);
  threadInfo = NULL;
  free(chanAllinfo);
  chanAllinfo = NULL;
  ReleaseMallocMem();
  chanCount = 0;
}

DRV_EXPORT int DriverStartCollect(void) {
  /* Asks for at least one entry, so a task with zero channels never calls calloc with size zero,
     whose NULL result would be taken as a failure. */
  threadInfo = calloc((size_t)(chanCount ? chanCount : 1), sizeof *threadInfo);
  if (!threadInfo) {
    log_log(VLOG_ERROR, "thread", __LINE__, "threadInfo memory malloc fail!");
    DriverReleaseMem();
    return -1;
  }
  /* The single write in DriverStopCollect is what tells the threads to end. */
  g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_wake < 0) {
    log_log(VLOG_ERROR, "thread", __LINE__, "stop event create fail!");
    DriverReleaseMem();
    return -1;
  }
  /* Set before any thread is created, so every channel thread starts with the current descriptor. */
  monitor_set_wake(g_wake);
  for (int i = 0; i < chanCount; ++i) {
    ThreadInfo* ti = &threadInfo[i];
    memcpy(ti->name, chanAllinfo[i].chanBase->channel, sizeof ti->name);
    ti->index = i;
    /* A channel whose thread fails to start keeps running at 0, so DriverStopCollect never joins
       it. The function still returns 0, so the task counts as active. */
    if (pthread_create(&ti->handle, NULL, threadFunc, &chanAllinfo[i]) == 0) {
      ti->running = 1;
    } else {
      log_log(VLOG_ERROR, "thread", __LINE__, "thread of channel %s create fail!", ti->name);
    }
  }
  return 0;
}

DRV_EXPORT void DriverStopCollect(void) {
  if (g_wake >= 0) {
    uint64_t one = 1;
    if (write(g_wake, &one, sizeof one) != sizeof one) LOGE("stop event write fail!");
  }
  for (int i = 0; threadInfo && i < chanCount; ++i) {
    if (threadInfo[i].running) {
      pthread_join(threadInfo[i].handle, NULL);
      threadInfo[i].running = 0;
    }
  }
  /* Cleared before the close, so a later task never sees a descriptor number that is already
     closed. */
  monitor_set_wake(-1);
  if (g_wake >= 0) close(g_wake);
  g_wake = -1;
}

static void start_task(const char* task, readCallbackV1Fnc v1, readCallbackFnc v2) {
  pthread_mutex_lock(&g_lock);
  LOGI("%s version %s %s", DRIVER_NAME, DRIVER_VERSION, DRIVER_BUILD_DATE);
  if (g_active) {
    LOGE("a task is already running, stop it before starting another!");
    pthread_mutex_unlock(&g_lock);
    return;
  }
  DriverCrashReport();
  DriverEnableRCallbackV1(v1);
  DriverEnableRCallbackV2(v2);
  int n = GetChanCountNum(task);
  /* The callbacks stored just above stay set after this return. */
  if (n < 0) {
    LOGE("task is not a json array!");
    pthread_mutex_unlock(&g_lock);
    return;
  }
  chanCount = n;
  LOGI("get chan count number is %d", n);
  chanAllinfo = calloc((size_t)(n ? n : 1), sizeof *chanAllinfo);
  if (!chanAllinfo) {
    LOGE("chanAllinfo memory malloc fail!");
    chanCount = 0;
    pthread_mutex_unlock(&g_lock);
    return;
  }
  /* On a parse failure the tables are freed and g_active stays 0, so start can be called again. */
  if (ParseConfig(task, chanAllinfo, n) != 0) {
    DriverReleaseMem();
    pthread_mutex_unlock(&g_lock);
    return;
  }
  if (DriverStartCollect() == 0) g_active = 1;
  pthread_mutex_unlock(&g_lock);
}

DRV_EXPORT void start(const char* task, readCallbackFnc cb) { start_task(task, NULL, cb); }

DRV_EXPORT void startEx(const char* task, readCallbackV1Fnc cb) { start_task(task, cb, NULL); }

/* With no task running, the wake write is skipped because g_wake is -1, and the joins are skipped
   because threadInfo is NULL. */
DRV_EXPORT void stop(void) {
  pthread_mutex_lock(&g_lock);
  DriverStopCollect();
  DriverReleaseMem();
  DriverEnableRCallbackV1(NULL);
  DriverEnableRCallbackV2(NULL);
  g_active = 0;
  pthread_mutex_unlock(&g_lock);
}
