// TLS client sessions of the TCP transport, on OpenSSL.  Verification is always on: the
// chain must lead to a trusted CA (the given bundle or the system's store) and the
// certificate must name the host.  With a deadline the socket is non-blocking for the
// length of each call and every wait goes through the sockets layer's poll.
#include "tcpzepa_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <climits>

#include "tcpzepa_clock.h"
#include "ztksock.h"
// After the OpenSSL headers: OpenSSL is loaded with the first TLS session, and every
// OpenSSL function called here needs its entry in that header.
#include "tcpzepa_ssl.h"

namespace ztk::tls {
namespace {

namespace sock = ztk::sock;
using tcpclock::kNoDeadline;
using tcpclock::msLeft;

bool isIpAddress(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Non-blocking for the length of one call with a deadline; blocking again afterwards.
class ModeGuard {
 public:
  ModeGuard(int fd, int64_t deadline) : fd_(deadline != kNoDeadline ? fd : -1) {
    if (fd_ >= 0) sock::setBlocking(fd_, false);
  }
  ~ModeGuard() {
    if (fd_ >= 0) sock::setBlocking(fd_, true);
  }
  ModeGuard(const ModeGuard&) = delete;
  ModeGuard& operator=(const ModeGuard&) = delete;

 private:
  int fd_;
};

constexpr std::size_t kMaxChunk = INT_MAX;

// OpenSSL writes to the socket without MSG_NOSIGNAL: SIGPIPE is held back in this thread
// for the length of one call, and one it raised is taken off again, so a host that went
// away is a failure code, never the end of the process.
class PipeGuard {
 public:
  PipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~PipeGuard() {
    if (!blocked_) return;
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeGuard(const PipeGuard&) = delete;
  PipeGuard& operator=(const PipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
  bool blocked_ = false;
};

}  // namespace

Session::~Session() {
  close();
}

int Session::waitOrFail(int result, int64_t deadline, int failure) {
  const int reason = SSL_get_error(ssl_, result);
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
    if (sock::waitReady(fd_, reason == SSL_ERROR_WANT_WRITE, msLeft(deadline)) != 0)
      return sock::lastError();
    return 0;
  }
  if (reason == SSL_ERROR_SYSCALL && errno != 0 && ERR_peek_error() == 0)
    return sock::codeFromErrno(errno);
  return failure;
}

namespace {

// A client context: TLS 1.2 or later, the peer always verified against `caFile` (empty: the
// system's store), with the client's own certificate when one is given.  Null when it
// cannot be made.
ssl_ctx_st* makeContext(const Settings& settings) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A host that closes without the closing alert reads as closed; the frame lengths tell
  // a cut reply from a whole one.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  const int loaded = settings.caFile.empty()
                         ? SSL_CTX_set_default_verify_paths(ctx)
                         : SSL_CTX_load_verify_locations(ctx, settings.caFile.c_str(), nullptr);
  // A client certificate only for a server that asks for one (the host never does).
  const bool own = !settings.certFile.empty() || !settings.keyFile.empty();
  if (loaded != 1 ||
      (own && (SSL_CTX_use_certificate_chain_file(ctx, settings.certFile.c_str()) != 1 ||
               SSL_CTX_use_PrivateKey_file(ctx, settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
               SSL_CTX_check_private_key(ctx) != 1))) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

Cache::~Cache() {
  keep(nullptr);
  if (ctx != nullptr) SSL_CTX_free(ctx);
}

void Cache::keep(ssl_session_st* s) {
  if (session != nullptr) SSL_SESSION_free(session);
  session = s;
}

bool Session::resumed() const {
  return ssl_ != nullptr && SSL_session_reused(ssl_) == 1;
}

bool Session::hasPending() const {
  return ssl_ != nullptr && SSL_has_pending(ssl_) == 1;
}

bool Session::onlyHandshakeTraffic() {
  if (ssl_ == nullptr || hasPending()) return false;
  ModeGuard mode(fd_, 0);
  PipeGuard quiet;
  ERR_clear_error();
  char byte = 0;
  const int n = SSL_peek(ssl_, &byte, 1);
  const int reason = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
  ERR_clear_error();
  return n <= 0 && reason == SSL_ERROR_WANT_READ;
}

void Session::saveTo(Cache* cache) const {
  if (ssl_ == nullptr || cache == nullptr || !SSL_is_init_finished(ssl_)) return;
  SSL_SESSION* s = SSL_get1_session(ssl_);
  if (s == nullptr) return;
  if (SSL_SESSION_is_resumable(s) == 1) {
    cache->keep(s);
  } else {
    SSL_SESSION_free(s);
  }
}

int Session::start(int fd, const Settings& settings, int64_t deadline, Cache* cache) {
  close();
  fd_ = fd;
  ERR_clear_error();
  if (!loadSsl()) return kSetupFailed;  // libssl is not installed
  if (cache != nullptr) {
    if (cache->ctx == nullptr) cache->ctx = makeContext(settings);
    ctx_ = cache->ctx;
    ownsCtx_ = false;
  } else {
    ctx_ = makeContext(settings);
    ownsCtx_ = true;
  }
  if (ctx_ == nullptr) return kSetupFailed;
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1) return kSetupFailed;
  // A session the host does not take back is simply a full handshake.
  if (cache != nullptr && cache->session != nullptr) SSL_set_session(ssl_, cache->session);
  // The name to verify: host names against the DNS entries (and sent as SNI), addresses
  // against the IP entries.
  if (settings.serverName.empty()) return kNameMismatch;
  if (isIpAddress(settings.serverName)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, settings.serverName.c_str()) != 1) return kSetupFailed;
  } else {
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl_, settings.serverName.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl_, settings.serverName.c_str()) != 1)
      return kSetupFailed;
  }
  ModeGuard mode(fd, deadline);
  PipeGuard quiet;
  for (;;) {
    errno = 0;
    const int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    const long verified = SSL_get_verify_result(ssl_);
    if (verified != X509_V_OK) {
      close();
      return verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH
                 ? kNameMismatch
                 : kUntrusted;
    }
    if (const int code = waitOrFail(rc, deadline, kHandshakeFailed); code != 0) {
      close();
      return code;
    }
  }
  return 0;
}

long Session::write(const char* data, std::size_t length, int64_t deadline, int* code) {
  if (length > kMaxChunk) length = kMaxChunk;
  ModeGuard mode(fd_, deadline);
  PipeGuard quiet;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(ssl_, data, static_cast<int>(length));
    if (n > 0) return n;
    if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) return 0;
    if (const int failure = waitOrFail(n, deadline, kFailed); failure != 0) {
      *code = failure;
      return -1;
    }
  }
}

long Session::read(char* data, std::size_t length, int64_t deadline, int* code) {
  if (length > kMaxChunk) length = kMaxChunk;
  ModeGuard mode(fd_, deadline);
  PipeGuard quiet;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_, data, static_cast<int>(length));
    if (n > 0) return n;
    const int reason = SSL_get_error(ssl_, n);
    // A closing alert, or the connection ending without one: the host closed.
    if (reason == SSL_ERROR_ZERO_RETURN) return 0;
    if (reason == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0) return 0;
    if (const int failure = waitOrFail(n, deadline, kFailed); failure != 0) {
      *code = failure;
      return -1;
    }
  }
}

void Session::close() {
  // Only our half of the closing: the socket closes right after.
  if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) {
    ModeGuard mode(fd_, 0);
    PipeGuard quiet;
    SSL_shutdown(ssl_);
  }
  discard();
}

void Session::discard() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = nullptr;
  if (ctx_ != nullptr && ownsCtx_) SSL_CTX_free(ctx_);
  ctx_ = nullptr;
  ownsCtx_ = false;
  ERR_clear_error();
}

}  // namespace ztk::tls
