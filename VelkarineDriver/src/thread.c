/* The channel monitor. The line is read in windows of the channel's timeout
 * and every window is traced, but what is read is treated as a byte stream:
 * bytes left after a frame start the next one, a reply longer than a window
 * is completed from the following windows using its byte count, and on a
 * mismatch one byte is dropped and the search for a CRC-valid frame goes on.
 * A silent window ends any partial frame. The input queue is never flushed. */
#define _GNU_SOURCE
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "VelkarineDriver/common/export.h"
#include "VelkarineDriver/common/hal_serial.h"
#include "VelkarineDriver/common/log.h"
#include "VelkarineDriver/src/driver.h"

#define LOG_SRC "thread"
/* Counts consecutive silent windows while a read request is pending; at ten the no-reply error is
   logged once and the request is cleared, so with a 20 ms window the error comes after about 200
   ms of silence and is not repeated for the windows that follow. */
#define EMPTY_WINDOWS_FOR_NO_REPLY 10

/* Descriptor that becomes readable when a stop is requested; -1 means none is set, and then
   stop_requested always answers 0 and wait_stop only sleeps. It is stored and loaded with release
   and acquire ordering because the reader and timer threads read it while another thread sets it. */
static int g_wake = -1;

void monitor_set_wake(int fd) { __atomic_store_n(&g_wake, fd, __ATOMIC_RELEASE); }
static int wake_fd(void) { return __atomic_load_n(&g_wake, __ATOMIC_ACQUIRE); }

/* Polls with a zero timeout, so it never blocks. It does not read from the descriptor, so one stop
   signal stays visible to every thread that checks it. */
static int stop_requested(void) {
  int fd = wake_fd();
  if (fd < 0) return 0;
  struct pollfd p = {.fd = fd, .events = POLLIN};
  return poll(&p, 1, 0) > 0;
}

/* Sleeps up to ms milliseconds; 1 when woken by stop. */
static int wait_stop(int ms) {
  int fd = wake_fd();
  struct pollfd p = {.fd = fd, .events = POLLIN};
  if (fd < 0) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
    return 0;
  }
  return poll(&p, 1, ms) > 0;
}

/* The record is zero-filled before the id is copied, bounded by the size of the tag's id. The
   value pointer is passed as is, and callers hand in their own stack buffers, so it is only valid
   for the duration of the callback. */
static void report(const TagBaseInfo* tag, unsigned char status, char* val, uint32_t now) {
  RecordFiled rec;
  memset(&rec, 0, sizeof rec);
  memcpy(rec.id, tag->id, strnlen(tag->id, sizeof tag->id));
  rec.status = status;
  rec.val = val;
  rec.timestamp = now;
  recodCallBack(rec);
}

/* ---- frame classification ---- */

static int max_quantity(int function) { return function <= 2 ? 2000 : 125; }

/* For example, 10 coils need (10 + 7) / 8 = 2 data bytes, and 2 registers need 4. */
static int reply_byte_count(int function, int quantity) { return function <= 2 ? (quantity + 7) / 8 : 2 * quantity; }

/* A reply is recognised only against the pending request and is checked first. If that check
   fails, the same bytes are still tried as a request, a write or an exception. FRAME_NEED_MORE is
   returned if any reading that fits the bytes so far lacks bytes; FRAME_JUNK is returned only when
   every such reading is complete and fails. */
enum FrameKind classify_frame(const uint8_t* b, int len, const PendingRequest* pending, int* frameLen) {
  if (len < 2) return FRAME_NEED_MORE;
  const int slave = b[0], f = b[1];
  if (slave > 247) return FRAME_JUNK;
  int incomplete = 0;

  if (pending && pending->valid && slave == pending->slave) {
    if (f == pending->function) {
      if (len < 3) {
        incomplete = 1;
      } else if (b[2] == reply_byte_count(f, pending->quantity)) {
        /* Address, function and byte count, then the data, then a two-byte CRC. For two registers
           that is 5 + 4 = 9 bytes. */
        int L = 5 + b[2];
        if (len < L) incomplete = 1;
        else if (crc_ok(b, L)) return *frameLen = L, FRAME_READ_REPLY;
      }
    } else if (f == (pending->function | 0x80)) {
      /* An exception reply is address, function with the high bit set, exception code and CRC: 5
         bytes. */
      if (len < 5) incomplete = 1;
      else if (crc_ok(b, 5)) return *frameLen = 5, FRAME_EXCEPTION;
    }
  }

  switch (f) {
    case 1:
    case 2:
    case 3:
    case 4:
      if (len < 8) {
        incomplete = 1;
      } else {
        /* A read request is always 8 bytes: address, function, start, quantity and CRC. The
           quantity must lie in the function's limit, which rules out quantity 0. */
        int qty = b[4] << 8 | b[5];
        if (qty >= 1 && qty <= max_quantity(f) && crc_ok(b, 8)) return *frameLen = 8, FRAME_READ_REQUEST;
      }
      break;
    case 5:
    case 6:
      if (len < 8) incomplete = 1;
      else if (crc_ok(b, 8)) return *frameLen = 8, FRAME_OTHER;
      break;
    case 0x0F:
    case 0x10:
    case 0x46:
      if (len < 7) {
        incomplete = 1;
      } else {
        int qty = b[4] << 8 | b[5];
        int bc = b[6];
        if (qty >= 1 && bc == (f == 0x0F ? (qty + 7) / 8 : 2 * qty)) {
          /* Seven header bytes, the data and the CRC. Two registers give 9 + 4 = 13 bytes. When
             the byte count does not fit the quantity, the 8-byte echo reply is tried instead. */
          int L = 9 + bc;
          if (len < L) incomplete = 1;
          else if (crc_ok(b, L)) return *frameLen = L, f == 0x0F ? FRAME_OTHER : FRAME_WRITE_MULTI;
        }
      }
      /* The reply to a write-multiple request echoes address and quantity. */
      if (len < 8) incomplete = 1;
      else if (crc_ok(b, 8)) return *frameLen = 8, FRAME_OTHER;
      break;
    default:
      /* Exception replies that match no pending request are still taken whole. This keeps them
         from being dropped one byte at a time. */
      if (f & 0x80) {
        if (len < 5) incomplete = 1;
        else if (crc_ok(b, 5)) return *frameLen = 5, FRAME_OTHER;
      }
      break;
  }
  return incomplete ? FRAME_NEED_MORE : FRAME_JUNK;
}

/* ---- register extraction ---- */

DRV_EXPORT void extractDatapointsAndupload(const uint8_t* frame, int slave, int function, int firstReg,
                                           ChanAllInfo* chan, int regIndex, int endReg) {
  /* Write-multiple requests carry their data after a 7-byte header, with the byte count at offset
     6. Read replies carry it after 3 bytes, with the count at offset 2. */
  const int isWrite = frame[1] == 0x10 || frame[1] == 0x46;
  const int dataAt = isWrite ? 7 : 3;
  const int byteCount = isWrite ? frame[6] : frame[2];
  /* Offset of this register from the first one in the frame: a register index for registers, a
     point index for coils. */
  const int p = regIndex - firstReg;
  TagBaseInfo* tag = chan->firstTag;
  /* Tags are walked as one array, with each device's tags following the previous device's. The
     pointer therefore advances past a skipped device's tagCount entries so the next device starts
     at its own tags. */
  for (int d = 0; d < chan->devCount; ++d) {
    const DevBaseInfo* dev = &chan->firstDev[d];
    TagBaseInfo* end = tag + dev->tagCount;
    if (dev->slaveID != slave) {
      tag = end;
      continue;
    }
    for (; tag < end; ++tag) {
      /* Both come from the task: their difference may not fit an int. */
      if (tag->function != function || (long long)tag->address - dev->baseAddr != regIndex ||
          regIndex + tag->regCount > endReg)
        continue;
      uint8_t raw[RAW_VALUE_LEN];
      memset(raw, 0, sizeof raw);
      if (function <= 2) {
        /* Coils and discrete inputs: eight points to a byte, first point in
         * the least significant bit. */
        raw[0] = (uint8_t)((frame[dataAt + p / 8] >> (p % 8)) & 1);
      } else {
        /* Only a value that lies wholly inside the frame's data is reported. */
        if (2 * p + tag->byteLen > byteCount) continue;
        memcpy(raw, frame + dataAt + 2 * p, (size_t)tag->byteLen);
      }
      char val[VALUE_TEXT_LEN];
      memset(val, 0, sizeof val);
      /* A tag whose value cannot be converted is neither reported nor stamped, so the timer thread
         may later report it bad. */
      if (getTagValue(val, raw, tag) != 0) continue;
      uint32_t now = (uint32_t)time(NULL);
      report(tag, 0xC0, val, now);
      /* The new stamp is what tells the timer thread that the tag was heard from during this
         period. */
      stamp_store(&tag->lastStamp, (int)now);
    }
  }
}

/* Offers every register index in the range. For example, firstReg 0 and quantity 2 try indices 0
   and 1; a tag at address 2 on a device with base address 1 matches index 1. */
static void decode_range(const uint8_t* frame, int slave, int function, int firstReg, int quantity,
                         ChanAllInfo* chan) {
  const int endReg = firstReg + quantity;
  for (int i = firstReg; i < endReg; ++i) extractDatapointsAndupload(frame, slave, function, firstReg, chan, i, endReg);
}

/* Takes every complete frame from the head of the stream; returns the number
 * of bytes consumed (the rest waits for more bytes). */
static int process_stream(const uint8_t* s, int len, PendingRequest* pending, ChanAllInfo* chan) {
  int pos = 0, dropped = 0;
  while (pos < len) {
    int fl = 0;
    enum FrameKind k = classify_frame(s + pos, len - pos, pending, &fl);
    /* The incomplete frame stays at pos and is returned to the caller as unconsumed bytes. */
    if (k == FRAME_NEED_MORE) break;
    /* Resynchronises by skipping one byte and trying again from the next. */
    if (k == FRAME_JUNK) {
      ++pos;
      ++dropped;
      continue;
    }
    const uint8_t* f = s + pos;
    switch (k) {
      case FRAME_READ_REQUEST:
        /* A new read request replaces any request still waiting for its reply. */
        pending->valid = 1;
        pending->slave = f[0];
        pending->function = f[1];
        pending->firstReg = f[2] << 8 | f[3];
        pending->quantity = f[4] << 8 | f[5];
        break;
      case FRAME_READ_REPLY:
        /* A reply carries no start address, so the pending request supplies the start address and
           quantity. */
        decode_range(f, pending->slave, pending->function, pending->firstReg, pending->quantity, chan);
        pending->valid = 0;
        break;
      case FRAME_EXCEPTION:
        pending->valid = 0;
        break;
      case FRAME_WRITE_MULTI:
        /* Both 0x10 and 0x46 are decoded as holding registers (function 3). The pending read
           request is left as it is, so its reply is still expected. */
        decode_range(f, f[0], 3, f[2] << 8 | f[3], f[4] << 8 | f[5], chan);
        break;
      default:
        break;
    }
    pos += fl;
  }
  if (dropped) LOGD("%d bytes that start no frame dropped", dropped);
  return pos;
}

/* Appends a window to the stream buffer, consumes complete frames, moves the remainder to the
   front of the buffer, and returns its length. The caller must pass that length back as have on
   the next call. */
DRV_EXPORT int monitor_take(uint8_t* stream, int have, const uint8_t* win, int n, PendingRequest* pending,
                            ChanAllInfo* chan) {
  /* A window longer than the buffer keeps only its last STREAM_LEN bytes. */
  if (n > STREAM_LEN) {
    win += n - STREAM_LEN;
    n = STREAM_LEN;
  }
  if (have + n > STREAM_LEN) {
    /* Cannot happen with frames of at most 264 bytes; keep the newest. */
    int drop = have + n - STREAM_LEN;
    memmove(stream, stream + drop, (size_t)(have - drop));
    have -= drop;
  }
  memcpy(stream + have, win, (size_t)n);
  have += n;
  int used = process_stream(stream, have, pending, chan);
  memmove(stream, stream + used, (size_t)(have - used));
  return have - used;
}

/* ---- threads ---- */

DRV_EXPORT void* timerThreadFunc(void* arg) {
  ChanAllInfo* chan = arg;
  /* A period of zero or less would make the timer loop spin, so the default is used instead. */
  int period = chan->chanBase->tagErrorTimeOut;
  if (period <= 0) {
    LOGW("tagErrorTimeOut %d is not usable, using %d ms", period, DEFAULT_TAG_ERROR_TIMEOUT);
    period = DEFAULT_TAG_ERROR_TIMEOUT;
  }
  /* Each round snapshots every lastStamp, waits one period, and reports bad any tag whose
     lastStamp did not change in between. For example, with tagErrorTimeOut 300 a silent tag is
     reported with an empty value about every 300 ms. */
  for (;;) {
    for (int t = 0; t < chan->tagCount; ++t) {
      TagBaseInfo* tag = &chan->firstTag[t];
      stamp_store(&tag->prevStamp, stamp_load(&tag->lastStamp));
    }
    if (wait_stop(period)) break;
    for (int t = 0; t < chan->tagCount; ++t) {
      TagBaseInfo* tag = &chan->firstTag[t];
      if (stamp_load(&tag->lastStamp) != stamp_load(&tag->prevStamp)) continue;
      uint32_t now = (uint32_t)time(NULL);
      char empty[1] = "";
      report(tag, 0, empty, now);
      stamp_store(&tag->lastStamp, (int)now);
    }
  }
  return NULL;
}

DRV_EXPORT void* threadFunc(void* arg) {
  /* The struct is copied, but its tag and device pointers still point at arrays that the timer
     thread also uses through arg. arg must therefore outlive both threads. */
  ChanAllInfo chan = *(ChanAllInfo*)arg;
  const ChanBaseInfo* cb = chan.chanBase;
  LOGI("enter the process thread!");
  LOGI("comeName = %s baudRate = %d dataBit = %d  parity = %c stopBit = %d", cb->devPath, cb->baudRate, cb->dataBit,
       cb->parity[0], cb->stopBit);
  SerialPort* port = SerialPort_create(cb->devPath, cb->baudRate, cb->dataBit, cb->parity[0], cb->stopBit);
  if (!port) {
    LOGE("serial port create fail!");
    return NULL;
  }
  LOGI("serial port create success!");
  if (!SerialPort_open(port)) {
    LOGE("serial port open fail!");
    SerialPort_destroy(port);
    return NULL;
  }
  LOGI("serial port open success!");

  /* Every tag is reported bad once, with its stamps cleared, before the first read. */
  uint32_t now = (uint32_t)time(NULL);
  for (int t = 0; t < chan.tagCount; ++t) {
    TagBaseInfo* tag = &chan.firstTag[t];
    char empty[1] = "";
    report(tag, 0, empty, now);
    stamp_store(&tag->lastStamp, 0);
    stamp_store(&tag->prevStamp, 0);
  }

  int window = cb->timeout;
  if (window <= 0) {
    LOGW("timeout %d ms is not usable, reading in windows of %d ms", window, DEFAULT_READ_WINDOW_MS);
    window = DEFAULT_READ_WINDOW_MS;
  }

  pthread_t timer;
  int timerRunning = pthread_create(&timer, NULL, timerThreadFunc, arg) == 0;
  if (!timerRunning) LOGI("timerThreadFunc pthread create fail!");

  uint8_t* win = malloc(RECV_BUF_LEN);
  uint8_t* stream = malloc(STREAM_LEN);
  int have = 0, emptyWindows = 0;
  PendingRequest pending = {0};
  while (win && stream && !stop_requested()) {
    int woken = 0;
    /* Returns early with woken set when the wake descriptor becomes readable, so even a 60 s
       window does not delay a stop. */
    int n = SerialPort_readWake(port, win, RECV_BUF_LEN, window, wake_fd(), &woken);
    if (woken) break;
    if (n == 0) {
      /* A partial frame cannot span a silent window, so its bytes are discarded here. */
      if (have > 0) {
        LOGD("%d bytes of an unfinished frame dropped after a silent window", have);
        have = 0;
      }
      if (pending.valid && ++emptyWindows >= EMPTY_WINDOWS_FOR_NO_REPLY) {
        LOGE("not recv modbus reply code!");
        pending.valid = 0;
        emptyWindows = 0;
      }
      continue;
    }
    /* The flag reflects whether a request was pending before these bytes are processed. */
    printTxorRxMessage(pending.valid ? 1 : 0, win, n, cb->com);
    emptyWindows = 0;
    have = monitor_take(stream, have, win, n, &pending, &chan);
  }
  free(win);
  free(stream);
  /* The timer thread ends only when the wake descriptor signals a stop, so this join waits for
     that signal even if an allocation failed. */
  if (timerRunning) pthread_join(timer, NULL);
  SerialPort_close(port);
  SerialPort_destroy(port);
  return NULL;
}
