// The TLS side of the TCP transport: one OpenSSL client session over a connected socket.
// The host's certificate chain and name are always verified; there is no way to turn
// that off.  Failures come back as TLS codes (below, the transport's numbers) or, for the
// network underneath, as Windows Sockets codes, so the transport reports both through
// its one table.
#ifndef ZTK_COM_TCPZEPA_TLS_H
#define ZTK_COM_TCPZEPA_TLS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "ztkcom_codes.h"

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

namespace ztk::tls {

// The failures of TLS itself: the transport's codes, which it records as they are (and
// tcpzepa.cpp checks against its public TcpZepaCode).
constexpr int kSetupFailed = codeNumber(ComCode::TlsSetupFailed);          // CA file, trust store
constexpr int kHandshakeFailed = codeNumber(ComCode::TlsHandshakeFailed);  // e.g. no TLS
constexpr int kUntrusted = codeNumber(ComCode::TlsUntrusted);              // chain not trusted
constexpr int kNameMismatch = codeNumber(ComCode::TlsNameMismatch);        // not the host's name
constexpr int kFailed = codeNumber(ComCode::TlsFailed);  // failed after the handshake

struct Settings {
  std::string caFile;         // CA bundle; empty: the system's trust store
  std::string serverName;     // the name verified and sent as SNI (an IP address is
                              // verified against the certificate's IP entries, no SNI)
  std::string certFile = {};  // the client's own certificate chain (PEM), for a server
  std::string keyFile = {};   // that asks for one, and its key; both empty: none
};

// What a connection pool keeps for the TLS connections of one host, port and settings:
// one context (the CA bundle read once) and the last resumable session.
class Cache {
 public:
  Cache() = default;
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  // Replaces the kept session with `session` (owned from here on; null: none).
  void keep(ssl_session_st* session);

  ssl_ctx_st* ctx = nullptr;          // owned; made by the first Session::start
  ssl_session_st* session = nullptr;  // owned
};

class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the handshake over the connected socket `fd`, waiting at most until `deadline`
  // (steady-clock milliseconds; -1: none).  0, or the code of the failure: 9761 (setup,
  // CA file, client certificate), 9762 (handshake), 9763 (untrusted chain), 9764 (name), 10060
  // (time-out), or the Windows Sockets code of a network failure. With a `cache` the handshake uses
  // its context (made on first use) and offers its session for resumption; the chain and name are
  // verified as always.
  int start(int fd, const Settings& settings, int64_t deadline, Cache* cache = nullptr);
  // True when the last handshake resumed a session.
  bool resumed() const;
  // True when OpenSSL holds bytes the host sent that nobody read.
  bool hasPending() const;
  // For an idle connection whose socket is readable: reads, without waiting, what the host
  // sent.  True when that was only TLS's own messages (session tickets), so the connection
  // is still between exchanges; false for data, the closing alert or a failure.
  bool onlyHandshakeTraffic();
  // Hands the session, when resumable, to `cache` for the next connection.
  void saveTo(Cache* cache) const;
  // One write or read, like the sockets layer: the count, 0 when the host closed the
  // connection, or -1 with the code in `*code` (10060 for a time-out).
  long write(const char* data, std::size_t length, int64_t deadline, int* code);
  long read(char* data, std::size_t length, int64_t deadline, int* code);
  // Sends the closing alert (without waiting for the host's) and frees the session.
  void close();
  // Frees the session without a word to the host: for a forked child's copy of its
  // parent's connection, which the parent goes on using.
  void discard();
  bool active() const { return ssl_ != nullptr; }

 private:
  // Waits for what OpenSSL asked for after `result`; 0 to retry, else the failure code.
  int waitOrFail(int result, int64_t deadline, int failure);

  ssl_ctx_st* ctx_ = nullptr;  // owned unless it is a cache's
  bool ownsCtx_ = false;
  ssl_st* ssl_ = nullptr;
  int fd_ = -1;
};

}  // namespace ztk::tls

#endif
