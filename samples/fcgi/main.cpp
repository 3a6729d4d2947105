// ztk-fcgi: the transactions of ztk-cgi served over FastCGI by a master and its pre-forked
// workers.  The master binds the socket (or takes descriptor 0), starts the workers, starts
// another in the place of one that ends, replaces them one by one on SIGHUP and stops them
// on SIGTERM; the workers answer the requests.  See README.md beside this file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fcgi_options.h"
#include "fcgi_status.h"
#include "fcgi_worker.h"
#include "page_sign.h"
#include "process_harden.h"

namespace {

using namespace ztkfcgi;

// The line is built whole and sent in a single write because the workers log to the same
// descriptor; piecewise output could mix with theirs.
void say(const std::string& text) {
  std::string line =
      logTimeStamp() + " master pid=" + std::to_string(::getpid()) + " " + text + "\n";
  (void)!::write(2, line.data(), line.size());
}

// The listening socket of `address`, bound and listening; -1 with a reason in `why`.
int listenOn(const std::string& address, std::string& why, std::string& shown) {
  // On success the caller owns the returned descriptor and `shown` holds the address to print;
  // each failure path closes what it opened and fills `why`.
  int fd = -1;
  if (address.rfind("unix:", 0) == 0) {
    std::string path = address.substr(5);
    sockaddr_un a{};
    // The path must leave one byte of sun_path for the terminating NUL, which the copy of size() +
    // 1 bytes below includes.
    if (path.empty() || path.size() >= sizeof a.sun_path) {
      why = "unix socket path empty or too long";
      return -1;
    }
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    // A socket file left by an earlier run would make bind fail with EADDRINUSE. Only a socket is
    // removed, and lstat does not follow a link, so a regular file or a link at this path stays.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind creates the file with mode 0777 less the umask: 0777 & ~0117 = 0660, so it never exists
    // with a wider mode. The umask holds for the whole process and is put back right after.
    mode_t old = ::umask(0117);  // the socket is made 0660
    int rc = fd < 0 ? -1 : ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::umask(old);
    if (rc != 0 || ::chmod(path.c_str(), 0660) != 0) {
      why = "cannot bind " + path + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return -1;
    }
    shown = address;
  } else {
    std::string host, port;
    // The last colon splits host from port, so "[::1]:9000" gives "[::1]" and "9000"; the brackets
    // are then stripped, as getaddrinfo takes the bare "::1".
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
      why = "--listen takes HOST:PORT or unix:PATH";
      return -1;
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // With AI_PASSIVE an empty host, as in ":9000", is passed as null and means all local
    // addresses; AI_NUMERICSERV takes the port as a number only, with no service lookup.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int e = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
        e != 0) {
      why = "cannot resolve " + address + ": " + ::gai_strerror(e);
      return -1;
    }
    fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a restarted master bind the port while connections of the previous one are still in
    // TIME_WAIT.
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
      why = "cannot bind " + address + ": " + std::strerror(errno);
      ::freeaddrinfo(res);
      if (fd >= 0) ::close(fd);
      return -1;
    }
    ::freeaddrinfo(res);
    // The address is read back from the socket, not copied from the option: with port 0 the kernel
    // picks the port, and `shown` must name the real one.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    char text[INET6_ADDRSTRLEN] = {};
    int boundPort = 0;
    if (bound.ss_family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&bound);
      ::inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
      boundPort = ntohs(a6->sin6_port);
      shown = "[" + std::string(text) + "]:" + std::to_string(boundPort);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&bound);
      ::inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
      boundPort = ntohs(a4->sin_port);
      shown = std::string(text) + ":" + std::to_string(boundPort);
    }
  }
  if (::listen(fd, 1024) != 0) {
    why = std::string("listen: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The master's record of one child. It exists from a successful fork until waitpid has collected
// the child, and its slot belongs to no other record during that time.
struct Worker {
  int slot = -1;
  pid_t pid = -1;
  int64_t startedMs = 0;
  bool retiring = false;       // told to stop (reload or shutdown); not replaced
  bool killedForTime = false;  // the master killed it past the time limit
};

// Runs in one thread and installs no handlers for the signals it manages: they stay blocked and
// are taken one at a time in run(), so reap, stepReload and the rest change the members without
// locks.
class Master {
 public:
  Master(const ServerOptions& o, int listenFd, SharedCounters& c) : o_(o), fd_(listenFd), c_(c) {}
  int run();

 private:
  bool spawn();
  void reap();
  void checkTimeLimits();
  void stepReload();
  int freeSlot() const;
  void openLog();
  // Leaves out workers told to stop, which keeps a reload level: with 4 wanted, the replacement
  // makes 5, retiring the old one makes 4, and its end changes nothing, so run() starts no extra
  // worker.
  int active() const {
    int n = 0;
    for (const Worker& w : workers_) n += w.retiring ? 0 : 1;
    return n;
  }

  const ServerOptions& o_;
  int fd_;
  SharedCounters& c_;
  std::vector<Worker> workers_;
  std::vector<pid_t> toReplace_;  // SIGHUP: the workers still to replace, in order
  // It is -1 while no replacement is under way; reap and stepReload reset it together with
  // removing the front of toReplace_.
  int pendingSlot_ = -1;          // the replacement started for toReplace_.front()
  bool stopping_ = false;
  int64_t lastFailMs_ = 0;
  int fastFails_ = 0;
  sigset_t mask_{};
};

// A retiring worker keeps its slot until it is reaped, so a reload needs one slot beyond the usual
// number. The lowest free slot is taken first, so a vacated slot 0, whose worker runs the
// conversation reaper, goes to the next worker started.
int Master::freeSlot() const {
  for (int s = 0; s < kMaxSlots; ++s) {
    bool used = false;
    for (const Worker& w : workers_) used = used || w.slot == s;
    if (!used) return s;
  }
  return -1;
}

// Reopens the log by name, so a file that was renamed away is followed by a new one. Workers
// already running keep the old descriptor; those forked later inherit the new one. If the open
// fails, logging goes on to the old file.
void Master::openLog() {
  if (o_.logFile.empty()) return;
  int fd = ::open(o_.logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    say("cannot open the log " + o_.logFile + ": " + std::strerror(errno));
    return;
  }
  ::dup2(fd, 2);
  ::close(fd);
}

bool Master::spawn() {
  int slot = freeSlot();
  if (slot < 0) return false;
  Slot& s = c_.slots[slot];
  // Stored before the fork: the child moves the state on to idle, and a later store by the parent
  // could overwrite that and leave stepReload waiting for a worker that already serves.
  s.state.store(static_cast<int>(SlotState::kStarting));
  s.requests.store(0);
  pid_t pid = ::fork();
  if (pid < 0) {
    s.state.store(static_cast<int>(SlotState::kFree));
    say(std::string("cannot start a worker: ") + std::strerror(errno));
    return false;
  }
  // The child gets SIGTERM if the master dies. It inherited the master's blocked signals, which
  // are released first because Worker::run derives its waiting mask from the mask it finds.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::sigprocmask(SIG_UNBLOCK, &mask_, nullptr);
    s.pid.store(::getpid());
    // The child must not return into the master's loop. _Exit also skips the exit handlers and
    // static destructors it inherited from the master.
    std::_Exit(runWorker(o_, fd_, c_, slot));
  }
  // Parent and child both store the same number, so the slot is right whichever runs first.
  s.pid.store(pid);
  workers_.push_back({slot, pid, monotonicMs(), false, false});
  return true;
}

const char* reasonWord(RestartReason r) {
  switch (r) {
    case RestartReason::kTimeout:
      return "timeout";
    case RestartReason::kRecycled:
      return "recycled";
    case RestartReason::kReload:
      return "reload";
    case RestartReason::kDied:
    case RestartReason::kCount:
      break;
  }
  return "died";
}

// Pending SIGCHLDs merge into one, so a single signal can stand for several ended workers; the
// loop collects until waitpid reports 0 (the others still run) or -1 (no children left).
void Master::reap() {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    size_t i = 0;
    while (i < workers_.size() && workers_[i].pid != pid) ++i;
    if (i == workers_.size()) continue;
    Worker w = workers_[i];
    workers_.erase(workers_.begin() + static_cast<long>(i));
    // The master clears the slot, since a worker that was killed cannot.
    c_.slots[w.slot].state.store(static_cast<int>(SlotState::kFree));
    c_.slots[w.slot].pid.store(0);
    std::string who = "worker " + std::to_string(w.slot) + " (pid " + std::to_string(pid) + ")";
    // Stands for whatever is not recognised below, including exit status 0 from a worker the
    // master had not told to stop.
    RestartReason reason = RestartReason::kDied;
    std::string why;
    if (WIFEXITED(status)) {
      int code = WEXITSTATUS(status);
      if (code == kExitRecycled) {
        reason = RestartReason::kRecycled;
        why = "ended after --max-requests " + std::to_string(o_.maxRequests);
      } else if (code == kExitTimeout) {
        reason = RestartReason::kTimeout;
        why = "ended: a request passed --request-timeout " + std::to_string(o_.requestTimeoutS) +
              " s (answered 504)";
      } else if (code == kExitStopped && w.retiring) {
        reason = RestartReason::kReload;
        why = "stopped";
      } else {
        why = "exited with status " + std::to_string(code);
      }
    } else if (WIFSIGNALED(status)) {
      int sig = WTERMSIG(status);
      if (w.killedForTime) {
        reason = RestartReason::kTimeout;
        why = "killed: stuck past --request-timeout";
      } else {
        why = "died of signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
      }
    }
    who += ' ';
    who += why;
    if (stopping_) {
      say(who);
      continue;
    }
    if (w.retiring) {
      say(who + " (replaced on SIGHUP)");
      // Only now does the reload move on: with the front entry gone and no pending slot, the next
      // stepReload starts the replacement for the next worker.
      if (!toReplace_.empty() && toReplace_.front() == pid) {
        toReplace_.erase(toReplace_.begin());
        pendingSlot_ = -1;
      }
      c_.restarts[static_cast<int>(RestartReason::kReload)].fetch_add(1);
      continue;
    }
    // Nothing is forked here; the missing worker shows up in active(), and run() starts it in the
    // same round.
    who += "; starting another (";
    who += reasonWord(reason);
    say(who + ")");
    c_.restarts[static_cast<int>(reason)].fetch_add(1);
    if (reason == RestartReason::kDied) {
      // A worker that dies at once, again and again, is restarted at most once a second.
      int64_t now = monotonicMs();
      // Counts deaths in a row within a second of the start. Lifetimes of 200, 300, 100 and 50 ms
      // give 4, which makes run() hold back; a death after 1500 ms sets it to 0 again.
      fastFails_ = now - w.startedMs < 1000 ? fastFails_ + 1 : 0;
      lastFailMs_ = now;
    }
  }
}

void Master::checkTimeLimits() {
  // A worker is given its own alarm to answer 504; one still busy well after it is stuck
  // beyond signals, and is killed.
  const int64_t now = monotonicMs();
  // Five seconds beyond the worker's own alarm: a limit of 30 s gives 35000 ms here.
  const int64_t limit = static_cast<int64_t>(o_.requestTimeoutS) * 1000 + 5000;
  for (Worker& w : workers_) {
    const Slot& s = c_.slots[w.slot];
    // Worker::serve stores busySinceMs before it sets kBusy, so a newly busy worker is not
    // measured from its previous request. A worker already killed is skipped until it is reaped.
    if (s.state.load() != static_cast<int>(SlotState::kBusy) || w.killedForTime) continue;
    if (now - s.busySinceMs.load() > limit) {
      say("worker " + std::to_string(w.slot) + " (pid " + std::to_string(w.pid) +
          ") is stuck in a request; killing it");
      w.killedForTime = true;
      ::kill(w.pid, SIGKILL);
    }
  }
}

// SIGHUP: one worker at a time, a new one is started first and the old one told to stop
// once the new one serves, so that the socket is never without a worker taking requests.
void Master::stepReload() {
  // Takes at most one step per call and never waits; run() calls it again each round until
  // toReplace_ is empty.
  if (toReplace_.empty()) return;
  if (pendingSlot_ < 0) {
    // spawn() calls freeSlot() itself and nothing changes in between, so this is the slot it will
    // use. If the start fails, the next round tries again.
    int slot = freeSlot();
    if (slot < 0 || !spawn()) return;
    pendingSlot_ = slot;
    return;
  }
  // The state leaves kStarting once the new worker watches the listening socket, or when reap
  // frees the slot of one that died, so a failed replacement does not block the reload.
  if (c_.slots[pendingSlot_].state.load() == static_cast<int>(SlotState::kStarting)) return;
  pid_t old = toReplace_.front();
  for (Worker& w : workers_) {
    if (w.pid == old && !w.retiring) {
      w.retiring = true;
      ::kill(old, SIGTERM);
      return;
    }
  }
  // It has gone meanwhile.
  bool gone = true;
  // A worker that ended by itself was not retiring, so reap left its entry in toReplace_; it is
  // dropped here. One that is retiring but still listed is simply waited for.
  for (const Worker& w : workers_) gone = gone && w.pid != old;
  if (gone) {
    toReplace_.erase(toReplace_.begin());
    pendingSlot_ = -1;
  }
}

int Master::run() {
  // Blocked before the first fork, so a signal that comes early stays pending for sigtimedwait
  // instead of taking its default action.
  sigemptyset(&mask_);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&mask_, s);
  ::sigprocmask(SIG_BLOCK, &mask_, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int want = o_.workers;
  // A failed start is not fatal, since the loop below fills up to `want`.
  for (int i = 0; i < want; ++i) spawn();
  say("started " + std::to_string(want) + " workers");
  int64_t stopDeadline = 0;
  for (;;) {
    // Time limits, reload steps and the stop deadline come with no signal, so the wait ends after
    // 200 ms at the latest; sigtimedwait then returns -1, which matches none of the cases.
    timespec wait{0, 200000000};
    siginfo_t info{};
    int sig = ::sigtimedwait(&mask_, &info, &wait);
    if (sig == SIGCHLD) reap();
    if ((sig == SIGTERM || sig == SIGINT || sig == SIGQUIT) && !stopping_) {
      stopping_ = true;
      say("stopping: in-flight requests may take " + std::to_string(o_.stopTimeoutS) + " s");
      for (Worker& w : workers_) {
        w.retiring = true;
        ::kill(w.pid, SIGTERM);
      }
      stopDeadline = monotonicMs() + static_cast<int64_t>(o_.stopTimeoutS) * 1000;
    }
    if (sig == SIGHUP && !stopping_) {
      openLog();
      // A SIGHUP during a reload reopens the log but leaves the list alone. The list holds the
      // process IDs of this moment, so replacements are not replaced in turn.
      if (toReplace_.empty()) {
        say("SIGHUP: replacing the workers one by one");
        for (const Worker& w : workers_)
          if (!w.retiring) toReplace_.push_back(w.pid);
      }
    }
    reap();
    if (stopping_) {
      if (workers_.empty()) break;
      if (monotonicMs() > stopDeadline) {
        for (Worker& w : workers_) {
          say("worker " + std::to_string(w.slot) + " (pid " + std::to_string(w.pid) +
              ") did not finish in time; killing it");
          ::kill(w.pid, SIGKILL);
        }
        // The kill goes out once; the loop then only waits for reap to empty workers_.
        stopDeadline = INT64_MAX;
      }
      continue;
    }
    checkTimeLimits();
    stepReload();
    while (active() < want) {
      if (fastFails_ > 3 && monotonicMs() - lastFailMs_ < 1000) break;
      if (!spawn()) break;
    }
  }
  say("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ztkcgi::hardenProcess();
  ServerOptions options;
  std::string why;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!parseOptions(args, options, why)) {
    if (why == "help") {
      std::fputs(usageText(), stdout);
      return 0;
    }
    std::fprintf(stderr, "ztk-fcgi: %s\n%s", why.c_str(), usageText());
    return 2;
  }
  // 0 means one worker per online processor, at most 128, or a single one if the number cannot be
  // read.
  if (options.workers == 0) {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    options.workers = n > 0 ? static_cast<int>(n < 128 ? n : 128) : 1;
  }
  struct stat st {};
  if (::stat(options.site.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "ztk-fcgi: --site %s is not a folder\n", options.site.c_str());
    return 2;
  }
  int fd = 0;
  std::string shown = "descriptor 0";
  if (!options.listen.empty()) {
    fd = listenOn(options.listen, why, shown);
    if (fd < 0) {
      std::fprintf(stderr, "ztk-fcgi: %s\n", why.c_str());
      return 2;
    }
  } else {
    int listening = 0;
    socklen_t len = sizeof listening;
    // Descriptor 0 comes from the process that started this one; SO_ACCEPTCONN tells a listening
    // socket from a connected one or a terminal.
    if (::getsockopt(0, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
      std::fprintf(stderr, "ztk-fcgi: no --listen, and descriptor 0 is not a listening socket\n%s",
                   usageText());
      return 2;
    }
  }
  // Room for a whole request start in the socket's queue, for the check that peeks at it.
  int room = 256 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  // The flag belongs to the open file description that all forked workers share, so setting it
  // once is enough. On Linux accept4 does not pass it on to the connections.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);  // a worker woken by epoll accepts without blocking

  // Made before any fork, so that each worker inherits the same region.
  SharedCounters* counters = makeSharedCounters();
  if (counters == nullptr) {
    std::fprintf(stderr, "ztk-fcgi: cannot map the shared counters\n");
    return 1;
  }
  std::printf("listening on %s\n", shown.c_str());
  // On a pipe or file, stdout is fully buffered, and a starter waiting for this line to learn the
  // port would not see it.
  std::fflush(stdout);
  Master master(options, fd, *counters);
  // The log: standard error, or the file; the workers write to the same.
  if (!options.logFile.empty()) {
    int logFd = ::open(options.logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (logFd < 0) {
      std::fprintf(stderr, "ztk-fcgi: cannot open %s: %s\n", options.logFile.c_str(),
                   std::strerror(errno));
      return 2;
    }
    ::dup2(logFd, 2);
    ::close(logFd);
  }
  // Loaded once here rather than by each worker at its first conversation page.
  ztkcgi::loadCrypto();
  int rc = master.run();
  // run() returns only after the last worker has been reaped, so no worker still accepts on the
  // path when it is removed.
  if (options.listen.rfind("unix:", 0) == 0) ::unlink(options.listen.substr(5).c_str());
  return rc;
}
