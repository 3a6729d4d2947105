// Deadlines of the TCP transport: steady-clock milliseconds, kNoDeadline for none.
#ifndef ZTK_COM_TCPZEPA_CLOCK_H
#define ZTK_COM_TCPZEPA_CLOCK_H

#include <chrono>
#include <cstdint>
#include <limits>

namespace ztk::tcpclock {

constexpr int64_t kNoDeadline = -1;

inline int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The deadline `limitMs` from now; kNoDeadline for a negative limit.
inline int64_t deadlineAfter(int32_t limitMs) {
  return limitMs < 0 ? kNoDeadline : nowMs() + limitMs;
}

// The milliseconds left before `deadline` (0 once passed), or -1 for no deadline.
inline int msLeft(int64_t deadline) {
  if (deadline == kNoDeadline) return -1;
  const int64_t left = deadline - nowMs();
  if (left <= 0) return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(left);
}

}  // namespace ztk::tcpclock

#endif
