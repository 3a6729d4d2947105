// The inside of TcpZepaPool, shared with the transport that takes and gives connections.
#ifndef ZTK_COM_TCPZEPA_POOL_H
#define ZTK_COM_TCPZEPA_POOL_H

#include <ztk/TcpZepaPool.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tcpzepa_tls.h"

namespace ztk::pool {

// One kept connection: its socket, its TLS session (null for plain TCP), the pool key of
// its host, port and TLS settings, and when it was kept.
struct Kept {
  std::string key;
  int fd = -1;
  std::unique_ptr<tls::Session> tls;
  int64_t since = 0;
};

// Closes the connection (TLS: the closing alert, without waiting) and its socket.
void closeKept(Kept& k);

}  // namespace ztk::pool

// Hidden: the inside of the pool is not part of the library's interface.
struct __attribute__((visibility("hidden"))) TcpZepaPool::Impl {
  // A kept connection of `key` that passed the check, moved into `out`; false for none.
  // Those that fail the check or outlived the idle limit are closed on the way.
  bool take(const std::string& key, ztk::pool::Kept* out);
  // Keeps `k` (its TLS session saved for resumption), closing the oldest to make room.
  void give(ztk::pool::Kept k);
  // The TLS context and session of `key`, made empty on first use.
  ztk::tls::Cache& tlsCache(const std::string& key);

  int size = TcpZepaPool::kDefaultSize;
  int64_t idleMs = 0;
  std::vector<ztk::pool::Kept> kept;  // oldest first
  std::map<std::string, std::unique_ptr<ztk::tls::Cache>> caches;
  TcpZepaPoolStats stats{};
};

#endif
