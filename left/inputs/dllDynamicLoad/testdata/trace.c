/* A fixture library that exports no driver entry and leaves a trace of being
 * loaded: its constructor appends its own path and a line feed to the file
 * named by GW_TRACE_FILE. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

static void trace_mark(void) {}

__attribute__((constructor)) static void trace_loaded(void) {
  const char* path = getenv("GW_TRACE_FILE");
  if (!path) return;
  Dl_info info;
  const char* self = dladdr((void*)&trace_mark, &info) && info.dli_fname ? info.dli_fname : "?";
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s\n", self);
  fclose(f);
}
