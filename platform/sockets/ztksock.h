// The sockets layer of the TCP transport: the few Windows Sockets 1.1 calls it needs, on
// POSIX sockets.  Blocking IPv4 and IPv6 stream sockets, with optional time limits.  Every failure
// is reported as the Windows Sockets code of its cause (10061 refused, 11001 host not found, ...),
// kept per thread and read with lastError(), so the transport's one table of texts covers it.
// Sending never raises SIGPIPE.
#ifndef ZTK_PLATFORM_ZTKSOCK_H
#define ZTK_PLATFORM_ZTKSOCK_H

#include <netinet/in.h>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ztk::sock {

using Handle = int;
constexpr Handle kInvalidHandle = -1;
constexpr long kSocketError = -1;

// The Windows Sockets codes the layer reports, by name.  The list makes the enumeration and
// a switch over it, which refuses a number listed twice.
// clang-format off
#define ZTK_SOCK_CODES(X) \
  X(Interrupted, 10004) /* WSAEINTR */ \
  X(BadFile, 10009) /* WSAEBADF */ \
  X(AccessDenied, 10013) /* WSAEACCES */ \
  X(Fault, 10014) /* WSAEFAULT */ \
  X(Invalid, 10022) /* WSAEINVAL */ \
  X(TooManyOpenFiles, 10024) /* WSAEMFILE */ \
  X(WouldBlock, 10035) /* WSAEWOULDBLOCK */ \
  X(InProgress, 10036) /* WSAEINPROGRESS */ \
  X(Already, 10037) /* WSAEALREADY */ \
  X(NotASocket, 10038) /* WSAENOTSOCK */ \
  X(DestinationAddressRequired, 10039) /* WSAEDESTADDRREQ */ \
  X(MessageSize, 10040) /* WSAEMSGSIZE */ \
  X(ProtocolType, 10041) /* WSAEPROTOTYPE */ \
  X(NoProtocolOption, 10042) /* WSAENOPROTOOPT */ \
  X(ProtocolNotSupported, 10043) /* WSAEPROTONOSUPPORT */ \
  X(SocketTypeNotSupported, 10044) /* WSAESOCKTNOSUPPORT */ \
  X(OperationNotSupported, 10045) /* WSAEOPNOTSUPP */ \
  X(ProtocolFamilyNotSupported, 10046) /* WSAEPFNOSUPPORT */ \
  X(AddressFamilyNotSupported, 10047) /* WSAEAFNOSUPPORT */ \
  X(AddressInUse, 10048) /* WSAEADDRINUSE */ \
  X(AddressNotAvailable, 10049) /* WSAEADDRNOTAVAIL */ \
  X(NetworkDown, 10050) /* WSAENETDOWN */ \
  X(NetworkUnreachable, 10051) /* WSAENETUNREACH */ \
  X(NetworkReset, 10052) /* WSAENETRESET */ \
  X(ConnectionAborted, 10053) /* WSAECONNABORTED */ \
  X(ConnectionReset, 10054) /* WSAECONNRESET */ \
  X(NoBuffers, 10055) /* WSAENOBUFS */ \
  X(IsConnected, 10056) /* WSAEISCONN */ \
  X(NotConnected, 10057) /* WSAENOTCONN */ \
  X(Shutdown, 10058) /* WSAESHUTDOWN */ \
  X(TooManyReferences, 10059) /* WSAETOOMANYREFS */ \
  X(TimedOut, 10060) /* WSAETIMEDOUT */ \
  X(ConnectionRefused, 10061) /* WSAECONNREFUSED */ \
  X(Loop, 10062) /* WSAELOOP */ \
  X(NameTooLong, 10063) /* WSAENAMETOOLONG */ \
  X(HostDown, 10064) /* WSAEHOSTDOWN */ \
  X(HostUnreachable, 10065) /* WSAEHOSTUNREACH */ \
  X(NotEmpty, 10066) /* WSAENOTEMPTY */ \
  X(ProcessLimit, 10067) /* WSAEPROCLIM */ \
  X(Users, 10068) /* WSAEUSERS */ \
  X(DiskQuota, 10069) /* WSAEDQUOT */ \
  X(Stale, 10070) /* WSAESTALE */ \
  X(Remote, 10071) /* WSAEREMOTE */ \
  X(SystemNotReady, 10091) /* WSASYSNOTREADY */ \
  X(VersionNotSupported, 10092) /* WSAVERNOTSUPPORTED */ \
  X(NotInitialised, 10093) /* WSANOTINITIALISED */ \
  X(Disconnected, 10101) /* WSAEDISCON */ \
  X(HostNotFound, 11001) /* WSAHOST_NOT_FOUND */ \
  X(TryAgain, 11002) /* WSATRY_AGAIN */ \
  X(NoRecovery, 11003) /* WSANO_RECOVERY */ \
  X(NoData, 11004) /* WSANO_DATA */

// clang-format on

#define ZTK_SOCK_CODE(name, number) name = (number),
enum class WsaCode : int { ZTK_SOCK_CODES(ZTK_SOCK_CODE) };
#undef ZTK_SOCK_CODE

constexpr int codeNumber(WsaCode code) {
  return static_cast<int>(code);
}

#define ZTK_SOCK_CASE(name, number) case WsaCode::name:
constexpr bool isWsaCode(WsaCode code) {
  switch (code) {
    ZTK_SOCK_CODES(ZTK_SOCK_CASE)
    return true;
  }
  return false;
}
#undef ZTK_SOCK_CASE

// Windows Sockets codes the layer produces itself.
constexpr int kNotInitialised =
    codeNumber(WsaCode::NotInitialised);  // a call before startup or after the last cleanup
constexpr int kVersionNotSupported = codeNumber(WsaCode::VersionNotSupported);
constexpr int kHostNotFound = codeNumber(WsaCode::HostNotFound);
constexpr int kTimedOut = codeNumber(WsaCode::TimedOut);
constexpr int kWouldBlock = codeNumber(WsaCode::WouldBlock);

struct StartupInfo {
  uint16_t version;      // granted: the requested one when its major version is 1
  uint16_t highVersion;  // the highest offered: 1.1
};

// Starts the library for one user; every successful startup needs one cleanup.  Returns
// 0, or 10092 (nothing started) for a version whose major number is not 1.
int startup(uint16_t requestedVersion, StartupInfo* info);
// Ends one user's startup.  Returns 0, or 10093 when none is left.
int cleanup();
// The Windows Sockets code of the calling thread's last failure.
int lastError();

// The Windows Sockets code for an errno value (10000 + errno for one the table lacks,
// so that no failure reads as success).
int codeFromErrno(int errnoValue);
// The Windows Sockets code for a getaddrinfo result (EAI_SYSTEM consults `errnoValue`).
int codeFromResolver(int eaiValue, int errnoValue);

// One address of a host: IPv4 or IPv6, with its port.
struct Address {
  sockaddr_storage storage;
  socklen_t length;
  int family() const { return storage.ss_family; }
};

// Resolves `host` for both families, in the resolver's order, with `port` (host order)
// filled in.  "localhost" (and names under it) always gives both loopback addresses, so
// it reaches a host listening on 127.0.0.1 or on ::1 whatever the hosts file says.
// Names under the reserved domain "invalid" never resolve.  Returns 0 with at least one
// address, or the failure's code (also kept for lastError).
int resolveAll(const char* host, uint16_t port, std::vector<Address>* addresses);

// A new blocking stream socket of `family` (AF_INET or AF_INET6), or kInvalidHandle.
Handle openStream(int family);
// Connects `handle` to `address`, waiting at most `timeoutMs` milliseconds (negative: as
// long as the system lets it).  0, or kSocketError; a time-out fails with 10060.  The
// socket is blocking again afterwards.
int connectTo(Handle handle, const Address& address, int timeoutMs);
// Waits until `handle` can be read (or written, with `forWrite`) for at most `timeoutMs`
// milliseconds.  0 when ready, else kSocketError: 10060 when the time ran out.
int waitReady(Handle handle, bool forWrite, int timeoutMs);
// Puts `handle` into blocking or non-blocking mode.  0, or kSocketError.
int setBlocking(Handle handle, bool blocking);
// Sends up to `length` bytes once; the count sent, or kSocketError.  With `dontWait`
// the call never blocks (10035 when nothing could go).
long sendSome(Handle handle, const char* data, std::size_t length, bool dontWait = false);
// Receives up to `length` bytes once; the count, 0 when the peer closed, or kSocketError.
long recvSome(Handle handle, char* data, std::size_t length);
// Closes `handle`; 0, or kSocketError.
int closeSocket(Handle handle);

// Test seam: lets tests make any call fail with any code and cut sends and receives into
// pieces.  Hidden in the shared library; the tests link ztkcom_testkit.
namespace testing {
enum class Call : uint8_t { Startup, Resolve, Open, Connect, Send, Recv, Close };
// The next `Call` fails with `code` (set again for each failure wanted); a pending fault
// goes before any queued limit.
void failNext(Call call, int code);
// Queues a limit: the next `Call` without a pending fault lets at most `bytes` through
// (sends and receives); queued limits are used one per call, in order.
void limitNext(Call call, std::size_t bytes);
// Clears every pending fault and limit.
void reset();
}  // namespace testing

}  // namespace ztk::sock

#endif
