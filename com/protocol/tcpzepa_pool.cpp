// TcpZepaPool: the kept connections of one worker and, per host, port and TLS settings,
// the TLS context and last session.
#include "tcpzepa_pool.h"

#include <poll.h>

#include <algorithm>
#include <utility>

#include "tcpzepa_clock.h"
#include "ztksock.h"

namespace {

using ztk::tcpclock::nowMs;

constexpr int64_t kMsPerSecond = 1000;

// The host's side of an idle connection, seen without waiting: any event (bytes, its
// close, a reset) means the connection cannot carry the next request.
// TLS may have sent its own messages (session tickets after a handshake whose connection
// read nothing); they are taken in, and what is left must be nothing.
bool quiet(const ztk::pool::Kept& k) {
  pollfd p{k.fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return !(k.tls && k.tls->hasPending());
  if (!k.tls || (p.revents & (POLLERR | POLLHUP)) != 0 || !k.tls->onlyHandshakeTraffic())
    return false;
  p.revents = 0;
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

namespace ztk::pool {

void closeKept(Kept& k) {
  if (k.tls) k.tls->close();
  if (k.fd != sock::kInvalidHandle) sock::closeSocket(k.fd);
  k.fd = sock::kInvalidHandle;
  k.tls.reset();
}

}  // namespace ztk::pool

using ztk::pool::closeKept;
using ztk::pool::Kept;

TcpZepaPool::TcpZepaPool(int size, int idleSeconds) : impl_(std::make_unique<Impl>()) {
  impl_->size = std::max(size, 1);
  impl_->idleMs = std::max(idleSeconds, 1) * kMsPerSecond;
}

TcpZepaPool::~TcpZepaPool() {
  closeAll();
}

void TcpZepaPool::closeIdle() {
  const int64_t now = nowMs();
  auto& kept = impl_->kept;
  for (auto it = kept.begin(); it != kept.end();) {
    if (now - it->since >= impl_->idleMs) {
      closeKept(*it);
      ++impl_->stats.expired;
      it = kept.erase(it);
    } else {
      ++it;
    }
  }
}

void TcpZepaPool::closeAll() {
  for (Kept& k : impl_->kept) closeKept(k);
  impl_->kept.clear();
}

int TcpZepaPool::idle() const {
  return static_cast<int>(impl_->kept.size());
}

TcpZepaPoolStats TcpZepaPool::stats() const {
  return impl_->stats;
}

bool TcpZepaPool::Impl::take(const std::string& key, Kept* out) {
  const int64_t now = nowMs();
  // The most recently kept first: the one least likely to have been closed by the host.
  for (auto it = kept.end(); it != kept.begin();) {
    --it;
    if (it->key != key) continue;
    if (now - it->since >= idleMs) {
      ++stats.expired;
    } else if (!quiet(*it)) {
      ++stats.dropped;
    } else {
      *out = std::move(*it);
      kept.erase(it);
      ++stats.reused;
      return true;
    }
    closeKept(*it);
    it = kept.erase(it);
  }
  return false;
}

void TcpZepaPool::Impl::give(Kept k) {
  if (k.tls) k.tls->saveTo(&tlsCache(k.key));
  while (static_cast<int>(kept.size()) >= size) {
    closeKept(kept.front());
    kept.erase(kept.begin());
  }
  k.since = nowMs();
  kept.push_back(std::move(k));
}

ztk::tls::Cache& TcpZepaPool::Impl::tlsCache(const std::string& key) {
  std::unique_ptr<ztk::tls::Cache>& c = caches[key];
  if (!c) c = std::make_unique<ztk::tls::Cache>();
  return *c;
}
