/* CRC-16/MODBUS, value decoding and the traffic trace. */
#define _GNU_SOURCE
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "VelkarineDriver/common/export.h"
#include "VelkarineDriver/common/log.h"
#include "VelkarineDriver/src/driver.h"

/* The unknown-type test expects this name, framed by colons, in the output of LOGE. */
#define LOG_SRC "util"

/* Each index byte maps to one 16-bit table value, split across the two tables; crc_init fills them
   before any lookup. */
static uint8_t crc_hi[256], crc_lo[256];
/* pthread_once makes the first caller of mycrc16 build the tables exactly once, even when several
   threads call it at the same time. */
static pthread_once_t crc_once = PTHREAD_ONCE_INIT;

/* The usual pair of tables: the reflected polynomial 0xA001 applied to every
 * byte value, split into its high and low halves. */
static void crc_init(void) {
  for (int i = 0; i < 256; ++i) {
    uint16_t c = (uint16_t)i;
    /* Eight shift-and-xor steps give the table value for one byte. */
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (uint16_t)((c >> 1) ^ 0xA001) : (uint16_t)(c >> 1);
    crc_hi[i] = (uint8_t)(c >> 8);
    crc_lo[i] = (uint8_t)(c & 0xFF);
  }
}

/* Returns the CRC with the byte transmitted first (the CRC's low byte) in the
 * high half. */
DRV_EXPORT uint16_t mycrc16(const uint8_t* data, int count) {
  /* The tables must be filled before the loop reads them. */
  pthread_once(&crc_once, crc_init);
  uint8_t lo = 0xFF, hi = 0xFF; /* the low and high bytes of the running CRC */
  for (int i = 0; i < count; ++i) {
    /* The table-driven step: the index is the CRC's low byte xor the data byte, the old high byte
       shifts down into the low byte, and the table supplies the new high byte. */
    uint8_t idx = lo ^ data[i];
    lo = hi ^ crc_lo[idx];
    hi = crc_hi[idx];
  }
  /* The bytes are swapped on return, so 01 03 00 00 00 02 gives 0xC40B, sent as C4 then 0B. A
     count of zero or less returns 0xFFFF. */
  return (uint16_t)(lo << 8 | hi);
}

/* At least one data byte plus the two CRC bytes is required. The frame's last two bytes are
   compared with the high half, then the low half. */
int crc_ok(const uint8_t* frame, int n) {
  if (n < 3) return 0;
  uint16_t c = mycrc16(frame, n - 2);
  return frame[n - 2] == (c >> 8) && frame[n - 1] == (c & 0xFF);
}

/* Byte positions, most significant first, for each byte order. */
static const int kOrder4[4][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}, {2, 3, 0, 1}};
/* Rows follow the return value of sort_index. For row 3 and 4 bytes, {2,3,0,1} turns raw 00 00 41
   20 into 41 20 00 00. */
static const int kOrder8[4][8] = {
    {0, 1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1, 0}, {1, 0, 3, 2, 5, 4, 7, 6}, {6, 7, 4, 5, 2, 3, 0, 1}};

/* Matching is exact and case-sensitive, so "little-endian" falls back to big-endian. */
static int sort_index(const char* sort) {
  if (strcmp(sort, "Little-endian") == 0) return 1;
  if (strcmp(sort, "Big-endian byte swap") == 0) return 2;
  if (strcmp(sort, "Little-endian byte swap") == 0) return 3;
  return 0; /* "Big-endian" and anything else */
}

/* Any width other than 4 uses the 8-byte table. Bytes are shifted in most significant first, from
   the positions the table gives. */
static uint64_t assemble(const uint8_t* raw, int width, const char* sort) {
  int s = sort_index(sort);
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | raw[width == 4 ? kOrder4[s][i] : kOrder8[s][i]];
  return v;
}

/* The tolerance lets a rate of 1.0000005 print the plain integer form. */
static int rate_is_one(double rate) { return fabs(rate - 1.0) < 1e-6; }

/* Each value is written into out, capped at VALUE_TEXT_LEN. When the rate is 1, integers print
   unscaled; otherwise "%.6f" of value times rate is used. The function returns 0, or -1 for an
   unknown type. */
DRV_EXPORT int getTagValue(char* out, const uint8_t* raw, const TagBaseInfo* tag) {
  const char* t = tag->dataType;
  const size_t n = VALUE_TEXT_LEN;
  int one = rate_is_one(tag->rate);
  double r = tag->rate;
  /* out is left empty even when -1 is returned. */
  out[0] = '\0';
  if (strcmp(t, "bool") == 0) {
    /* Any nonzero byte counts as 1, and the rate is ignored. */
    snprintf(out, n, "%u", raw[0] != 0 ? 1u : 0u);
  } else if (strncmp(t, "bit", 3) == 0) {
    /* The word is big-endian and bitIndex is masked to 0-15, so 00 08 with index 3 gives 1. */
    unsigned w = (unsigned)raw[0] << 8 | raw[1];
    snprintf(out, n, "%u", (w >> (tag->bitIndex & 15)) & 1u);
  } else if (strcmp(t, "int16") == 0) {
    /* 16-bit types are always big-endian, and the sort is ignored. */
    int16_t v = (int16_t)((uint16_t)(raw[0] << 8 | raw[1]));
    if (one) snprintf(out, n, "%d", v);
    else snprintf(out, n, "%.6f", (double)v * r);
  } else if (strcmp(t, "uint16") == 0) {
    uint16_t v = (uint16_t)(raw[0] << 8 | raw[1]);
    if (one) snprintf(out, n, "%u", v);
    else snprintf(out, n, "%.6f", (double)v * r);
  } else if (strcmp(t, "int32") == 0) {
    /* The value is cut to 32 bits and then read as signed, so FF FF FF FE gives -2. */
    int32_t v = (int32_t)(uint32_t)assemble(raw, 4, tag->sort);
    if (one) snprintf(out, n, "%d", v);
    else snprintf(out, n, "%.6f", (double)v * r);
  } else if (strcmp(t, "uint32") == 0) {
    uint32_t v = (uint32_t)assemble(raw, 4, tag->sort);
    if (one) snprintf(out, n, "%u", v);
    else snprintf(out, n, "%.6f", (double)v * r);
  } else if (strcmp(t, "float") == 0) {
    uint32_t bits = (uint32_t)assemble(raw, 4, tag->sort);
    float f;
    /* memcpy reinterprets the assembled bits as an IEEE float. */
    memcpy(&f, &bits, sizeof f);
    /* "%f" also prints six decimals, so float output has the same form for any rate. */
    if (one) snprintf(out, n, "%f", (double)f);
    else snprintf(out, n, "%.6f", (double)f * r);
  } else if (strcmp(t, "int64") == 0) {
    int64_t v = (int64_t)assemble(raw, 8, tag->sort);
    if (one) snprintf(out, n, "%lld", (long long)v);
    else snprintf(out, n, "%.6f", (double)v * r);
  } else if (strcmp(t, "uint64") == 0) {
    uint64_t v = assemble(raw, 8, tag->sort);
    if (one) snprintf(out, n, "%llu", (unsigned long long)v);
    else snprintf(out, n, "%.6f", (double)v * r);
  } else if (strcmp(t, "double") == 0) {
    uint64_t bits = assemble(raw, 8, tag->sort);
    double d;
    memcpy(&d, &bits, sizeof d);
    if (one) snprintf(out, n, "%f", d);
    else snprintf(out, n, "%.6f", d * r);
  } else if (strncmp(t, "string", 6) == 0) {
    /* Copying stops at a NUL or after min(byteLen, RAW_VALUE_LEN) bytes. The rate is ignored, and
       any type starting with "string" matches. */
    int len = tag->byteLen < RAW_VALUE_LEN ? tag->byteLen : RAW_VALUE_LEN;
    int i = 0;
    for (; i < len && raw[i] != 0; ++i) out[i] = (char)raw[i];
    out[i] = '\0';
  } else {
    LOGE("not support %s datatype!", t);
    return -1;
  }
  return 0;
}

/* A single line is built: the local time, the label and the direction, then each byte as two hex
   digits and a space, ending with a newline. */
DRV_EXPORT void printTxorRxMessage(int kind, const uint8_t* data, int count, const char* label) {
  if (count < 0) count = 0;
  /* Each byte needs three characters, and 160 more cover the timestamp, label prefix and newline. */
  size_t cap = (size_t)count * 3 + 160;
  char* line = malloc(cap);
  if (!line) return;
  time_t now = time(NULL);
  struct tm tm;
  localtime_r(&now, &tm);
  size_t len = strftime(line, cap, "%Y-%m-%d %H:%M:%S ", &tm);
  /* Kind 0 marks a received request, kind 1 a received reply, and any other value Tx. */
  const char* fmt = kind == 0 ? "%s:ModbusREQ-Rx:" : kind == 1 ? "%s:ModbusREP-Rx:" : "%s:Tx:";
  int w = snprintf(line + len, cap - len, fmt, label ? label : "");
  /* snprintf returns the untruncated length, so len is clamped to at most cap-1 when the label is
     cut. */
  if (w > 0) len += (size_t)w < cap - len ? (size_t)w : cap - len - 1;
  static const char hex[] = "0123456789ABCDEF";
  /* len+4<cap leaves room for three characters and the final newline. */
  for (int i = 0; i < count && len + 4 < cap; ++i) {
    line[len++] = hex[data[i] >> 4];
    line[len++] = hex[data[i] & 15];
    line[len++] = ' ';
  }
  /* There is no NUL; fwrite uses len. */
  line[len++] = '\n';
  /* Holding the stdout lock across write and flush keeps concurrent traces from interleaving. */
  flockfile(stdout);
  fwrite(line, 1, len, stdout);
  fflush(stdout);
  funlockfile(stdout);
  free(line);
}
