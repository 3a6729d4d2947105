/*
 * Keeps request statistics in memory shared between processes and prints them as Prometheus text.
 * countRequest finds or claims a table row with atomic operations, then adds to the row, the error
 * code, the histogram and the total time. Rows are never freed, so a scan may stop at the first
 * free one. renderStatus reads each counter on its own while others may be writing, so a page is
 * not a snapshot of one instant.
 */
#include "fcgi_status.h"

#include <sys/mman.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <utility>

namespace ztkfcgi {

// The region has to exist before the fork for the children to share it. The empty parentheses in
// the placement new matter: they zero the arrays that have no initialiser, such as buckets and
// restarts, before the member defaults (-1 for conversationFiles) are set.
SharedCounters* makeSharedCounters() {
  void* p = ::mmap(nullptr, sizeof(SharedCounters), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return new (p) SharedCounters();
}

// The seconds are widened before the multiplication. 5 s and 250000000 ns give 5250. Only
// differences between two readings mean anything, and changes of the wall clock do not disturb
// them.
int64_t monotonicMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int64_t monotonicUs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Uses the wall clock, unlike the two functions above. Milliseconds are cut, not rounded, so they
// never reach 1000.
std::string logTimeStamp() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  struct tm tm {};
  ::gmtime_r(&t.tv_sec, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(t.tv_nsec / 1000000));
  return buf;
}

namespace {

constexpr std::string_view kNoTransaction = "-";

// Finds the row of a name and status, or claims a free one by moving `used` from 0 to 1, filling
// it and then storing 2. The release store pairs with the acquire load, so whoever sees 2 also
// sees the finished name and status.
RequestRow* requestRow(SharedCounters& c, std::string_view name, int status) {
  // Cut before the search, so that a long name finds its own row again and the terminating zero
  // fits into the 72 bytes.
  if (name.size() >= sizeof(RequestRow::transaction)) name = name.substr(0, 64);
  for (RequestRow& row : c.requests) {
    int used = row.used.load(std::memory_order_acquire);
    if (used == 2) {
      if (row.status == status && name == row.transaction) return &row;
      continue;
    }
    // Another process is filling this row and its key cannot be read yet. Passing it by instead of
    // waiting may create a second row for the same key, and means that a process dying here blocks
    // nobody.
    if (used == 1) continue;
    int expected = 0;
    if (!row.used.compare_exchange_strong(expected, 1)) {
      // Another process won the row; the failed exchange left its state in `expected`. If the row
      // is already finished it may hold the very key wanted here.
      if (expected == 2 && row.status == status && name == row.transaction) return &row;
      continue;
    }
    row.status = status;
    std::memcpy(row.transaction, name.data(), name.size());
    row.transaction[name.size()] = '\0';
    row.used.store(2, std::memory_order_release);
    return &row;
  }
  return nullptr;  // full: the request still counts in the histogram
}

// The code itself claims the row in a single step, so there is no filling state and a code gets
// one row. Zero marks a free row and must not be passed in. With the table full, a new code is not
// counted.
void countCode(SharedCounters& c, int code) {
  for (CodeRow& row : c.hostCodes) {
    int seen = row.code.load();
    if (seen == code) {
      row.count.fetch_add(1);
      return;
    }
    if (seen != 0) continue;
    int expected = 0;
    // A failed exchange puts the stored code into `expected`; if that is the same code, another
    // process has just claimed the row for it and both may count there.
    if (row.code.compare_exchange_strong(expected, code) || expected == code) {
      row.count.fetch_add(1);
      return;
    }
  }
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

void countRequest(SharedCounters& c, std::string_view transaction, int status, int hostCode,
                  double seconds) {
  if (RequestRow* row = requestRow(c, transaction.empty() ? kNoTransaction : transaction, status))
    row->count.fetch_add(1);
  if (hostCode != 0) countCode(c, hostCode);
  // Finds the first bound not below the duration: 0.003 s goes to index 2 (0.005), and so does
  // exactly 0.005. Anything over 60 s stops at the last index, which has no bound of its own.
  size_t b = 0;
  while (b + 1 < kBuckets && seconds > kBucketBounds[b]) ++b;
  c.buckets[b].fetch_add(1);
  // Whole microseconds let the sum be an integer counter: 0.25 s adds 250000. Fractions of a
  // microsecond are dropped.
  c.durationMicros.fetch_add(static_cast<uint64_t>(seconds * 1e6));
}

std::string renderStatus(const SharedCounters& c, long conversationFiles) {
  std::string out;
  out += "# HELP ztk_fcgi_requests_total Requests answered, by transaction and HTTP status.\n";
  out += "# TYPE ztk_fcgi_requests_total counter\n";
  std::map<std::pair<std::string, int>, uint64_t> rows;  // a row made twice at once adds up
  for (const RequestRow& row : c.requests)
    if (row.used.load(std::memory_order_acquire) == 2)
      rows[{row.transaction, row.status}] += row.count.load();
  for (const auto& [key, n] : rows)
    out += "ztk_fcgi_requests_total{transaction=\"" + key.first + "\",status=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";

  out += "# HELP ztk_fcgi_host_errors_total Host transactions that ended in an error, by code.\n";
  out += "# TYPE ztk_fcgi_host_errors_total counter\n";
  std::map<int, uint64_t> codes;
  for (const CodeRow& row : c.hostCodes)
    if (int code = row.code.load(); code != 0) codes[code] += row.count.load();
  for (const auto& [code, n] : codes)
    out += "ztk_fcgi_host_errors_total{code=\"" + std::to_string(code) + "\"} " +
           std::to_string(n) + "\n";

  out += "# HELP ztk_fcgi_request_duration_seconds Time from a request's start to its answer.\n";
  out += "# TYPE ztk_fcgi_request_duration_seconds histogram\n";
  // Prometheus buckets include all the smaller ones, so the separate counts are summed here: 2, 3
  // and 1 are printed as 2, 5 and 6.
  uint64_t cumulative = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    cumulative += c.buckets[b].load();
    out += "ztk_fcgi_request_duration_seconds_bucket{le=\"" +
           (b + 1 < kBuckets ? number(kBucketBounds[b]) : std::string("+Inf")) + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  out += "ztk_fcgi_request_duration_seconds_sum " +
         number(static_cast<double>(c.durationMicros.load()) / 1e6) + "\n";
  // Taken from the same sum as the +Inf bucket, so the two agree even while requests are being
  // counted.
  out += "ztk_fcgi_request_duration_seconds_count " + std::to_string(cumulative) + "\n";

  // Slots that are free or still starting appear in neither number.
  int busy = 0, idle = 0;
  for (const Slot& s : c.slots) {
    int st = s.state.load();
    if (st == static_cast<int>(SlotState::kBusy)) ++busy;
    if (st == static_cast<int>(SlotState::kIdle)) ++idle;
  }
  out += "# HELP ztk_fcgi_workers Worker processes, by state.\n";
  out += "# TYPE ztk_fcgi_workers gauge\n";
  out += "ztk_fcgi_workers{state=\"busy\"} " + std::to_string(busy) + "\n";
  out += "ztk_fcgi_workers{state=\"idle\"} " + std::to_string(idle) + "\n";

  // Indexed by RestartReason, so the order must follow the enum and a new reason needs its text
  // here.
  static constexpr const char* kReasons[] = {"died", "timeout", "recycled", "reload"};
  out += "# HELP ztk_fcgi_worker_restarts_total Workers started in the place of one that ended.\n";
  out += "# TYPE ztk_fcgi_worker_restarts_total counter\n";
  for (int r = 0; r < static_cast<int>(RestartReason::kCount); ++r)
    out += std::string("ztk_fcgi_worker_restarts_total{reason=\"") + kReasons[r] + "\"} " +
           std::to_string(c.restarts[r].load()) + "\n";

  out +=
      "# HELP ztk_fcgi_refused_streams_total FastCGI record streams refused as malformed "
      "or too large.\n";
  out += "# TYPE ztk_fcgi_refused_streams_total counter\n";
  out += "ztk_fcgi_refused_streams_total " + std::to_string(c.refusedStreams.load()) + "\n";

  // A negative count means unknown; the metric is then left out rather than shown as -1.
  if (conversationFiles >= 0) {
    out +=
        "# HELP ztk_fcgi_conversation_files Conversation state files now open in the "
        "installations.\n";
    out += "# TYPE ztk_fcgi_conversation_files gauge\n";
    out += "ztk_fcgi_conversation_files " + std::to_string(conversationFiles) + "\n";
  }
  return out;
}

}  // namespace ztkfcgi
