/* The floor of one web request as a process, in C: replays a recorded exchange with the
 * host (the bytes the sample CGI program sent and received, connection by connection) over
 * new TCP connections to 127.0.0.1:PORT, then writes a small HTML page on stdout.
 *
 *   ztk_min_exchange_c TRANSCRIPT PORT
 *
 * The transcript is a sequence of records: 'O' opens a connection, 'W' + 4-byte
 * little-endian length + bytes writes them, 'R' + 4-byte length reads that many bytes,
 * 'X' closes the connection.  ztk_bench_process writes it. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static unsigned long length(const unsigned char* p) {
  return (unsigned long)p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16 |
         (unsigned long)p[3] << 24;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  FILE* f = fopen(argv[1], "rb");
  if (f == NULL) return 2;
  static unsigned char script[1 << 20];
  size_t size = fread(script, 1, sizeof script, f);
  fclose(f);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[2]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  static char buffer[1 << 16];
  unsigned long received = 0;
  int sock = -1;
  size_t at = 0;
  while (at < size) {
    unsigned char kind = script[at++];
    if (kind == 'O') {
      sock = socket(AF_INET, SOCK_STREAM, 0);
      if (sock < 0 || connect(sock, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
    } else if (kind == 'X') {
      close(sock);
      sock = -1;
    } else if ((kind == 'W' || kind == 'R') && at + 4 <= size) {
      unsigned long n = length(script + at);
      at += 4;
      if (kind == 'W') {
        if (n > size - at) return 2;
        for (unsigned long done = 0; done < n;) {
          ssize_t put = send(sock, script + at + done, n - done, 0);
          if (put < 0 && errno == EINTR) continue;
          if (put <= 0) return 1;
          done += (unsigned long)put;
        }
        at += n;
      } else {
        for (unsigned long done = 0; done < n;) {
          size_t want = n - done < sizeof buffer ? n - done : sizeof buffer;
          ssize_t got = recv(sock, buffer, want, 0);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) return 1;
          done += (unsigned long)got;
        }
        received += n;
      }
    } else {
      return 2;
    }
  }
  if (sock >= 0) close(sock);
  printf(
      "Content-Type: text/html\r\n\r\n<!DOCTYPE html>\n<html><body><p>%lu bytes from the "
      "host</p></body></html>\n",
      received);
  return fflush(stdout) == 0 ? 0 : 1;
}
