/* Platform access: the board's platform helper library maps a configured
 * port name to its device path. */
#ifndef VELKARINE_PLATFORM_H
#define VELKARINE_PLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

/* The size of the output buffer of getCommName (the channel's device path
 * field). A path that does not fit is refused. */
#define COMM_NAME_LEN 24

/* 0 and the device path in `out` (COMM_NAME_LEN bytes), or -1. */
int getCommName(const char* port, char* out);
/* The platform's library file suffix ("" when the platform library is
 * missing) and its name ("Unknown" when it does not say). */
const char* GetLibrarySuffix(void);
const char* GetPlatform(void);

#ifdef __cplusplus
}
#endif

#endif
