/* Crash report: on a segmentation violation anywhere in the process, a stack
 * trace is appended to "./fatal.log" and the process ends with status 1. */
#ifndef VELKARINE_CRASH_H
#define VELKARINE_CRASH_H

#ifdef __cplusplus
extern "C" {
#endif

void CrashReport(void);
void dump(int sig);

#ifdef __cplusplus
}
#endif

#endif
