/*
 * Counts and splits "name=value" fields: the count tallies '=' bytes within `length` or up to a
 * NUL, and the split cuts the text at ',' or ';' into the caller's slots.
 */
#include "VelkarineDriver/common/codeproc.h"

#include <string.h>

#include "VelkarineDriver/common/export.h"

DRV_EXPORT int getCodeMsgDataCount(const char* text, int length) {
  int n = 0;
  for (int i = 0; text && i < length && text[i]; ++i)
    if (text[i] == '=') ++n;
  return n;
}

DRV_EXPORT int getCodeMsgDataItem(const char* text, int count, CodeMsgItem* out) {
  if (!text || !out || count <= 0) return 0;
  int filled = 0;
  const char* p = text;
  while (*p && filled < count) {
    size_t len = strcspn(p, ",;");
    const char* eq = memchr(p, '=', len);
    if (eq) {
      /* For "b=22" len is 4, nl 1 and vl 2; only the first '=' splits, so a value may hold more
         '=' bytes, and a field without '=' is skipped. */
      size_t nl = (size_t)(eq - p), vl = len - nl - 1;
      if (nl < sizeof out->name && vl < sizeof out->value) {
        memcpy(out[filled].name, p, nl);
        out[filled].name[nl] = '\0';
        memcpy(out[filled].value, eq + 1, vl);
        out[filled].value[vl] = '\0';
        ++filled;
      }
    }
    p += len;
    if (*p) ++p;
  }
  return filled;
}

DRV_EXPORT int parseRecCodeMessage(void) { return 0; }
