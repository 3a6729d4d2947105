/* The launcher of ztk_bench_process, linked statically so that the processes it starts
 * begin from a copy of a very small one: a process's peak resident size counts what it
 * inherited at fork, and forking a small process costs the same little for every program
 * measured.
 *
 * Reads requests on standard input and answers each on standard output.  A request is a
 * 4-byte little-endian length and that many bytes: the arguments, each ending with a NUL,
 * an empty string, then the environment the same way.  The answer: 4 bytes wait status,
 * 8 bytes nanoseconds from before the fork to the reaped exit (with the whole standard
 * output read), 8 bytes peak resident size in KiB, 4 bytes output length, then the output
 * (cut at 1 MiB).  The program gets /dev/null as standard input and keeps our standard
 * error. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kRequestMax = 1 << 16, kOutMax = 1 << 20, kListMax = 256 };

static int readAll(int fd, void* to, size_t n) {
  for (size_t done = 0; done < n;) {
    ssize_t got = read(fd, (char*)to + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    done += (size_t)got;
  }
  return 1;
}

static int writeAll(int fd, const void* from, size_t n) {
  for (size_t done = 0; done < n;) {
    ssize_t put = write(fd, (const char*)from + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return 0;
    done += (size_t)put;
  }
  return 1;
}

static void put(unsigned char* at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) at[i] = (unsigned char)(v >> (8 * i));
}

/* Splits `text` (of `n` bytes) at NULs into `list` up to an empty string; returns the
 * position after it, or 0 when the request is malformed. */
static size_t split(char* text, size_t at, size_t n, char** list) {
  int count = 0;
  while (at < n && text[at] != '\0') {
    if (count == kListMax - 1) return 0;
    list[count++] = text + at;
    while (at < n && text[at] != '\0') ++at;
    if (at == n) return 0;
    ++at;
  }
  if (at == n) return 0;
  list[count] = 0;
  return at + 1;
}

static int64_t nanos(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

int main(void) {
  static char request[kRequestMax];
  static unsigned char out[kOutMax];
  static char* args[kListMax];
  static char* env[kListMax];
  unsigned char head[4];
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  while (readAll(0, head, 4)) {
    size_t n =
        (size_t)head[0] | (size_t)head[1] << 8 | (size_t)head[2] << 16 | (size_t)head[3] << 24;
    if (n > sizeof request || !readAll(0, request, n)) return 2;
    size_t at = split(request, 0, n, args);
    if (at == 0 || args[0] == 0 || split(request, at, n, env) == 0) return 2;

    int pipeFd[2];
    if (pipe2(pipeFd, O_CLOEXEC) != 0) return 1;
    const int64_t start = nanos();
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(devNull, 0);
      dup2(pipeFd[1], 1);
      execve(args[0], args, env);
      _exit(127);
    }
    close(pipeFd[1]);
    size_t length = 0;
    for (;;) {
      unsigned char sink[4096];
      unsigned char* to = length < sizeof out ? out + length : sink;
      size_t room = length < sizeof out ? sizeof out - length : sizeof sink;
      ssize_t got = read(pipeFd[0], to, room);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (to != sink) length += (size_t)got;
    }
    close(pipeFd[0]);
    int status = -1;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    if (pid > 0) {
      while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
      }
    }
    const int64_t elapsed = nanos() - start;
    unsigned char answer[24];
    put(answer, (uint32_t)status, 4);
    put(answer + 4, (uint64_t)elapsed, 8);
    put(answer + 12, (uint64_t)usage.ru_maxrss, 8);
    put(answer + 20, length, 4);
    if (!writeAll(1, answer, sizeof answer) || !writeAll(1, out, length)) return 1;
  }
  return 0;
}
