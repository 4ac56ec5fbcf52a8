/* Serial port on termios. Waits use poll(); the line is non-blocking and raw
 * (VMIN = VTIME = 0), so reads never wait inside the driver. */
#define _GNU_SOURCE
#include "VelkarineDriver/common/hal_serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "VelkarineDriver/common/export.h"

/* Requires strlen(path) < SERIAL_NAME_LEN so strcpy fits with its NUL; the settings are only
   stored here and take effect at SerialPort_open. */
DRV_EXPORT SerialPort* SerialPort_create(const char* path, int baudRate, int dataBits, char parity, int stopBits) {
  if (!path || strlen(path) >= SERIAL_NAME_LEN) return NULL;
  SerialPort* p = calloc(1, sizeof *p);
  if (!p) return NULL;
  strcpy(p->name, path);
  /* -1 marks the port closed; read, write and discard check it. */
  p->fd = -1;
  p->baudRate = baudRate;
  p->dataBits = (char)dataBits;
  p->parity = parity;
  p->stopBits = (char)stopBits;
  /* '0' means no flow control. */
  p->flowControl = '0';
  return p;
}

/* Only the listed rates map to a speed; any other rate, e.g. 14400, clears *ok and yields B9600. */
static speed_t speed_of(int baud, int* ok) {
  *ok = 1;
  switch (baud) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: *ok = 0; return B9600;
  }
}

/* Used after a failed open step: releases the descriptor, marks the port closed and returns open's
   failure value 0. */
static int fail_close(SerialPort* port) {
  close(port->fd);
  port->fd = -1;
  return 0;
}

/* Edits the given attributes in place (open passes the line's current ones) and touches only the
   bits named here; -1 is returned before any flag is changed, while 0 comes after everything is
   set, at 9600. */
int serial_build_termios(const SerialPort* port, struct termios* tio) {
  int ok;
  speed_t sp = speed_of(port->baudRate, &ok);
  if (cfsetispeed(tio, sp) != 0 || cfsetospeed(tio, sp) != 0) return -1;
  tio->c_cflag |= CREAD | CLOCAL;
  tio->c_cflag &= ~CSIZE;
  switch (port->dataBits) {
    case 5: tio->c_cflag |= CS5; break;
    case 6: tio->c_cflag |= CS6; break;
    case 7: tio->c_cflag |= CS7; break;
    /* Any size other than 5 to 7, such as 9, gives 8 data bits. */
    default: tio->c_cflag |= CS8; break;
  }
  /* Any stop-bit count other than 1, including 0, gives two. */
  if (port->stopBits == 1) tio->c_cflag &= ~CSTOPB;
  else tio->c_cflag |= CSTOPB;
  if (port->parity == 'N') {
    tio->c_cflag &= ~PARENB;
    tio->c_iflag &= ~INPCK;
  } else if (port->parity == 'E') {
    tio->c_cflag |= PARENB;
    tio->c_cflag &= ~PARODD;
    tio->c_iflag |= INPCK;
  } else {
    tio->c_cflag |= PARENB | PARODD;
    tio->c_iflag |= INPCK;
  }
  switch (port->flowControl) {
    case '1': tio->c_cflag |= CRTSCTS; break;
    case '2': tio->c_iflag |= IXON | IXOFF | IXANY; break;
    default: tio->c_cflag &= ~CRTSCTS; break;
  }
  /* Turns off input translation and break handling so bytes arrive unchanged. */
  tio->c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);
  /* IXON is kept only with software flow control. */
  if (port->flowControl != '2') tio->c_iflag &= ~IXON;
  tio->c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHONL | IEXTEN);
  tio->c_oflag &= ~OPOST;
  /* With VMIN and VTIME both 0, read returns at once with whatever is queued; poll does the
     waiting. */
  tio->c_cc[VMIN] = 0;
  tio->c_cc[VTIME] = 0;
  return ok ? 1 : 0;
}

DRV_EXPORT int SerialPort_open(SerialPort* port) {
  if (!port) return 0;
  /* O_NONBLOCK keeps open and read from blocking; O_NOCTTY keeps the line from becoming the
     controlling terminal. */
  port->fd = open(port->name, O_RDWR | O_EXCL | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port->fd < 0) {
    printf("SERIAL_PORT_ERROR_OPEN_FAILED %s\n", port->name);
    fflush(stdout);
    return 0;
  }
  struct termios tio;
  /* A failure here prints nothing, unlike a failed open. */
  if (tcgetattr(port->fd, &tio) != 0) return fail_close(port);
  int r = serial_build_termios(port, &tio);
  /* An unsupported rate is reported but is not fatal: the port still opens at 9600 and returns 1. */
  if (r == 0) {
    printf("SERIAL_PORT_ERROR_INVALID_BAUDRATE %s\n", port->name);
    fflush(stdout);
  }
  if (r < 0) return fail_close(port);
  if (tcsetattr(port->fd, TCSANOW, &tio) != 0) return fail_close(port);
  return 1;
}

/* The clock is monotonic, so changes to the wall clock neither stretch nor cut a read window. */
static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int SerialPort_readWake(SerialPort* port, uint8_t* buf, int size, int ms, int wakefd, int* woken) {
  if (woken) *woken = 0;
  if (!port || !buf || size <= 0 || port->fd < 0) return 0;
  int got = 0;
  /* The deadline is fixed once, so each poll waits only for what is left: with ms 500 and 8 bytes
     arriving at 100 ms, the next poll waits about 400 ms and then times out. */
  long long deadline = ms > 0 ? now_ms() + ms : 0;
  while (got < size) {
    /* -1 makes poll wait without limit when ms <= 0. */
    int wait = -1;
    if (ms > 0) {
      long long left = deadline - now_ms();
      if (left <= 0) break;
      wait = (int)left;
    }
    struct pollfd pf[2] = {{.fd = port->fd, .events = POLLIN}, {.fd = wakefd, .events = POLLIN}};
    /* With no wake descriptor only the port is polled, and the second entry is ignored. */
    int r = poll(pf, wakefd >= 0 ? 2 : 1, wait);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) {
        printf("select() call was interrupted, repeating\n");
        continue;
      }
      /* Other poll errors fall through to the read below. */
      printf("select() failed\n");
    }
    /* The wake descriptor is checked before data, so it ends the window even when bytes are also
       waiting; it is not read, so it stays readable for the caller. */
    if (wakefd >= 0 && r > 0 && (pf[1].revents & POLLIN)) {
      if (woken) *woken = 1;
      break;
    }
    if (r > 0 && (pf[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(pf[0].revents & POLLIN)) {
      /* A hung-up line (a pty whose other side closed) stays "readable";
       * wait out the window instead of spinning. */
      if (ms <= 0) break;
      long long left = deadline - now_ms();
      if (left > 0) {
        struct pollfd w = {.fd = wakefd, .events = POLLIN};
        /* With no wake descriptor, poll on zero entries just sleeps out the rest of the window. */
        if (poll(&w, wakefd >= 0 ? 1 : 0, (int)left) > 0 && woken) *woken = 1;
      }
      break;
    }
    /* Reads no more than the room left; EAGAIN and EINTR just loop back to poll. */
    ssize_t n = read(port->fd, buf + got, (size_t)(size - got));
    if (n > 0) {
      got += (int)n;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      printf("read() failed\n");
    }
  }
  return got;
}

DRV_EXPORT int SerialPort_read(SerialPort* port, uint8_t* buf, int size, int ms) {
  return SerialPort_readWake(port, buf, size, ms, -1, NULL);
}

/* Returns -1 for a closed port, otherwise tcflush's result. */
DRV_EXPORT int SerialPort_discardInBuffer(SerialPort* port, int kind) {
  if (!port || port->fd < 0) return -1;
  int q = kind == 3 ? TCIOFLUSH : kind == 2 ? TCOFLUSH : TCIFLUSH;
  int r = tcflush(port->fd, q);
  if (r != 0) printf("tcflush() failed\n");
  return r;
}

/* Repeats until every byte is written: a full output queue (EAGAIN) or an interrupt waits up to
   100 ms for room, and any other failure stops the loop; the number of bytes written is returned. */
DRV_EXPORT int SerialPort_write(SerialPort* port, const uint8_t* buf, int count) {
  if (!port || port->fd < 0 || !buf || count <= 0) return 0;
  int done = 0;
  while (done < count) {
    ssize_t n = write(port->fd, buf + done, (size_t)(count - done));
    if (n > 0) {
      done += (int)n;
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      struct pollfd pf = {.fd = port->fd, .events = POLLOUT};
      poll(&pf, 1, 100);
    } else {
      break;
    }
  }
  /* Blocks until the written bytes have left the line. */
  tcdrain(port->fd);
  return done;
}

DRV_EXPORT void SerialPort_close(SerialPort* port) {
  /* A second call does nothing, as fd is already -1. */
  if (port && port->fd >= 0) {
    close(port->fd);
    port->fd = -1;
  }
}

/* Frees only the structure: close the port first, or its descriptor stays open. */
DRV_EXPORT void SerialPort_destroy(SerialPort* port) { free(port); }

DRV_EXPORT void SerialPort_set_fctl(SerialPort* port, char flowControl) {
  /* Takes effect at the next SerialPort_open, where the attributes are built. */
  if (port) port->flowControl = flowControl;
}
