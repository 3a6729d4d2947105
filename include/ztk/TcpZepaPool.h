// TcpZepaPool: kept host connections of one long-lived process (a worker of a FastCGI
// server), so that a transaction need not pay for a new TCP connection and TLS handshake.
//
// Nothing uses a pool unless given one: a transport (TcpZepa::setPool) with a pool takes a
// kept connection to the same host, port and TLS settings at openCon, and the client hands
// the connection back at disconnect when its CONNTYPE is "PERSISTENT", its TRANTYPE is not
// "CONVERSATION" and the exchange ended cleanly (every reply read, nothing due).  The
// transaction driver does this for non-conversational requests when ZTKTran::connectionPool
// is set (see docs/host-client.md, "Kept connections").
//
// Rules:
//  1. Before a kept connection is reused it is polled without waiting; one the host closed,
//     reset, or sent any byte on is closed and a new connection opened instead.
//  2. A request is written at most once.  A kept connection that fails after any byte of
//     a request went out fails the request with the transport's usual records (the host may
//     have run it); only a failure of the very first write, before any byte went out, is
//     retried, once, on a new connection.
//  3. At most `size` connections are kept (the oldest is closed to make room); one kept
//     longer than the idle limit is closed instead of reused.  A process with W workers
//     therefore holds at most W x size connections to one host.
//  4. For TLS the pool keeps, per host, port and TLS settings, one context (the CA bundle is
//     read once) and the last resumable session: a kept connection is reused without a new
//     handshake, a new one resumes the session when the host allows it.  Verification is
//     that of every TLS connection: a session is only resumed under the same settings, so
//     for the same verified name and authorities.
//
// A pool belongs to one thread; it is not locked.  Its destructor closes every connection.
#ifndef ZTK_TCPZEPAPOOL_H
#define ZTK_TCPZEPAPOOL_H

#include <ztk/export.h>
#include <cstdint>
#include <memory>

class TcpZepa;

// What a pool did since it was made.
struct TcpZepaPoolStats {
  uint64_t opened;   // new connections opened by transports of this pool
  uint64_t reused;   // kept connections taken again
  uint64_t dropped;  // kept connections found closed or with stray bytes, closed unused
  uint64_t expired;  // kept connections closed after the idle limit
  uint64_t retried;  // requests written again on a new connection (first write failed)
  uint64_t resumed;  // new TLS connections that resumed a kept session
};

class ZTK_EXPORT TcpZepaPool {
 public:
  static constexpr int kDefaultSize = 4;
  static constexpr int kDefaultIdleSeconds = 30;

  // Keeps at most `size` connections (below 1: 1), each at most `idleSeconds` without use
  // (below 1: 1).
  explicit TcpZepaPool(int size = kDefaultSize, int idleSeconds = kDefaultIdleSeconds);
  // Closes every kept connection and frees the kept TLS state.
  ~TcpZepaPool();
  TcpZepaPool(const TcpZepaPool&) = delete;
  TcpZepaPool& operator=(const TcpZepaPool&) = delete;

  // Closes the connections kept longer than the idle limit; a worker calls it while it
  // waits for requests.
  void closeIdle();
  // Closes every kept connection (a worker that stops).  TLS sessions are kept.
  void closeAll();
  // The connections kept now.
  int idle() const;
  TcpZepaPoolStats stats() const;

 private:
  friend class TcpZepa;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif
