/* Serial port: a line opened in raw mode, read in time-bounded windows. */
#ifndef VELKARINE_HAL_SERIAL_H
#define VELKARINE_HAL_SERIAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SERIAL_NAME_LEN 100

typedef struct SerialPort {
  char name[SERIAL_NAME_LEN]; /* device path */
  int fd;                     /* -1 while closed */
  int baudRate;
  char dataBits;    /* 5, 6, 7 or 8 */
  char parity;      /* 'N', 'E', anything else odd */
  char stopBits;    /* 1 or 2 */
  char flowControl; /* '0' none, '1' hardware, '2' software */
} SerialPort;

/* NULL when memory runs out or the path does not fit the name field. */
SerialPort* SerialPort_create(const char* path, int baudRate, int dataBits, char parity, int stopBits);
/* 1 on success, 0 on failure. */
int SerialPort_open(SerialPort* port);
/* Reads what arrives within `ms` milliseconds (0: waits until `size` bytes
 * came); returns the number of bytes read. */
int SerialPort_read(SerialPort* port, uint8_t* buf, int size, int ms);
/* kind 3: both queues, 2: output, anything else: input. */
int SerialPort_discardInBuffer(SerialPort* port, int kind);
int SerialPort_write(SerialPort* port, const uint8_t* buf, int count);
void SerialPort_close(SerialPort* port);
void SerialPort_destroy(SerialPort* port);
void SerialPort_set_fctl(SerialPort* port, char flowControl);

/* SerialPort_read that also ends the window early when `wakefd` becomes
 * readable (wakefd < 0: none). Sets *woken when that happened. */
int SerialPort_readWake(SerialPort* port, uint8_t* buf, int size, int ms, int wakefd, int* woken);

struct termios;
/* Applies the port's settings to `tio` (speed, size, parity, stop bits, flow
 * control, raw mode); 1, 0 when the rate is not supported (9600 is used), -1
 * when the speed cannot be set. */
int serial_build_termios(const SerialPort* port, struct termios* tio);

#ifdef __cplusplus
}
#endif

#endif
