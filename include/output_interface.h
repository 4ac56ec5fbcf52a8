/* The output-library C interface. An output library exports `start` (required)
 * and optionally `update`, `eventNotify` and `stop`; every text is a
 * NUL-terminated UTF-8 JSON document owned by the gateway and valid only
 * during the call, so a library copies what it keeps.
 *
 * The gateway passes `DllOutputWriteCallBack` to `start`: a library calls it
 * from any thread with a tag id and a value text (a null pointer reads as the
 * empty text); the gateway copies both during the call. */
#ifndef GW_OUTPUT_INTERFACE_H
#define GW_OUTPUT_INTERFACE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*outputWriteCallbackFnc)(const char* tagId, const char* value);
typedef void (*pOutputStartFunc)(const char* task, outputWriteCallbackFnc cb);
typedef void (*pOutputUpdateFunc)(const char* records);
typedef void (*pOutputEventFunc)(const char* event);
typedef void (*pOutputStopFunc)(void);

#ifdef __cplusplus
}
#endif

#endif /* GW_OUTPUT_INTERFACE_H */
