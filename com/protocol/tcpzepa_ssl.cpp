#include "tcpzepa_ssl.h"

#include <dlfcn.h>
#include <openssl/opensslv.h>

#include <atomic>
#include <mutex>

namespace ztk::tls {
namespace {

#define ZTK_SSL_TEXT(x) #x
#define ZTK_SSL_SONAME(v) "libssl.so." ZTK_SSL_TEXT(v)

const SslApi kNone{};
SslApi loaded;
std::atomic<const SslApi*> current{&kNone};
std::once_flag once;

void load() {
  // libssl brings libcrypto with it; dlsym on its handle finds the functions of both.
  void* lib = ::dlopen(ZTK_SSL_SONAME(OPENSSL_SHLIB_VERSION), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return;
  SslApi api;
  bool all = true;
#define ZTK_SSL_LOOKUP(name)                                            \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, #name)); \
  all = all && api.name != nullptr;
  ZTK_SSL_FUNCTIONS(ZTK_SSL_LOOKUP)
#undef ZTK_SSL_LOOKUP
  if (!all) {
    ::dlclose(lib);
    return;
  }
  // Kept loaded for the life of the process, as a linked library would be.
  loaded = api;
  current.store(&loaded, std::memory_order_release);
}

}  // namespace

bool loadSsl() {
  std::call_once(once, load);
  return current.load(std::memory_order_acquire) != &kNone;
}

const SslApi& sslApi() {
  return *current.load(std::memory_order_acquire);
}

}  // namespace ztk::tls
