/* Parsing of the task document into the channel, device and tag tables.
 * Keys are matched without regard to letter case. A name that does not fit
 * its field is refused, never cut. */
#define _GNU_SOURCE
#include <cjson/cJSON.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "VelkarineDriver/common/export.h"
#include "VelkarineDriver/common/log.h"
#include "VelkarineDriver/common/platform.h"
#include "VelkarineDriver/src/driver.h"

#define LOG_SRC "configparse"

ChanBaseInfo* pChanBaseInfo;
DevBaseInfo* pDevBaseInfo;
TagBaseInfo* pTagBaseInfo;

DRV_EXPORT void ReleaseMallocMem(void) {
  free(pChanBaseInfo);
  free(pDevBaseInfo);
  free(pTagBaseInfo);
  pChanBaseInfo = NULL;
  pDevBaseInfo = NULL;
  pTagBaseInfo = NULL;
}

/* ---- the task walker ----
 * A task of thousands of tags is megabytes of text and its whole cJSON tree
 * several times that. The walker reads the root array and each channel
 * object itself and hands cJSON one member at a time: a channel's members
 * other than its devices, then each device in turn, freed before the next.
 * What it accepts is what cJSON_Parse of the whole text accepts (a document
 * that is one array; anything after it is ignored); a channel's "devices" is
 * its first member of that name in any letter case, as cJSON_GetObjectItem
 * finds it. */

typedef struct TaskVisitor {
  /* A channel: its members without "devices" (or the whole element when it is
   * not an object) and whether "devices" is an array. Non-zero stops. */
  int (*channel)(void* u, int j, const cJSON* chan, int devicesIsArray);
  /* Device k of channel j. Non-zero stops. */
  int (*device)(void* u, int j, int k, const cJSON* dev);
  void* u;
} TaskVisitor;

enum { WALK_INVALID = -1, WALK_STOPPED = -2 };

static const char* skip_ws(const char* p) {
  while (*p && (unsigned char)*p <= 32) ++p;
  return p;
}

/* Parses one value at p (the text ends at lim); *end gets the first byte
 * after it. NULL when p does not start a valid value. */
static cJSON* value_at(const char* p, const char* lim, const char** end) {
  /* cJSON skips a byte-order mark at the start of what it is given; inside
   * the task one is an error, as it is for a parse of the whole text. */
  if (strncmp(p, "\xEF\xBB\xBF", 3) == 0) return NULL;
  const char* e = NULL;
  cJSON* v = cJSON_ParseWithLengthOpts(p, (size_t)(lim - p), &e, 0);
  if (!v) return NULL;
  *end = e;
  return v;
}

/* Walks the array at p (one value parsed at a time, each handed to fn when
 * set, then freed); *end gets the byte after it. Returns the element count,
 * WALK_INVALID or WALK_STOPPED. */
static int walk_array(const char* p, const char* lim, const char** end,
                      int (*fn)(void* u, int j, int k, const cJSON* v), void* u, int j) {
  p = skip_ws(p);
  if (*p != '[') return WALK_INVALID;
  p = skip_ws(p + 1);
  int k = 0;
  if (*p == ']') {
    *end = p + 1;
    return 0;
  }
  for (;;) {
    cJSON* v = value_at(p, lim, &p);
    if (!v) return WALK_INVALID;
    int stop = fn ? fn(u, j, k, v) : 0;
    cJSON_Delete(v);
    if (stop) return WALK_STOPPED;
    ++k;
    p = skip_ws(p);
    if (*p == ',') {
      p = skip_ws(p + 1);
      continue;
    }
    if (*p != ']') return WALK_INVALID;
    *end = p + 1;
    return k;
  }
}

/* Channel j at p: its members into one object, its devices walked after.
 * Returns 0, WALK_INVALID or WALK_STOPPED; *end gets the byte after it. */
static int walk_channel(const char* p, const char* lim, const char** end, int j, const TaskVisitor* v) {
  p = skip_ws(p);
  if (*p != '{') {
    cJSON* other = value_at(p, lim, end);
    if (!other) return WALK_INVALID;
    int stop = v && v->channel ? v->channel(v->u, j, other, 0) : 0;
    cJSON_Delete(other);
    return stop ? WALK_STOPPED : 0;
  }
  cJSON* chan = cJSON_CreateObject();
  if (!chan) return WALK_INVALID;
  const char* devices = NULL; /* where the first "devices" value starts */
  int rc = WALK_INVALID;
  p = skip_ws(p + 1);
  if (*p == '}') {
    ++p;
  } else {
    for (;;) {
      cJSON* key = value_at(p, lim, &p);
      if (!cJSON_IsString(key)) {
        cJSON_Delete(key);
        goto out;
      }
      p = skip_ws(p);
      if (*p != ':') {
        cJSON_Delete(key);
        goto out;
      }
      p = skip_ws(p + 1);
      if (!devices && strcasecmp(key->valuestring, "devices") == 0) {
        devices = p;
        cJSON_Delete(key);
        if (*p == '[') {
          if (walk_array(p, lim, &p, NULL, NULL, j) < 0) goto out;
        } else {
          cJSON* val = value_at(p, lim, &p);
          if (!val) goto out;
          cJSON_Delete(val);
        }
      } else {
        cJSON* val = value_at(p, lim, &p);
        if (!val) {
          cJSON_Delete(key);
          goto out;
        }
        cJSON_AddItemToObject(chan, key->valuestring, val);
        cJSON_Delete(key);
      }
      p = skip_ws(p);
      if (*p == ',') {
        p = skip_ws(p + 1);
        continue;
      }
      if (*p != '}') goto out;
      ++p;
      break;
    }
  }
  *end = p;
  rc = 0;
  if (v) {
    const int isArray = devices && *devices == '[';
    if (v->channel && v->channel(v->u, j, chan, isArray)) {
      rc = WALK_STOPPED;
    } else if (isArray && v->device) {
      const char* e;
      if (walk_array(devices, lim, &e, v->device, v->u, j) == WALK_STOPPED) rc = WALK_STOPPED;
    }
  }
out:
  cJSON_Delete(chan);
  return rc;
}

/* Returns the channel count, WALK_INVALID (no array, or not valid JSON) or
 * WALK_STOPPED. */
static int walk_task(const char* task, const TaskVisitor* v) {
  if (!task) return WALK_INVALID;
  const char* p = task;
  const char* lim = task + strlen(task);
  if (strncmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
  p = skip_ws(p);
  if (*p != '[') {
    /* cJSON_Parse of a document that is no array: never a task. */
    return WALK_INVALID;
  }
  p = skip_ws(p + 1);
  if (*p == ']') return 0;
  int j = 0;
  for (;;) {
    int rc = walk_channel(p, lim, &p, j, v);
    if (rc != 0) return rc;
    ++j;
    p = skip_ws(p);
    if (*p == ',') {
      p = skip_ws(p + 1);
      continue;
    }
    return *p == ']' ? j : WALK_INVALID;
  }
}

DRV_EXPORT int GetChanCountNum(const char* task) {
  int n = walk_task(task, NULL);
  return n < 0 ? -1 : n;
}

/* Copies a text into a field of `size` bytes; 0 when it does not fit. */
static int copy_field(char* dst, size_t size, const char* src) {
  size_t len = strlen(src);
  if (len >= size) return 0;
  memcpy(dst, src, len + 1);
  return 1;
}

/* 1 when the number, cut toward zero, fits an int; the task's numbers are
 * doubles and a cast of one that does not fit is undefined. */
static int fits_int(double v) { return isfinite(v) && v > (double)INT_MIN - 1.0 && v < (double)INT_MAX + 1.0; }

/* Reads a number member as an int into `out` (`dflt` when the member is
 * missing or not a number); 0, with the member named in the log, when the
 * number does not fit. */
static int int_of(const cJSON* obj, const char* key, int dflt, int* out) {
  const cJSON* it = cJSON_GetObjectItem(obj, key);
  if (!cJSON_IsNumber(it)) {
    *out = dflt;
    return 1;
  }
  if (!fits_int(it->valuedouble)) {
    LOGE("%s %g is out of range!", key, it->valuedouble);
    return 0;
  }
  *out = (int)it->valuedouble;
  return 1;
}

/* A decimal integer text that fits an int; 0 when it does not. */
static int int_text(const char* text, int* out, char** end) {
  errno = 0;
  long v = strtol(text, end, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return 0;
  *out = (int)v;
  return 1;
}

/* Sets the size fields of a tag from its data-type name; 0 for an unknown one. */
static int set_data_type(TagBaseInfo* tag, const char* t) {
  static const struct {
    const char* name;
    int byteLen, regCount;
  } kTypes[] = {{"bool", 1, 1},  {"int16", 2, 1}, {"uint16", 2, 1}, {"int32", 4, 2},  {"uint32", 4, 2},
                {"float", 4, 2}, {"int64", 8, 4}, {"uint64", 8, 4}, {"double", 8, 4}};
  if (!copy_field(tag->dataType, sizeof tag->dataType, t)) return 0;
  tag->isBit = 0;
  for (size_t i = 0; i < sizeof kTypes / sizeof kTypes[0]; ++i) {
    if (strcmp(t, kTypes[i].name) == 0) {
      tag->byteLen = kTypes[i].byteLen;
      tag->regCount = kTypes[i].regCount;
      return 1;
    }
  }
  if (strncmp(t, "bit", 3) == 0) {
    tag->byteLen = 2;
    tag->regCount = 1;
    tag->isBit = 1;
    return 1;
  }
  if (strncmp(t, "string", 6) == 0) {
    char* end;
    long n = strtol(t + 6, &end, 10);
    if (end == t + 6 || n <= 0) return 0; /* a string needs its length */
    if (n > MAX_STRING_LEN) n = MAX_STRING_LEN;
    tag->byteLen = (int)n;
    tag->regCount = (int)n / 2;
    if (tag->regCount == 0) tag->regCount = 1;
    return 1;
  }
  return 0;
}

static int function_of(const char* t) {
  if (strlen(t) < 2 || t[1] != 'X') return 0;
  switch (t[0]) {
    case '0': return 1;
    case '1': return 2;
    case '3': return 4;
    case '4': return 3;
    default: return 0;
  }
}

static int parse_tag(const cJSON* jt, TagBaseInfo* tag) {
  const cJSON* id = cJSON_GetObjectItem(jt, "id");
  if (!cJSON_IsString(id)) {
    LOGE("get tag id error!");
    return -1;
  }
  if (!copy_field(tag->id, sizeof tag->id, id->valuestring)) {
    LOGE("tag id %s is too long!", id->valuestring);
    return -1;
  }
  const cJSON* dt = cJSON_GetObjectItem(jt, "dataType");
  if (!cJSON_IsString(dt)) {
    LOGE("get tag dataType error!");
    return -1;
  }
  if (!set_data_type(tag, dt->valuestring)) {
    LOGE("not support %s datatype!", dt->valuestring);
    return -1;
  }
  const cJSON* addr = cJSON_GetObjectItem(jt, "address");
  if (!cJSON_IsString(addr)) {
    LOGE("get tag address error!");
    return -1;
  }
  char* end;
  if (!int_text(addr->valuestring, &tag->address, &end)) {
    LOGE("tag address %s is out of range!", addr->valuestring);
    LOGE("get tag address error!");
    return -1;
  }
  tag->bitIndex = 0;
  if (tag->isBit && *end == '.') {
    long b = strtol(end + 1, NULL, 10);
    tag->bitIndex = b > 15 ? 15 : b < 0 ? 0 : (int)b;
  }
  const cJSON* fn = cJSON_GetObjectItem(jt, "function");
  if (!cJSON_IsString(fn) || (tag->function = function_of(fn->valuestring)) == 0) {
    LOGE("get tag function error!");
    return -1;
  }
  const cJSON* sort = cJSON_GetObjectItem(jt, "sort");
  if (!cJSON_IsString(sort)) {
    LOGE("get tag sort error!");
    return -1;
  }
  /* Only the listed byte-order names mean anything; a text longer than any
   * of them is kept as none, which selects the default order as any other
   * unknown text does. */
  if (!copy_field(tag->sort, sizeof tag->sort, sort->valuestring)) tag->sort[0] = '\0';
  const cJSON* rate = cJSON_GetObjectItem(jt, "rate");
  if (!cJSON_IsNumber(rate)) {
    LOGE("get tag rate error!");
    return -1;
  }
  tag->rate = rate->valuedouble;
  tag->prevStamp = 0;
  tag->lastStamp = 0;
  return 0;
}

static int parse_device(const cJSON* jd, DevBaseInfo* dev, TagBaseInfo* tags) {
  if (!cJSON_IsObject(jd)) {
    LOGE("get device error!");
    return -1;
  }
  const cJSON* name = cJSON_GetObjectItem(jd, "device");
  if (!cJSON_IsString(name)) {
    LOGE("get device name error!");
    return -1;
  }
  if (!copy_field(dev->device, sizeof dev->device, name->valuestring)) {
    LOGE("device name %s is too long!", name->valuestring);
    return -1;
  }
  /* A device without a usable slave address gets 0, which no slave answers
   * from: its tags are then only ever reported bad. */
  const cJSON* sid = cJSON_GetObjectItem(jd, "slaveID");
  dev->slaveID = 0;
  int sid_ok = 1;
  if (cJSON_IsString(sid)) sid_ok = int_text(sid->valuestring, &dev->slaveID, NULL);
  else if (cJSON_IsNumber(sid)) sid_ok = int_of(jd, "slaveID", 0, &dev->slaveID);
  else if (sid) LOGE("slaveID type error!");
  else LOGE("slaveID get Item error!");
  if (!sid_ok) {
    LOGE("slaveID is out of range!");
    LOGE("get device error!");
    return -1;
  }

  const cJSON* adv = cJSON_GetObjectItem(jd, "advance");
  dev->baseAddr = DEFAULT_BASE_ADDR;
  if (!adv) {
    LOGE("not find advance!");
  } else {
    const cJSON* ba = cJSON_GetObjectItem(adv, "baseAddr");
    if (!cJSON_IsNumber(ba)) {
      LOGE("baseAddr get Item error!");
    } else if (!int_of(adv, "baseAddr", DEFAULT_BASE_ADDR, &dev->baseAddr)) {
      LOGE("get device error!");
      return -1;
    }
  }
  const cJSON* jtags = cJSON_GetObjectItem(jd, "tags");
  dev->tagCount = cJSON_IsArray(jtags) ? cJSON_GetArraySize(jtags) : 0;
  for (int t = 0; t < dev->tagCount; ++t) {
    const cJSON* jt = cJSON_GetArrayItem(jtags, t);
    if (!cJSON_IsObject(jt)) {
      LOGE("get tag error!");
      return -1;
    }
    if (parse_tag(jt, &tags[t]) != 0) return -1;
  }
  return 0;
}

/* The channel's own members (its devices come one at a time after). */
static int parse_channel(const cJSON* jc, int j, ChanAllInfo* all, ChanBaseInfo* cb, DevBaseInfo* devs,
                         TagBaseInfo* tags) {
  if (!cJSON_IsObject(jc)) {
    LOGE("get channel error!");
    return -1;
  }
  const cJSON* name = cJSON_GetObjectItem(jc, "channel");
  if (!cJSON_IsString(name)) {
    LOGE("get channel name error!");
    return -1;
  }
  if (!copy_field(cb->channel, sizeof cb->channel, name->valuestring)) {
    LOGE("channel name %s is too long!", name->valuestring);
    return -1;
  }
  if (!int_of(jc, "retryCount", 0, &cb->retryCount) || !int_of(jc, "pollInterval", 0, &cb->pollInterval) ||
      !int_of(jc, "comInterval", 0, &cb->comInterval)) {
    LOGE("get channel error!");
    return -1;
  }

  const cJSON* cfg = cJSON_GetObjectItem(jc, "config");
  if (!cJSON_IsObject(cfg)) {
    LOGE("get channel config error!");
    return -1;
  }
  const cJSON* com = cJSON_GetObjectItem(cfg, "com");
  if (cJSON_IsString(com)) {
    if (!copy_field(cb->com, sizeof cb->com, com->valuestring)) {
      LOGE("port name %s is too long!", com->valuestring);
      return -1;
    }
    if (getCommName(cb->com, cb->devPath) != 0) {
      LOGE("can't get com name by %s", cb->com);
      return -1;
    }
  } else {
    LOGE("can't get com name!");
  }
  if (!int_of(cfg, "baudRate", 0, &cb->baudRate) || !int_of(cfg, "dataBit", 8, &cb->dataBit) ||
      !int_of(cfg, "stopBit", 1, &cb->stopBit) || !int_of(cfg, "timeout", 0, &cb->timeout)) {
    LOGE("get channel config error!");
    return -1;
  }
  const cJSON* par = cJSON_GetObjectItem(cfg, "parity");
  /* Only the first character selects the parity; the rest is kept shortened. */
  strncpy(cb->parity, cJSON_IsString(par) && par->valuestring[0] ? par->valuestring : "N", sizeof cb->parity - 1);
  cb->parity[sizeof cb->parity - 1] = '\0';

  const cJSON* adv = cJSON_GetObjectItem(jc, "advance");
  cb->tagErrorTimeOut = DEFAULT_TAG_ERROR_TIMEOUT;
  if (!adv) {
    LOGE("not find advance!");
  } else {
    const cJSON* te = cJSON_GetObjectItem(adv, "tagErrorTimeOut");
    if (!cJSON_IsNumber(te)) {
      LOGE("tagErrorTimeOut get Item error!");
    } else if (!int_of(adv, "tagErrorTimeOut", DEFAULT_TAG_ERROR_TIMEOUT, &cb->tagErrorTimeOut)) {
      LOGE("get channel error!");
      return -1;
    }
  }

  all->chanIndex = j;
  all->devCount = 0;
  all->tagCount = 0;
  all->chanBase = cb;
  all->firstDev = devs;
  all->firstTag = tags;
  return 0;
}

/* The walk's state: the first pass counts, the second fills. */
typedef struct ParseState {
  int ndev, ntag;
  int noDevices; /* the first pass met a channel whose devices are no array */
  ChanAllInfo* chans;
  int d, t; /* devices and tags filled so far */
} ParseState;

static int count_channel(void* u, int j, const cJSON* chan, int devicesIsArray) {
  (void)j;
  (void)chan;
  if (!devicesIsArray) ((ParseState*)u)->noDevices = 1;
  return 0;
}

static int count_device(void* u, int j, int k, const cJSON* dev) {
  (void)j;
  (void)k;
  ParseState* s = u;
  ++s->ndev;
  const cJSON* jtags = cJSON_GetObjectItem(dev, "tags");
  if (cJSON_IsArray(jtags)) s->ntag += cJSON_GetArraySize(jtags);
  return 0;
}

static int fill_channel(void* u, int j, const cJSON* chan, int devicesIsArray) {
  (void)devicesIsArray;
  ParseState* s = u;
  return parse_channel(chan, j, &s->chans[j], &pChanBaseInfo[j], pDevBaseInfo + s->d, pTagBaseInfo + s->t);
}

static int fill_device(void* u, int j, int k, const cJSON* dev) {
  ParseState* s = u;
  ChanAllInfo* all = &s->chans[j];
  if (parse_device(dev, &all->firstDev[k], all->firstTag + all->tagCount) != 0) return -1;
  all->devCount = k + 1;
  all->tagCount += all->firstDev[k].tagCount;
  ++s->d;
  s->t += all->firstDev[k].tagCount;
  return 0;
}

DRV_EXPORT int ParseConfig(const char* task, ChanAllInfo* chans, int n) {
  ReleaseMallocMem();
  if (n < 0) n = 0;
  pChanBaseInfo = calloc((size_t)(n ? n : 1), sizeof *pChanBaseInfo);
  if (!chans || !pChanBaseInfo) {
    LOGE("malloc chanallinfo or pChanBaseInfo memory fail!");
    ReleaseMallocMem();
    return -1;
  }
  /* First pass: the document is checked whole and the tables sized. */
  ParseState st = {0};
  st.chans = chans;
  const TaskVisitor counter = {count_channel, count_device, &st};
  if (walk_task(task, &counter) != n) {
    LOGE("task is not a json array of %d channels!", n);
    ReleaseMallocMem();
    return -1;
  }
  if (st.noDevices) {
    LOGE("get channel devices error!");
    ReleaseMallocMem();
    return -1;
  }
  pDevBaseInfo = calloc((size_t)(st.ndev ? st.ndev : 1), sizeof *pDevBaseInfo);
  pTagBaseInfo = calloc((size_t)(st.ntag ? st.ntag : 1), sizeof *pTagBaseInfo);
  if (!pDevBaseInfo || !pTagBaseInfo) {
    LOGE("malloc pDevBaseInfo or pTagBaseInfo memory fail!\n");
    ReleaseMallocMem();
    return -1;
  }
  /* Second pass: the tables filled, channel after channel. */
  const TaskVisitor filler = {fill_channel, fill_device, &st};
  if (walk_task(task, &filler) != n) {
    ReleaseMallocMem();
    return -1;
  }
  return 0;
}
