// POSIX implementation of the sockets layer.  errno values and resolver results are
// translated to Windows Sockets codes by one table, so the transport above reports every
// failure the same way on every platform.
#include "ztksock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

namespace ztk::sock {
namespace {

enum class Source : uint8_t { Errno, Resolver };

struct CodeRow {
  Source source;
  int value;  // errno or EAI_* value
  WsaCode wsaCode;
};

// One row per cause.  Rows whose Windows Sockets code has no POSIX cause (10067 too many
// processes, 10091 system not ready, 10101 disconnected) come only from startup or the
// test seam.
constexpr CodeRow kCodes[] = {
    {Source::Errno, EINTR, WsaCode::Interrupted},
    {Source::Errno, EBADF, WsaCode::BadFile},
    {Source::Errno, EACCES, WsaCode::AccessDenied},
    {Source::Errno, EPERM, WsaCode::AccessDenied},
    {Source::Errno, EFAULT, WsaCode::Fault},
    {Source::Errno, EINVAL, WsaCode::Invalid},
    {Source::Errno, EMFILE, WsaCode::TooManyOpenFiles},
    {Source::Errno, ENFILE, WsaCode::TooManyOpenFiles},
    {Source::Errno, EWOULDBLOCK, WsaCode::WouldBlock},
#if EAGAIN != EWOULDBLOCK
    {Source::Errno, EAGAIN, WsaCode::WouldBlock},
#endif
    {Source::Errno, EINPROGRESS, WsaCode::InProgress},
    {Source::Errno, EALREADY, WsaCode::Already},
    {Source::Errno, ENOTSOCK, WsaCode::NotASocket},
    {Source::Errno, EDESTADDRREQ, WsaCode::DestinationAddressRequired},
    {Source::Errno, EMSGSIZE, WsaCode::MessageSize},
    {Source::Errno, EPROTOTYPE, WsaCode::ProtocolType},
    {Source::Errno, ENOPROTOOPT, WsaCode::NoProtocolOption},
    {Source::Errno, EPROTONOSUPPORT, WsaCode::ProtocolNotSupported},
    {Source::Errno, ESOCKTNOSUPPORT, WsaCode::SocketTypeNotSupported},
    {Source::Errno, EOPNOTSUPP, WsaCode::OperationNotSupported},
    {Source::Errno, EPFNOSUPPORT, WsaCode::ProtocolFamilyNotSupported},
    {Source::Errno, EAFNOSUPPORT, WsaCode::AddressFamilyNotSupported},
    {Source::Errno, EADDRINUSE, WsaCode::AddressInUse},
    {Source::Errno, EADDRNOTAVAIL, WsaCode::AddressNotAvailable},
    {Source::Errno, ENETDOWN, WsaCode::NetworkDown},
    {Source::Errno, ENETUNREACH, WsaCode::NetworkUnreachable},
    {Source::Errno, ENETRESET, WsaCode::NetworkReset},
    {Source::Errno, ECONNABORTED, WsaCode::ConnectionAborted},
    {Source::Errno, ECONNRESET, WsaCode::ConnectionReset},
    {Source::Errno, ENOBUFS, WsaCode::NoBuffers},
    {Source::Errno, ENOMEM, WsaCode::NoBuffers},
    {Source::Errno, EISCONN, WsaCode::IsConnected},
    {Source::Errno, ENOTCONN, WsaCode::NotConnected},
    {Source::Errno, ESHUTDOWN, WsaCode::Shutdown},
    {Source::Errno, EPIPE, WsaCode::Shutdown},
    {Source::Errno, ETOOMANYREFS, WsaCode::TooManyReferences},
    {Source::Errno, ETIMEDOUT, WsaCode::TimedOut},
    {Source::Errno, ECONNREFUSED, WsaCode::ConnectionRefused},
    {Source::Errno, ELOOP, WsaCode::Loop},
    {Source::Errno, ENAMETOOLONG, WsaCode::NameTooLong},
    {Source::Errno, EHOSTDOWN, WsaCode::HostDown},
    {Source::Errno, EHOSTUNREACH, WsaCode::HostUnreachable},
    {Source::Errno, ENOTEMPTY, WsaCode::NotEmpty},
    {Source::Errno, EUSERS, WsaCode::Users},
    {Source::Errno, EDQUOT, WsaCode::DiskQuota},
    {Source::Errno, ESTALE, WsaCode::Stale},
    {Source::Errno, EREMOTE, WsaCode::Remote},
    {Source::Resolver, EAI_NONAME, WsaCode::HostNotFound},
    {Source::Resolver, EAI_AGAIN, WsaCode::TryAgain},
    {Source::Resolver, EAI_FAIL, WsaCode::NoRecovery},
#ifdef EAI_NODATA
    {Source::Resolver, EAI_NODATA, WsaCode::NoData},
#endif
#ifdef EAI_ADDRFAMILY
    {Source::Resolver, EAI_ADDRFAMILY, WsaCode::NoData},
#endif
    {Source::Resolver, EAI_FAMILY, WsaCode::AddressFamilyNotSupported},
    {Source::Resolver, EAI_SOCKTYPE, WsaCode::SocketTypeNotSupported},
    {Source::Resolver, EAI_MEMORY, WsaCode::NoBuffers},
    {Source::Resolver, EAI_BADFLAGS, WsaCode::Invalid},
    {Source::Resolver, EAI_SERVICE, WsaCode::NoRecovery},
    {Source::Resolver, EAI_OVERFLOW, WsaCode::Fault},
};

// Windows Sockets codes start at this base; an errno the table lacks keeps its value
// above it, so it stays distinct and nonzero.
constexpr int kWsaBase = 10000;

constexpr uint16_t kVersion11 = 0x0101;

std::optional<int> lookup(Source source, int value) {
  for (const auto& row : kCodes)
    if (row.source == source && row.value == value) return codeNumber(row.wsaCode);
  return std::nullopt;
}

thread_local int tLastError = 0;

// The users' count and the test faults change under the mutex; the network calls read
// them without it through the atomics, which the writers keep up to date under the mutex.
std::mutex gMutex;
int gStarted = 0;
std::atomic<bool> gAnyStarted{false};

constexpr std::size_t kCalls = 7;
struct Pending {
  std::optional<int> failure;
  std::deque<std::size_t> limits;
};
std::array<Pending, kCalls> gPending;
std::atomic<bool> gAnyPending{false};  // a fault or a limit waits for some call

// Called under the mutex after gPending changed.
void notePending() {
  bool any = false;
  for (const Pending& p : gPending) any = any || p.failure || !p.limits.empty();
  gAnyPending.store(any, std::memory_order_release);
}

struct Taken {
  std::optional<int> failure;
  std::optional<std::size_t> limit;
};

// Takes the pending fault of one call, or the first of its pending limits.
Taken takePending(testing::Call call) {
  if (!gAnyPending.load(std::memory_order_acquire)) return {};  // the usual case: no test
  std::lock_guard lock(gMutex);
  Pending& p = gPending[static_cast<std::size_t>(call)];
  Taken t;
  if (p.failure) {
    t.failure = p.failure;
    p.failure.reset();
  } else if (!p.limits.empty()) {
    t.limit = p.limits.front();
    p.limits.pop_front();
  }
  notePending();
  return t;
}

bool started() {
  return gAnyStarted.load(std::memory_order_acquire);
}

// Common entry of every network call: the library must be started, and a pending test
// fault fails the call.  Returns the code to fail with, or 0.
int enter(testing::Call call, std::optional<std::size_t>* limit) {
  Taken p = takePending(call);
  if (limit != nullptr) *limit = p.limit;
  if (p.failure) return *p.failure;
  if (!started()) return kNotInitialised;
  return 0;
}

int fail(int code) {
  tLastError = code;
  return code;
}

// True for "invalid" and names under it, which RFC 6761 reserves as never resolving.
bool reservedInvalid(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kInvalid = "invalid";
  if (host.size() < kInvalid.size()) return false;
  std::string_view tail = host.substr(host.size() - kInvalid.size());
  for (std::size_t i = 0; i < tail.size(); ++i)
    if ((tail[i] | 0x20) != kInvalid[i]) return false;
  return host.size() == kInvalid.size() || host[host.size() - kInvalid.size() - 1] == '.';
}

// True for "localhost" and names under it (RFC 6761: always the loopback).
bool isLocalhost(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kLocal = "localhost";
  if (host.size() < kLocal.size()) return false;
  std::string_view tail = host.substr(host.size() - kLocal.size());
  for (std::size_t i = 0; i < tail.size(); ++i)
    if ((tail[i] | 0x20) != kLocal[i]) return false;
  return host.size() == kLocal.size() || host[host.size() - kLocal.size() - 1] == '.';
}

// An entry holding `sa`, a sockaddr_in or sockaddr_in6, with its length.
template <class SockAddr>
Address entryOf(const SockAddr& sa) {
  Address a{};
  std::memcpy(&a.storage, &sa, sizeof sa);
  a.length = sizeof sa;
  return a;
}

Address loopback(int family, uint16_t port) {
  if (family == AF_INET6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(port);
    return entryOf(in6);
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(port);
  return entryOf(in);
}

bool sameAddress(const Address& a, const Address& b) {
  return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

bool setMode(Handle handle, bool blocking) {
  const int flags = ::fcntl(handle, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || ::fcntl(handle, F_SETFL, wanted) == 0;
}

}  // namespace

int codeFromErrno(int errnoValue) {
  return lookup(Source::Errno, errnoValue).value_or(kWsaBase + errnoValue);
}

int codeFromResolver(int eaiValue, int errnoValue) {
  if (eaiValue == EAI_SYSTEM) return codeFromErrno(errnoValue);
  return lookup(Source::Resolver, eaiValue).value_or(codeNumber(WsaCode::NoRecovery));
}

int startup(uint16_t requestedVersion, StartupInfo* info) {
  if (Taken p = takePending(testing::Call::Startup); p.failure) return *p.failure;
  if ((requestedVersion & 0xFF) != 1) return kVersionNotSupported;
  if (info != nullptr) *info = {requestedVersion, kVersion11};
  std::lock_guard lock(gMutex);
  ++gStarted;
  gAnyStarted.store(true, std::memory_order_release);
  return 0;
}

int cleanup() {
  std::lock_guard lock(gMutex);
  if (gStarted == 0) return fail(kNotInitialised);
  --gStarted;
  gAnyStarted.store(gStarted > 0, std::memory_order_release);
  return 0;
}

int lastError() {
  return tLastError;
}

int resolveAll(const char* host, uint16_t port, std::vector<Address>* addresses) {
  if (int code = enter(testing::Call::Resolve, nullptr); code != 0) return fail(code);
  if (host == nullptr || addresses == nullptr) return fail(codeNumber(WsaCode::Fault));
  addresses->clear();
  // A numeric address in its plain form is the one address the resolver would give.
  // Other numeric forms ("127.1", scoped IPv6) are left to the resolver.
  if (sockaddr_in in{}; inet_pton(AF_INET, host, &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    addresses->push_back(entryOf(in));
    return 0;
  }
  if (sockaddr_in6 in6{}; inet_pton(AF_INET6, host, &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    addresses->push_back(entryOf(in6));
    return 0;
  }
  if (reservedInvalid(host)) return fail(kHostNotFound);
  // Each address is kept once: the resolver may name one twice, and a local name also
  // gets the loopback addresses added below.
  auto addOnce = [addresses](const Address& entry) {
    for (const Address& known : *addresses) {
      if (sameAddress(known, entry)) return;
    }
    addresses->push_back(entry);
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const bool local = isLocalhost(host);
  int rc = getaddrinfo(host, nullptr, &hints, &found);
  if (rc != 0 && !local) return fail(codeFromResolver(rc, errno));
  for (addrinfo* a = rc == 0 ? found : nullptr; a != nullptr; a = a->ai_next) {
    Address entry{};
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in{};
      std::memcpy(&in, a->ai_addr, sizeof in);
      in.sin_port = htons(port);
      entry = entryOf(in);
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, a->ai_addr, sizeof in6);
      in6.sin6_port = htons(port);
      entry = entryOf(in6);
    } else {
      continue;
    }
    addOnce(entry);
  }
  if (found != nullptr) freeaddrinfo(found);
  if (local) {
    for (int family : {AF_INET, AF_INET6}) addOnce(loopback(family, port));
  }
  return addresses->empty() ? fail(kHostNotFound) : 0;
}

Handle openStream(int family) {
  if (int code = enter(testing::Call::Open, nullptr); code != 0) {
    fail(code);
    return kInvalidHandle;
  }
  Handle h = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (h < 0) fail(codeFromErrno(errno));
  return h < 0 ? kInvalidHandle : h;
}

int connectTo(Handle handle, const Address& address, int timeoutMs) {
  if (int code = enter(testing::Call::Connect, nullptr); code != 0) {
    fail(code);
    return static_cast<int>(kSocketError);
  }
  const auto* target = reinterpret_cast<const sockaddr*>(&address.storage);
  if (timeoutMs < 0) {
    if (::connect(handle, target, address.length) != 0) {
      fail(codeFromErrno(errno));
      return static_cast<int>(kSocketError);
    }
    return 0;
  }
  if (!setMode(handle, false)) {
    fail(codeFromErrno(errno));
    return static_cast<int>(kSocketError);
  }
  int code = 0;
  if (::connect(handle, target, address.length) != 0) {
    if (errno != EINPROGRESS) {
      code = codeFromErrno(errno);
    } else if (waitReady(handle, true, timeoutMs) != 0) {
      code = tLastError;
    } else {
      int soError = 0;
      socklen_t len = sizeof soError;
      if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
      if (soError != 0) code = codeFromErrno(soError);
    }
  }
  if (!setMode(handle, true) && code == 0) code = codeFromErrno(errno);
  if (code != 0) {
    fail(code);
    return static_cast<int>(kSocketError);
  }
  return 0;
}

int setBlocking(Handle handle, bool blocking) {
  if (!setMode(handle, blocking)) {
    fail(codeFromErrno(errno));
    return static_cast<int>(kSocketError);
  }
  return 0;
}

int waitReady(Handle handle, bool forWrite, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int left = -1;
    if (timeoutMs >= 0) {
      const auto rest =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      left = rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
    }
    pollfd p{handle, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, left);
    if (n > 0) return 0;  // ready, or an error condition the next call reports
    if (n == 0) {
      fail(kTimedOut);
      return static_cast<int>(kSocketError);
    }
    if (errno != EINTR) {
      fail(codeFromErrno(errno));
      return static_cast<int>(kSocketError);
    }
  }
}

long sendSome(Handle handle, const char* data, std::size_t length, bool dontWait) {
  std::optional<std::size_t> limit;
  if (int code = enter(testing::Call::Send, &limit); code != 0) {
    fail(code);
    return kSocketError;
  }
  if (limit && *limit < length) length = *limit;
  ssize_t n = ::send(handle, data, length, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
  if (n < 0) {
    fail(codeFromErrno(errno));
    return kSocketError;
  }
  return static_cast<long>(n);
}

long recvSome(Handle handle, char* data, std::size_t length) {
  std::optional<std::size_t> limit;
  if (int code = enter(testing::Call::Recv, &limit); code != 0) {
    fail(code);
    return kSocketError;
  }
  if (limit && *limit < length) length = *limit;
  ssize_t n = ::recv(handle, data, length, 0);
  if (n < 0) {
    fail(codeFromErrno(errno));
    return kSocketError;
  }
  return static_cast<long>(n);
}

int closeSocket(Handle handle) {
  if (int code = enter(testing::Call::Close, nullptr); code != 0) {
    // The descriptor is released all the same; only the report differs.
    if (handle >= 0) ::close(handle);
    fail(code);
    return static_cast<int>(kSocketError);
  }
  if (handle < 0 || ::close(handle) != 0) {
    fail(handle < 0 ? codeNumber(WsaCode::NotASocket) : codeFromErrno(errno));
    return static_cast<int>(kSocketError);
  }
  return 0;
}

namespace testing {

void failNext(Call call, int code) {
  std::lock_guard lock(gMutex);
  gPending[static_cast<std::size_t>(call)].failure = code;
  notePending();
}

void limitNext(Call call, std::size_t bytes) {
  std::lock_guard lock(gMutex);
  gPending[static_cast<std::size_t>(call)].limits.push_back(bytes);
  notePending();
}

void reset() {
  std::lock_guard lock(gMutex);
  for (auto& p : gPending) p = {};
  notePending();
}

}  // namespace testing
}  // namespace ztk::sock
