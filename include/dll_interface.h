/* The driver-library C interface, shared by the gateway and every driver
 * library built here. A driver library exports `start`, `stop` and, when it
 * takes writes, `enableWriteCallBack` and `writeTags`; the gateway hands it
 * a read callback (with `start`) and a write callback (with
 * `enableWriteCallBack`), entry points made for the driver that loaded it.
 *
 * Ownership: texts and arrays the gateway passes (the task text, the
 * WriteFiled array) are freed as soon as the call returns; arrays a library
 * passes to a callback need to stay valid only during the call. */
#ifndef GW_DLL_INTERFACE_H
#define GW_DLL_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One reading, 120 bytes. */
typedef struct RecordFiled {
  char id[100];         /* tag id, zero-terminated; read up to 100 bytes */
  unsigned char status; /* 0xC0 Good; anything else is not Good */
  char* val;            /* value text, zero-terminated; may be null */
  uint32_t timestamp;   /* seconds since 1970-01-01 UTC */
} RecordFiled;

/* One write, 112 bytes. */
typedef struct WriteFiled {
  char id[100];
  char* val;
} WriteFiled, WRITE_FILED;

/* One write outcome, 120 bytes. */
typedef struct WriteResult {
  char id[100];
  char* val;            /* the value written; may be null */
  unsigned char status; /* non-zero: written */
} WriteResult;

typedef void (*readCallbackFnc)(int32_t n, RecordFiled* records);
typedef void (*writeCallbackFnc)(int32_t n, WriteResult* results);
typedef void (*pStartFunc)(const char* task, readCallbackFnc cb);
typedef void (*pStopFunc)(void);
typedef void (*pWriteTagFunc)(int32_t n, WriteFiled* items);
typedef void (*pEnableWriteCallBackFunc)(writeCallbackFnc cb);

#ifdef __cplusplus
}

static_assert(sizeof(RecordFiled) == 120 && offsetof(RecordFiled, status) == 100 && offsetof(RecordFiled, val) == 104 &&
                  offsetof(RecordFiled, timestamp) == 112,
              "RecordFiled layout");
static_assert(sizeof(WriteFiled) == 112 && offsetof(WriteFiled, val) == 104, "WriteFiled layout");
static_assert(sizeof(WriteResult) == 120 && offsetof(WriteResult, val) == 104 && offsetof(WriteResult, status) == 112,
              "WriteResult layout");
#else
_Static_assert(sizeof(RecordFiled) == 120, "RecordFiled layout");
_Static_assert(sizeof(WriteFiled) == 112, "WriteFiled layout");
_Static_assert(sizeof(WriteResult) == 120, "WriteResult layout");
#endif

#endif /* GW_DLL_INTERFACE_H */
