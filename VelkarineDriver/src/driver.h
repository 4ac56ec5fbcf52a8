/* libVelkarineDriver: a passive Modbus RTU monitor. Per configured channel it
 * listens to the traffic between a master and its slaves, pairs requests with
 * replies and reports the configured registers through the driver C
 * interface. This header holds the tables built from the task document and
 * the library's internal steps. */
#ifndef VELKARINE_DRIVER_H
#define VELKARINE_DRIVER_H

#include <pthread.h>
#include <stdint.h>

#include "dll_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DRIVER_NAME "VelkarineDriver"
#define DRIVER_VERSION "1.0.9"
#define DRIVER_BUILD_DATE "Dec 10 2024"

#define CHAN_NAME_LEN 50
#define DEV_PATH_LEN 24
#define COM_NAME_LEN 24
#define PARITY_LEN 6
#define DEVICE_NAME_LEN 50
#define TAG_ID_LEN 50
#define DATATYPE_LEN 24
/* Room for the longest byte-order name ("Little-endian byte swap"). */
#define SORT_LEN 24
#define DEFAULT_TAG_ERROR_TIMEOUT 10000
#define DEFAULT_BASE_ADDR 1
#define MAX_STRING_LEN 100
#define VALUE_TEXT_LEN 128
#define RAW_VALUE_LEN 100
#define RECV_BUF_LEN 1024
/* The monitor's stream buffer: bytes read but not yet taken as frames. */
#define STREAM_LEN (4 * RECV_BUF_LEN)
/* Read window used when the channel has none (timeout 0 or less). */
#define DEFAULT_READ_WINDOW_MS 100

typedef struct ChanBaseInfo {
  char channel[CHAN_NAME_LEN];
  int retryCount;
  int pollInterval;
  int comInterval;
  char devPath[DEV_PATH_LEN];
  char com[COM_NAME_LEN];
  int baudRate;
  int dataBit;
  char parity[PARITY_LEN];
  int stopBit;
  int timeout;         /* read window, ms */
  int tagErrorTimeOut; /* silence period, ms */
} ChanBaseInfo;

typedef struct DevBaseInfo {
  char device[DEVICE_NAME_LEN];
  int slaveID;
  int baseAddr;
  int tagCount;
} DevBaseInfo;

/* One per configured tag (a task may have tens of thousands): the small
 * numbers are kept in small fields. */
typedef struct TagBaseInfo {
  char id[TAG_ID_LEN];
  char dataType[DATATYPE_LEN];
  char sort[SORT_LEN]; /* a byte-order name; empty when the text was none */
  uint8_t function;    /* 1 coils, 2 discrete inputs, 3 holding, 4 input registers */
  uint8_t isBit;
  uint8_t bitIndex;    /* 0..15 */
  int16_t byteLen;     /* 1..MAX_STRING_LEN */
  int16_t regCount;
  int address;
  double rate;
  /* Seconds since 1970; shared by the monitor and silence threads, so only
   * ever accessed through stamp_load / stamp_store. */
  int prevStamp;
  int lastStamp;
} TagBaseInfo;

typedef struct ChanAllInfo {
  int chanIndex;
  int devCount;
  int tagCount;
  ChanBaseInfo* chanBase;
  DevBaseInfo* firstDev;
  TagBaseInfo* firstTag;
} ChanAllInfo;

typedef struct ThreadInfo {
  char name[CHAN_NAME_LEN];
  int index;
  pthread_t handle;
  int running;
} ThreadInfo;

static inline int stamp_load(const int* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
static inline void stamp_store(int* p, int v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

typedef void (*readCallbackV1Fnc)(const char* json);

/* Exported variables: the two record callbacks. */
extern readCallbackFnc readCallBackV2;
extern readCallbackV1Fnc readCallBackV1;

/* ---- interface ---- */
void start(const char* task, readCallbackFnc cb);
void startEx(const char* task, readCallbackV1Fnc cb);
void stop(void);
const char* version(void);
int GetChanCountNum(const char* task);
/* Frees the channel, device and tag tables (each once). */
void ReleaseMallocMem(void);
void DriverCrashReport(void);
int DriverStartCollect(void);
void DriverStopCollect(void);
/* Frees threadInfo, chanAllinfo and the three tables. */
void DriverReleaseMem(void);
void DriverEnableRCallbackV1(readCallbackV1Fnc cb);
void DriverEnableRCallbackV2(readCallbackFnc cb);

/* ---- configparse ---- */
/* Fills `chans` (n entries) and the three tables from the task; 0 or -1. */
int ParseConfig(const char* task, ChanAllInfo* chans, int n);

/* ---- callbacks ---- */
void recodCallBack(RecordFiled rec);

/* ---- thread ---- */
void* threadFunc(void* chan);
void* timerThreadFunc(void* chan);
void extractDatapointsAndupload(const uint8_t* frame, int slave, int function, int firstReg, ChanAllInfo* chan,
                                int regIndex, int endReg);
/* The wake descriptor that ends every monitor and silence thread (-1: none). */
void monitor_set_wake(int fd);

/* ---- util ---- */
uint16_t mycrc16(const uint8_t* data, int count);
/* 1 when the last two bytes of the n-byte frame are its CRC (low byte first). */
int crc_ok(const uint8_t* frame, int n);
int getTagValue(char* out, const uint8_t* raw, const TagBaseInfo* tag);
void printTxorRxMessage(int kind, const uint8_t* data, int count, const char* label);

/* ---- stream framing (thread) ---- */
/* One frame found at the head of a byte stream. */
enum FrameKind {
  FRAME_NEED_MORE = 0, /* a frame may start here but is not complete */
  FRAME_JUNK,          /* no frame starts at the first byte */
  FRAME_READ_REQUEST,  /* functions 1 to 4 */
  FRAME_READ_REPLY,    /* the reply to the pending request */
  FRAME_WRITE_MULTI,   /* 0x10 / 0x46 write request, decoded as function 3 */
  FRAME_OTHER,         /* a valid frame that carries nothing to decode */
  FRAME_EXCEPTION      /* an exception reply to the pending request */
};

typedef struct PendingRequest {
  int valid;
  int slave;
  int function;
  int firstReg;
  int quantity;
} PendingRequest;

/* Classifies the head of buf[0..len). *frameLen gets the frame's length for
 * every kind but NEED_MORE and JUNK. */
enum FrameKind classify_frame(const uint8_t* buf, int len, const PendingRequest* pending, int* frameLen);

/* Appends a read window of n bytes to the stream buffer of STREAM_LEN bytes
 * that holds `have` bytes, decodes every complete frame at its head against
 * the channel's tags and keeps the rest. Returns the bytes kept. */
int monitor_take(uint8_t* stream, int have, const uint8_t* win, int n, PendingRequest* pending, ChanAllInfo* chan);

#ifdef __cplusplus
}
#endif

#endif
