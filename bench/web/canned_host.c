/* A fast stand-in for the host: answers every request frame on every connection with the
 * same recorded reply, so that what a benchmark measures is the gateway, not the
 * simulator.  A few threads accept on one socket; each serves its connection to the end.
 *
 *   ztk_canned_host REPLY_FILE [THREADS]
 *
 * It listens on a loopback port the system picks and writes "listening on
 * 127.0.0.1:PORT" as its first line; SIGTERM ends it.  A frame starts with its whole length
 * in four bytes, most significant first. */
#define _GNU_SOURCE /* accept4, SOCK_CLOEXEC */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "io.h"

static unsigned char reply[1 << 20];
static size_t replySize;
static int listener = -1;

static void* acceptLoop(void* unused) {
  (void)unused;
  enum { kMax = 1 << 20 };
  unsigned char* frame = malloc(kMax);
  if (frame == NULL) return NULL;
  for (;;) {
    int c = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return NULL;
    }
    while (recvAll(c, frame, 4)) {
      unsigned long total = frameLength(frame);
      if (total < 4 || total > kMax || !recvAll(c, frame + 4, total - 4) ||
          !sendAll(c, reply, replySize))
        break;
    }
    close(c);
  }
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: ztk_canned_host REPLY_FILE [THREADS]\n");
    return 2;
  }
  long size = readFile("ztk_canned_host", argv[1], reply, sizeof reply);
  if (size < 0) return 2;
  replySize = (size_t)size;
  int threads = argc == 3 ? atoi(argv[2]) : 4;
  if (threads < 1 || threads > 64) threads = 4;

  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, (struct sockaddr*)&a, sizeof a) != 0 ||
      listen(listener, 256) != 0 || getsockname(listener, (struct sockaddr*)&a, &len) != 0) {
    fprintf(stderr, "ztk_canned_host: cannot listen: %s\n", strerror(errno));
    return 1;
  }
  printf("listening on 127.0.0.1:%u\n", ntohs(a.sin_port));
  fflush(stdout);
  pthread_t t;
  for (int i = 1; i < threads; ++i) pthread_create(&t, NULL, acceptLoop, NULL);
  acceptLoop(NULL);
  return 1;
}
