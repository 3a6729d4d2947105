// TLS test support: a throwaway certificate authority made with the openssl command at
// test time (tls_certs.h; nothing is committed), and a TLS endpoint that terminates the
// client's TLS connections and carries their bytes to a plain TCP port (the simulator or a
// test peer).
//
//   ztk::testkit::tls::Pki pki;                          // CA, a second CA, a server certificate
//   ASSERT_TRUE(pki.ok()) << pki.error();
//   ztk::testkit::tls::Terminator tls(pki, plainPort);   // listens on 127.0.0.1, port tls.port()
//
// Header-only, POSIX and OpenSSL.
#ifndef ZTK_TESTS_SUPPORT_TLS_TESTKIT_H
#define ZTK_TESTS_SUPPORT_TLS_TESTKIT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tls_certs.h"

namespace ztk::testkit::tls {

// The usual set of TestCertificates (tls_certs.h) in a scratch folder removed with the
// object: caFile() signs serverCert() (names "localhost", 127.0.0.1 and ::1); otherCaFile()
// is a second authority that signed nothing here.
class Pki {
 public:
  Pki() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ztk-tls.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      error_ = "no scratch folder";
      return;
    }
    dir_ = tmpl;
    ztktest::TestCertificates::standard(dir_, files_, error_);
  }
  ~Pki() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& caFile() const { return files_.ca.cert; }
  const std::string& otherCaFile() const { return files_.stranger.cert; }
  const std::string& serverCert() const { return files_.server.cert; }
  const std::string& serverKey() const { return files_.server.key; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string error_;
  ztktest::TestTlsFiles files_;
};

// Accepts TLS connections on 127.0.0.1 (one at a time) with the server certificate and
// carries each one's bytes to and from `upstreamPort` on 127.0.0.1 until both sides
// closed.  A failed handshake ends that connection only.  handshakes() counts the good
// ones.
class Terminator {
 public:
  Terminator(const Pki& pki, uint16_t upstreamPort) : upstream_(upstreamPort) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx_, pki.serverCert().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, pki.serverKey().c_str(), SSL_FILETYPE_PEM) != 1)
      return;
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(stop_) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Terminator() {
    if (stop_[1] >= 0) {
      const char b = 1;
      while (::write(stop_[1], &b, 1) < 0) {
      }
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  Terminator(const Terminator&) = delete;
  Terminator& operator=(const Terminator&) = delete;

  uint16_t port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }

 private:
  bool stopping() const {
    pollfd p{stop_[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void run() {
    for (;;) {
      pollfd watch[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(watch, 2, -1) < 0) continue;
      if ((watch[0].revents & POLLIN) == 0) return;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serve(client);
      ::close(client);
      if (stopping()) return;
    }
  }

  void serve(int client) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
    ++handshakes_;
    const int host = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(upstream_);
    if (host >= 0 && ::connect(host, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      relay(ssl, client, host);
    if (host >= 0) ::close(host);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }

  // Client to host until the client closes, host to client until the host closes.
  static void relay(SSL* ssl, int client, int host) {
    bool clientOpen = true;
    bool hostOpen = true;
    char buf[4096];
    while (hostOpen) {
      pollfd p[2] = {{clientOpen ? client : -1, POLLIN, 0}, {host, POLLIN, 0}};
      if (SSL_pending(ssl) == 0 && ::poll(p, 2, -1) < 0) continue;
      if (clientOpen && (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          clientOpen = false;
          ::shutdown(host, SHUT_WR);
        } else if (!sendAll(host, buf, static_cast<size_t>(n))) {
          return;
        }
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(host, buf, sizeof buf, 0);
        if (n <= 0) {
          hostOpen = false;
        } else if (SSL_write(ssl, buf, static_cast<int>(n)) != n) {
          return;
        }
      }
    }
  }

  static bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  uint16_t upstream_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

}  // namespace ztk::testkit::tls

#endif
