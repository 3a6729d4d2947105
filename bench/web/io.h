/* What the small programs of the web benchmarks share: whole reads and writes on a socket,
 * a frame's length (its first four bytes, most significant first) and a whole small file. */
#ifndef ZTK_BENCH_WEB_IO_H
#define ZTK_BENCH_WEB_IO_H

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

static inline int sendAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return 0;
    p += k;
    n -= (size_t)k;
  }
  return 1;
}

static inline int recvAll(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t k = recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return 0;
    p += k;
    n -= (size_t)k;
  }
  return 1;
}

static inline unsigned long frameLength(const unsigned char* p) {
  return (unsigned long)p[0] << 24 | (unsigned long)p[1] << 16 | (unsigned long)p[2] << 8 | p[3];
}

/* Reads the file into `to` (at most `max` bytes); its size, or -1 with a message. */
static inline long readFile(const char* program, const char* path, unsigned char* to, size_t max) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    fprintf(stderr, "%s: %s: %s\n", program, path, strerror(errno));
    return -1;
  }
  size_t n = fread(to, 1, max, f);
  fclose(f);
  return (long)n;
}

#endif
