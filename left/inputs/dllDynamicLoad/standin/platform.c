/* A stand-in for the board's platform helper library, for machines that have
 * none. GetLibrarySuffix: the driver-library file suffix (GW_LIB_SUFFIX, or
 * ".so"). GetPlatform: the board name (GW_PLATFORM, or "Unknown").
 * getCommName: the device path of a serial port name; GW_PORT_<name> (for
 * example GW_PORT_com1=/dev/pts/4) points a port at any device, otherwise
 * com1..com4 map to /dev/ttyS1..4. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT const char* GetLibrarySuffix(void) {
  const char* s = getenv("GW_LIB_SUFFIX");
  return s ? s : ".so";
}

EXPORT const char* GetPlatform(void) {
  const char* s = getenv("GW_PLATFORM");
  return s ? s : "Unknown";
}

EXPORT const char* getCommName(const char* name) {
  static __thread char buf[256];
  if (!name || !*name || strlen(name) > 64) return NULL;
  char key[80];
  snprintf(key, sizeof key, "GW_PORT_%s", name);
  const char* v = getenv(key);
  if (v && *v) {
    snprintf(buf, sizeof buf, "%s", v);
    return buf;
  }
  if (strncmp(name, "com", 3) == 0 && name[3] >= '1' && name[3] <= '4' && name[4] == '\0') {
    snprintf(buf, sizeof buf, "/dev/ttyS%c", name[3]);
    return buf;
  }
  return NULL;
}
