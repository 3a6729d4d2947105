// The counters of ztk-fcgi, shared by the master and every worker in one anonymous
// MAP_SHARED region made before the first fork: plain atomics, no locks, so that a worker
// that dies mid-update harms nothing but its own last count.  `--status PATH` answers them
// in the Prometheus text format (renderStatus).
#ifndef ZTK_SAMPLES_FCGI_STATUS_H
#define ZTK_SAMPLES_FCGI_STATUS_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ztkfcgi {

inline constexpr int kMaxSlots = 256;  // workers at once, replacements during a reload included

enum class SlotState : int { kFree = 0, kStarting, kIdle, kBusy };

// One worker's place.  The master fills pid and state kStarting before the fork; the worker
// sets kIdle once it serves and kBusy (with busySinceMs) for each request.
struct Slot {
  std::atomic<int> pid{0};
  std::atomic<int> state{0};
  std::atomic<int64_t> busySinceMs{0};  // CLOCK_MONOTONIC milliseconds
  std::atomic<uint64_t> requests{0};
};

enum class RestartReason : int { kDied = 0, kTimeout, kRecycled, kReload, kCount };

struct RequestRow {
  std::atomic<int> used{0};  // 0 free, 1 being filled, 2 ready
  int status = 0;
  char transaction[72] = {};
  std::atomic<uint64_t> count{0};
};

struct CodeRow {
  std::atomic<int> code{0};  // 0: free
  std::atomic<uint64_t> count{0};
};

// Upper bounds of the duration histogram, in seconds (then +Inf).
inline constexpr double kBucketBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                           0.5,   1,      2.5,   5,    10,    30,   60};
inline constexpr size_t kBuckets = sizeof kBucketBounds / sizeof kBucketBounds[0] + 1;

struct SharedCounters {
  Slot slots[kMaxSlots];
  RequestRow requests[512];
  CodeRow hostCodes[128];
  std::atomic<uint64_t> buckets[kBuckets];  // not cumulative: one bucket per request
  std::atomic<uint64_t> durationMicros{0};
  std::atomic<uint64_t> restarts[static_cast<int>(RestartReason::kCount)];
  std::atomic<uint64_t> refusedStreams{0};     // record streams the guard refused
  std::atomic<uint64_t> timeouts{0};           // requests answered 504
  std::atomic<int64_t> conversationFiles{-1};  // last count made by a status request
};

// Makes the zeroed shared region; null when mmap fails.
SharedCounters* makeSharedCounters();

// Counts one answered request.  `transaction` is "" for one that named none.
void countRequest(SharedCounters& c, std::string_view transaction, int status, int hostCode,
                  double seconds);

// The whole status page body (text/plain; version=0.0.4).  `conversationFiles` is the
// number of conversation state files now in the installations, or -1 when unknown.
std::string renderStatus(const SharedCounters& c, long conversationFiles);

// CLOCK_MONOTONIC in milliseconds, and in microseconds.
int64_t monotonicMs();
int64_t monotonicUs();

// The time now for a log line: UTC, ISO 8601 with milliseconds ("2026-01-02T03:04:05.678Z").
std::string logTimeStamp();

}  // namespace ztkfcgi

#endif
