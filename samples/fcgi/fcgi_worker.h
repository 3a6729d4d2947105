// One ztk-fcgi worker process: takes connections from the shared listening socket, checks
// each request's start (fcgi_guard.h), lets libfcgi read it and answers it through the
// request handler of ztk-cgi (ztkcgi::runCgi), one request at a time.
#ifndef ZTK_SAMPLES_FCGI_WORKER_H
#define ZTK_SAMPLES_FCGI_WORKER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fcgi_options.h"
#include "fcgi_status.h"

namespace ztkfcgi {

// Exit codes by which a worker tells the master why it ended.
inline constexpr int kExitStopped = 0;   // SIGTERM: in-flight request finished
inline constexpr int kExitRecycled = 3;  // --max-requests reached
inline constexpr int kExitTimeout = 4;   // a request passed --request-timeout (answered 504)
inline constexpr int kExitBroken = 5;    // the listening socket failed

// Work a worker does between requests: at most once every `everySeconds`, checked while it
// waits for a connection (at least once a second) and after each request.  The place for a
// kept host-connection pool's pruning, the conversation reaper (registry value REAPAFTER)
// and a conversation store's upkeep; a task must not throw and should take milliseconds.
struct PeriodicTask {
  std::string name;
  int everySeconds = 60;
  std::function<void()> run;
  int64_t lastMs = 0;
};

// Runs the worker of `slot` until it is told to stop or has served --max-requests; returns
// its exit code.  `listenFd` is the listening socket; `counters` the shared region.
int runWorker(const ServerOptions& options, int listenFd, SharedCounters& counters, int slot);

}  // namespace ztkfcgi

#endif
