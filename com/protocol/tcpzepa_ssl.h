// OpenSSL for the TLS sessions of the TCP transport, loaded when the first TLS connection
// starts rather than with the library: a program that never asks for TLS (most CGI
// requests) neither loads nor relocates libssl and libcrypto at its start.
//
// Include after the OpenSSL headers.  The OpenSSL calls of the sessions are then routed,
// by the macros at the end, through the functions loaded by loadSsl(); call it before the
// first of them.  ERR_clear_error and ERR_peek_error are safe before (they do nothing and
// return 0).
#ifndef ZTK_COM_TCPZEPA_SSL_H
#define ZTK_COM_TCPZEPA_SSL_H

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// clang-format off
#define ZTK_SSL_FUNCTIONS(X)                                                              \
  X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl) X(SSL_CTX_set_verify) \
  X(SSL_CTX_set_options) X(SSL_CTX_set_default_verify_paths)                               \
  X(SSL_CTX_load_verify_locations) X(SSL_new) X(SSL_free) X(SSL_ctrl) X(SSL_set_fd)        \
  X(SSL_get0_param) X(SSL_set_hostflags) X(SSL_set1_host) X(SSL_connect)                   \
  X(SSL_get_verify_result) X(SSL_write) X(SSL_read) X(SSL_get_error)                       \
  X(SSL_is_init_finished) X(SSL_shutdown) X(X509_VERIFY_PARAM_set1_ip_asc)                 \
  X(ERR_clear_error) X(ERR_peek_error) X(SSL_set_session) X(SSL_get1_session)               \
  X(SSL_SESSION_free) X(SSL_session_reused) X(SSL_SESSION_is_resumable) X(SSL_has_pending) \
  X(SSL_peek) X(SSL_CTX_use_certificate_chain_file) X(SSL_CTX_use_PrivateKey_file)        \
  X(SSL_CTX_check_private_key)
// clang-format on

namespace ztk::tls {

// One pointer per OpenSSL function the sessions call; all null until loaded.
struct SslApi {
#define ZTK_SSL_MEMBER(name) decltype(&::name) name = nullptr;
  ZTK_SSL_FUNCTIONS(ZTK_SSL_MEMBER)
#undef ZTK_SSL_MEMBER
};

// Loads libssl (of the OpenSSL major version built against) once; false when it or one
// of the functions is missing.  Safe from several threads.
bool loadSsl();
// The functions loaded so far: every pointer null before a successful loadSsl().
const SslApi& sslApi();

inline void clearErrors() {
  if (auto f = sslApi().ERR_clear_error) f();
}
inline unsigned long peekError() {
  auto f = sslApi().ERR_peek_error;
  return f != nullptr ? f() : 0;
}

}  // namespace ztk::tls

// The sessions' OpenSSL calls, through the loaded functions.  OpenSSL's own macros
// (SSL_CTX_set_min_proto_version, SSL_set_tlsext_host_name) expand to SSL_CTX_ctrl and
// SSL_ctrl, which are routed in turn.
#define ZTK_SSL_CALL(name) (ztk::tls::sslApi().name)
#define TLS_client_method() ZTK_SSL_CALL(TLS_client_method)()
#define SSL_CTX_new(...) ZTK_SSL_CALL(SSL_CTX_new)(__VA_ARGS__)
#define SSL_CTX_free(...) ZTK_SSL_CALL(SSL_CTX_free)(__VA_ARGS__)
#define SSL_CTX_ctrl(...) ZTK_SSL_CALL(SSL_CTX_ctrl)(__VA_ARGS__)
#define SSL_CTX_set_verify(...) ZTK_SSL_CALL(SSL_CTX_set_verify)(__VA_ARGS__)
#define SSL_CTX_set_options(...) ZTK_SSL_CALL(SSL_CTX_set_options)(__VA_ARGS__)
#define SSL_CTX_set_default_verify_paths(...) \
  ZTK_SSL_CALL(SSL_CTX_set_default_verify_paths)(__VA_ARGS__)
#define SSL_CTX_load_verify_locations(...) ZTK_SSL_CALL(SSL_CTX_load_verify_locations)(__VA_ARGS__)
#define SSL_new(...) ZTK_SSL_CALL(SSL_new)(__VA_ARGS__)
#define SSL_free(...) ZTK_SSL_CALL(SSL_free)(__VA_ARGS__)
#define SSL_ctrl(...) ZTK_SSL_CALL(SSL_ctrl)(__VA_ARGS__)
#define SSL_set_fd(...) ZTK_SSL_CALL(SSL_set_fd)(__VA_ARGS__)
#define SSL_get0_param(...) ZTK_SSL_CALL(SSL_get0_param)(__VA_ARGS__)
#define SSL_set_hostflags(...) ZTK_SSL_CALL(SSL_set_hostflags)(__VA_ARGS__)
#define SSL_set1_host(...) ZTK_SSL_CALL(SSL_set1_host)(__VA_ARGS__)
#define SSL_connect(...) ZTK_SSL_CALL(SSL_connect)(__VA_ARGS__)
#define SSL_get_verify_result(...) ZTK_SSL_CALL(SSL_get_verify_result)(__VA_ARGS__)
#define SSL_write(...) ZTK_SSL_CALL(SSL_write)(__VA_ARGS__)
#define SSL_read(...) ZTK_SSL_CALL(SSL_read)(__VA_ARGS__)
#define SSL_get_error(...) ZTK_SSL_CALL(SSL_get_error)(__VA_ARGS__)
#define SSL_is_init_finished(...) ZTK_SSL_CALL(SSL_is_init_finished)(__VA_ARGS__)
#define SSL_shutdown(...) ZTK_SSL_CALL(SSL_shutdown)(__VA_ARGS__)
#define X509_VERIFY_PARAM_set1_ip_asc(...) ZTK_SSL_CALL(X509_VERIFY_PARAM_set1_ip_asc)(__VA_ARGS__)
#define SSL_set_session(...) ZTK_SSL_CALL(SSL_set_session)(__VA_ARGS__)
#define SSL_get1_session(...) ZTK_SSL_CALL(SSL_get1_session)(__VA_ARGS__)
#define SSL_SESSION_free(...) ZTK_SSL_CALL(SSL_SESSION_free)(__VA_ARGS__)
#define SSL_session_reused(...) ZTK_SSL_CALL(SSL_session_reused)(__VA_ARGS__)
#define SSL_SESSION_is_resumable(...) ZTK_SSL_CALL(SSL_SESSION_is_resumable)(__VA_ARGS__)
#define SSL_has_pending(...) ZTK_SSL_CALL(SSL_has_pending)(__VA_ARGS__)
#define SSL_peek(...) ZTK_SSL_CALL(SSL_peek)(__VA_ARGS__)
#define SSL_CTX_use_certificate_chain_file(...) \
  ZTK_SSL_CALL(SSL_CTX_use_certificate_chain_file)(__VA_ARGS__)
#define SSL_CTX_use_PrivateKey_file(...) ZTK_SSL_CALL(SSL_CTX_use_PrivateKey_file)(__VA_ARGS__)
#define SSL_CTX_check_private_key(...) ZTK_SSL_CALL(SSL_CTX_check_private_key)(__VA_ARGS__)
#define ERR_clear_error() ztk::tls::clearErrors()
#define ERR_peek_error() ztk::tls::peekError()

#endif
