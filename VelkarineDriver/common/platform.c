/* Platform access through the board's helper library, opened by its bare
 * name: the library's RUNPATH ($ORIGIN) finds the one beside it in "lib". */
#define _GNU_SOURCE
#include "VelkarineDriver/common/platform.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "VelkarineDriver/common/export.h"

/* The platform library's getCommName maps a port name to a device path text, while
   GetLibrarySuffix and GetPlatform take no argument and return text. */
typedef const char* (*name_fn)(const char*);
typedef const char* (*text_fn)(void);

/* Tries platform.so first and platform-ashfen.so only when that fails, and prints the loader's
   dlerror text when neither opens. Every caller opens the library for one call and closes it
   again. */
static void* open_platform(void) {
  void* h = dlopen("platform.so", RTLD_NOW);
  if (!h) h = dlopen("platform-ashfen.so", RTLD_NOW);
  if (!h) {
    printf("platform library load failure\n%s\n", dlerror());
    fflush(stdout);
  }
  return h;
}

DRV_EXPORT int getCommName(const char* port, char* out) {
  if (!port || !out) return -1;
  void* h = open_platform();
  if (!h) return -1;
  name_fn fn = (name_fn)dlsym(h, "getCommName");
  if (!fn) {
    printf("getCommName function is null\n%s\n", dlerror());
    fflush(stdout);
    dlclose(h);
    return -1;
  }
  /* The path is copied into out before dlclose, because the returned text may belong to the
     library that dlclose unloads. */
  const char* path = fn(port);
  int rc = -1;
  if (path) {
    /* A path that does not fit is refused rather than cut, since out holds COMM_NAME_LEN bytes
       with the terminator: with 24, a 23-character path fits and a 24-character one returns -1. */
    if (strlen(path) >= COMM_NAME_LEN) {
      printf("device path %s of %s is too long\n", path, port);
    } else {
      strcpy(out, path);
      printf("get port name is %s\n", out);
      rc = 0;
    }
    fflush(stdout);
  }
  dlclose(h);
  return rc;
}

/* The result is copied into the caller's buffer before dlclose, so it stays readable once the
   library is closed. A missing symbol or a NULL result gives the fallback, and when the library
   cannot be opened the fallback itself is returned, not buf. */
static const char* text_lookup(const char* sym, const char* fallback, char* buf, size_t size) {
  void* h = open_platform();
  if (!h) return fallback;
  text_fn fn = (text_fn)dlsym(h, sym);
  const char* r = fn ? fn() : NULL;
  snprintf(buf, size, "%s", r ? r : fallback);
  dlclose(h);
  return buf;
}

DRV_EXPORT const char* GetLibrarySuffix(void) {
  /* Each thread has its own buffer, and a later call on the same thread overwrites the text an
     earlier call returned. */
  static __thread char buf[64];
  return text_lookup("GetLibrarySuffix", "", buf, sizeof buf);
}

DRV_EXPORT const char* GetPlatform(void) {
  static __thread char buf[64];
  return text_lookup("GetPlatform", "Unknown", buf, sizeof buf);
}
