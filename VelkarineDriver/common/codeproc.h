/* Text splitting of "name=value" fields separated by ',' or ';'. */
#ifndef VELKARINE_CODEPROC_H
#define VELKARINE_CODEPROC_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CodeMsgItem {
  char name[64];
  char value[64];
} CodeMsgItem;

/* Number of '=' characters in the first `length` bytes of `text`. */
int getCodeMsgDataCount(const char* text, int length);
/* Splits `text` into at most `count` pairs; returns the number filled.
 * Names and values that do not fit their fields are skipped. */
int getCodeMsgDataItem(const char* text, int count, CodeMsgItem* out);
int parseRecCodeMessage(void);

#ifdef __cplusplus
}
#endif

#endif
