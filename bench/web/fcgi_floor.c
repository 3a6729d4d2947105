/* The floor of one web request to a long-lived gateway: a FastCGI program with libfcgi that
 * answers every request by the raw exchange of recorded bytes with the host (a new TCP
 * connection to 127.0.0.1:HOST_PORT, the request frame out, the whole reply frame in) and
 * a fixed page.  It reads neither the query nor the body: nothing is decoded, converted or
 * formatted, so its throughput is what the web server, FastCGI and the host leave.
 *
 *   ztk_fcgi_floor REQUEST_FILE HOST_PORT [LISTEN [WORKERS]]
 *
 * LISTEN is 127.0.0.1:PORT (or :PORT); WORKERS processes accept on it (default 1).
 * Without LISTEN the FastCGI listening socket is descriptor 0, as lighttpd and spawn-fcgi
 * hand it over. */
#define _GNU_SOURCE /* accept4, SOCK_CLOEXEC */
#include <arpa/inet.h>
#include <errno.h>
#include <fcgiapp.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io.h"

static unsigned char request[1 << 16];
static size_t requestSize;
static struct sockaddr_in host;

/* The reply's length, or 0 when the exchange failed.  A frame starts with its whole length
 * in four bytes, most significant first. */
static unsigned long exchange(void) {
  static unsigned char reply[1 << 20];
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  unsigned long total = 0;
  if (connect(fd, (struct sockaddr*)&host, sizeof host) == 0 && sendAll(fd, request, requestSize) &&
      recvAll(fd, reply, 4)) {
    total = frameLength(reply);
    if (total < 4 || total > sizeof reply || !recvAll(fd, reply + 4, total - 4)) total = 0;
  }
  close(fd);
  return total;
}

static int serve(int listener) {
  FCGX_Request r;
  if (FCGX_InitRequest(&r, listener, 0) != 0) return 1;
  while (FCGX_Accept_r(&r) >= 0) {
    unsigned long got = exchange();
    if (got)
      FCGX_FPrintF(r.out,
                   "Content-Type: text/html\r\n\r\n<!DOCTYPE html>\n<html><body><p>%lu bytes "
                   "from the host</p></body></html>\n",
                   got);
    else
      FCGX_PutS("Status: 502 Bad Gateway\r\nContent-Type: text/plain\r\n\r\nno reply\n", r.out);
    FCGX_Finish_r(&r);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    fprintf(stderr, "usage: ztk_fcgi_floor REQUEST_FILE HOST_PORT [LISTEN [WORKERS]]\n");
    return 2;
  }
  long size = readFile("ztk_fcgi_floor", argv[1], request, sizeof request);
  if (size < 0) return 2;
  requestSize = (size_t)size;
  memset(&host, 0, sizeof host);
  host.sin_family = AF_INET;
  host.sin_port = htons((unsigned short)atoi(argv[2]));
  host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (FCGX_Init() != 0) return 1;
  if (argc < 4) return serve(0);

  int listener = FCGX_OpenSocket(argv[3], 128);
  if (listener < 0) {
    fprintf(stderr, "ztk_fcgi_floor: cannot listen on %s\n", argv[3]);
    return 1;
  }
  int workers = argc == 5 ? atoi(argv[4]) : 1;
  if (workers < 1 || workers > 256) workers = 1;
  pid_t pids[256];
  for (int i = 0; i < workers; ++i)
    if ((pids[i] = fork()) == 0) return serve(listener);
  /* The parent ends its workers with itself. */
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, NULL);
  int sig = 0;
  sigwait(&set, &sig);
  for (int i = 0; i < workers; ++i)
    if (pids[i] > 0) kill(pids[i], SIGTERM);
  while (wait(NULL) > 0 || errno == EINTR) {
  }
  return 0;
}
