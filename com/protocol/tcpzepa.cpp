// TcpZepa: the TCP transport to ROVA.  One table holds every code the transport records
// with its text; a second maps each Windows Sockets code to its row of the first.
#include <ztk/TcpZepa.h>

#include <arpa/inet.h>

#include <ztk/ZTKConverter.h>
#include <ztk/ZTKError.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include "storage_code.h"
#include "tcpzepa_clock.h"
#include "tcpzepa_pool.h"
#include "tcpzepa_tls.h"
#include "ztk_support.h"
#include "ztksock.h"

namespace {

namespace sock = ztk::sock;

struct CodeText {
  int code;
  const char* text;
};

constexpr CodeText kTexts[] = {
    {TCP_OPEN_FAILED, "The TCP/IP network has returned an error during open."},
    {TCP_CLOSE_FAILED, "The TCP/IP network has returned an error during close."},
    {TCP_SEND_FAILED, "The TCP/IP network has returned an error during send."},
    {TCP_RECEIVE_FAILED, "The TCP/IP network has returned an error during receive."},
    {9701, "TCPIP has not been initialized."},
    {9703, "Unsupported protocol."},
    {9704, "Wrong type of protocol."},
    {9705, "Connect already in progress."},
    {9706, "An invalid socket is used."},
    {9707, "The socket is already connected."},
    {9708, "An invalid socket descriptor is used."},
    {9710, "Access denied."},
    {9711, "The network subsystem has failed."},
    {9712, "Host not found."},
    {9713, "Host not found or server failed."},
    {9714, "Non recoverable error occured."},
    {9715, "The request is blocked by a blocking request."},
    {9716, "Request has invalid name or namelen argument."},
    {9717, "Request was canceled."},
    {9718, "Specified address family is not supported."},
    {9720, "No buffer space available to create a socket."},
    {9721, "Unsupported socket type."},
    {9722, "The address is already in use."},
    {9723, "The address is not available from local machine."},
    {9724, "The connect request was rejected."},
    {9725, "The network is not reachable at this time."},
    {9726, "The request timed out."},
    {9727, "The request can not be completed immediately."},
    {9728, "Destination address required."},
    {9729, "Protocol not available."},
    {9730, "The socket is not connected."},
    {9731, "MSG_OOB was specified, but the socket is not stream style."},
    {9732, "The message is larger than the maximum supported."},
    {9735, "The connection has been broken due to the remote host resetting."},
    {9736, "The socket has been shutdown."},
    {9737,
     "Virtual circuit aborted due to timeout/other failure. Application close socket - not "
     "useable."},
    {9738, "The virtual circuit was reset by the remote side executing a hard or abortive close."},
    {9742, "Protocol family is not supported."},
    {9743, "Directory not empty."},
    {9744, "Item is not local to host."},
    {9745, "Too many references : can't splice."},
    {9746, "Too many levels of symbolic links."},
    {9747, "Filename too long."},
    {9748, "Too many users."},
    {9749, "Disk quota exceeded."},
    {9750, "Too many processes."},
    {9751, "Too many open files."},
    {9752, "Bad file descriptor."},
    {9753, "No file system."},
    {9754, "Disconnected."},
    {9755, "Valid name, no data record of requested type."},
    {9756, "System not ready."},
    {9757, "Version not supported."},
    {TCP_ZERO_SENT, "TCPIP returned zero sent length."},
    {TCP_ZERO_RECEIVED, "TCPIP returned zero received length."},
    {TCP_UNKNOWN_ERROR, "TCPIP returned an unknown error."},
    {TCP_SHORT_FRAME, "TCPIP received a reply whose length is below its 12-byte prefix."},
    {TCP_REQUEST_TOO_LONG, "The request is longer than 65535 bytes."},
    {TCP_BAD_PORT, "The port is not a number from 1 to 65535."},
    {TCP_TLS_SETUP, "TLS could not be prepared: the CA file or trust store is unusable."},
    {TCP_TLS_HANDSHAKE, "The TLS handshake with the host failed."},
    {TCP_TLS_UNTRUSTED, "The host's TLS certificate is not trusted."},
    {TCP_TLS_NAME_MISMATCH, "The host's TLS certificate does not match the host name."},
    {TCP_TLS_FAILED, "The TLS connection to the host failed."},
    {TCP_REPLY_TOO_LONG, "The reply is longer than the client option MAXREPLYSIZE allows."},
};

struct SocketRow {
  int socketCode;      // Windows Sockets code
  int code;            // recorded code, a row of kTexts
  bool operationText;  // the operation message follows
};

constexpr SocketRow kSocketRows[] = {
    {10004, 9717, true},   // WSAEINTR
    {10009, 9752, true},   // WSAEBADF
    {10013, 9710, true},   // WSAEACCES
    {10014, 9716, true},   // WSAEFAULT
    {10022, 9706, false},  // WSAEINVAL
    {10024, 9751, true},   // WSAEMFILE
    {10035, 9727, true},   // WSAEWOULDBLOCK
    {10036, 9715, true},   // WSAEINPROGRESS
    {10037, 9705, false},  // WSAEALREADY
    {10038, 9708, false},  // WSAENOTSOCK
    {10039, 9728, false},  // WSAEDESTADDRREQ
    {10040, 9732, false},  // WSAEMSGSIZE
    {10041, 9704, false},  // WSAEPROTOTYPE
    {10042, 9729, false},  // WSAENOPROTOOPT
    {10043, 9703, true},   // WSAEPROTONOSUPPORT
    {10044, 9721, true},   // WSAESOCKTNOSUPPORT
    {10045, 9731, false},  // WSAEOPNOTSUPP
    {10046, 9742, true},   // WSAEPFNOSUPPORT
    {10047, 9718, true},   // WSAEAFNOSUPPORT
    {10048, 9722, true},   // WSAEADDRINUSE
    {10049, 9723, true},   // WSAEADDRNOTAVAIL
    {10050, 9711, true},   // WSAENETDOWN
    {10051, 9725, true},   // WSAENETUNREACH
    {10052, 9735, true},   // WSAENETRESET
    {10053, 9737, true},   // WSAECONNABORTED
    {10054, 9738, true},   // WSAECONNRESET
    {10055, 9720, true},   // WSAENOBUFS
    {10056, 9707, false},  // WSAEISCONN
    {10057, 9730, false},  // WSAENOTCONN
    {10058, 9736, true},   // WSAESHUTDOWN
    {10059, 9745, true},   // WSAETOOMANYREFS
    {10060, 9726, true},   // WSAETIMEDOUT
    {10061, 9724, true},   // WSAECONNREFUSED
    {10062, 9746, true},   // WSAELOOP
    {10063, 9747, true},   // WSAENAMETOOLONG
    {10064, 9713, true},   // WSAEHOSTDOWN
    {10065, 9725, true},   // WSAEHOSTUNREACH
    {10066, 9743, true},   // WSAENOTEMPTY
    {10067, 9750, true},   // WSAEPROCLIM
    {10068, 9748, true},   // WSAEUSERS
    {10069, 9749, true},   // WSAEDQUOT
    {10070, 9753, true},   // WSAESTALE
    {10071, 9744, true},   // WSAEREMOTE
    {10091, 9756, true},   // WSASYSNOTREADY
    {10092, 9757, true},   // WSAVERNOTSUPPORTED
    {10093, 9701, false},  // WSANOTINITIALISED
    {10101, 9754, true},   // WSAEDISCON
    {11001, 9712, true},   // WSAHOST_NOT_FOUND
    {11002, 9713, true},   // WSATRY_AGAIN
    {11003, 9714, true},   // WSANO_RECOVERY
    {11004, 9755, true},   // WSANO_DATA
};

constexpr bool oneRowPerCode() {
  for (std::size_t i = 0; i < std::size(kTexts); ++i)
    for (std::size_t j = i + 1; j < std::size(kTexts); ++j)
      if (kTexts[i].code == kTexts[j].code) return false;
  return true;
}
static_assert(oneRowPerCode());

constexpr bool everyRowHasText() {
  for (const auto& s : kSocketRows) {
    bool found = false;
    for (const auto& t : kTexts) found = found || t.code == s.code;
    if (!found) return false;
  }
  return true;
}
static_assert(everyRowHasText());

// The TLS side reports its failures under the transport's numbers.
static_assert(ztk::tls::kSetupFailed == TCP_TLS_SETUP &&
              ztk::tls::kHandshakeFailed == TCP_TLS_HANDSHAKE &&
              ztk::tls::kUntrusted == TCP_TLS_UNTRUSTED &&
              ztk::tls::kNameMismatch == TCP_TLS_NAME_MISMATCH &&
              ztk::tls::kFailed == TCP_TLS_FAILED);

const char* textOf(int code) {
  for (const auto& t : kTexts)
    if (t.code == code) return t.text;
  return nullptr;
}

constexpr uint16_t kVersion11 = 0x0101;
constexpr std::size_t kReplyPrefix = 12;
constexpr std::size_t kMaxRequest = std::numeric_limits<uint16_t>::max();
constexpr int kOpOpen = 0;
constexpr int kOpSend = 2;
constexpr int kOpReceive = 3;

// A decimal port from 1 to 65535, digits only.
bool parsePort(const char* text, uint16_t* port) {
  if (text == nullptr || *text == '\0') return false;
  unsigned long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value > kMaxRequest) return false;
  }
  if (value == 0) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

using ztk::tcpclock::deadlineAfter;
using ztk::tcpclock::kNoDeadline;
using ztk::tcpclock::msLeft;

using Buffer = ztk::MallocPtr<char>;

// tlsRequired after setTls could not store its settings: openCon refuses to connect.
constexpr int32_t kTlsSettingsLost = 2;

// What a reply buffer starts with before it grows with the bytes that arrive.
constexpr std::size_t kFirstReplyChunk = std::size_t{64} * 1024;

// A request frame handed to sendIn: it carries the pass ticket, so its bytes are
// overwritten before the storage goes back to the heap.
class Request {
 public:
  Request(char* data, std::size_t length) : data_(data), length_(length) {}
  ~Request() {
    if (data_ == nullptr) return;
    explicit_bzero(data_, length_);  // kept by the compiler, unlike a plain memset
    std::free(data_);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  char* get() const { return data_; }

 private:
  char* data_;
  std::size_t length_;
};

}  // namespace

TcpZepa::TcpZepa(ZTKConverter* conv)
    : converter(conv),
      started(0),
      connected(0),
      requestedVersion(kVersion11),
      startupData{},
      serverAddress{},
      socketHandle(sock::kInvalidHandle),
      serverAddress6{},
      connectTimeLimit(kTcpNoTimeLimit),
      ioTimeLimit(kTcpNoTimeLimit),
      tlsRequired(0),
      maxReplySize(kTcpDefaultMaxReply) {
  sock::StartupInfo info{};
  if (sock::startup(requestedVersion, &info) != 0) return;
  startupData = {info.version, info.highVersion};
  if (info.version == kVersion11)
    started = 1;
  else
    sock::cleanup();
}

TcpZepa::~TcpZepa() {
  if (started == 1) sock::cleanup();
}

void TcpZepa::setTimeLimits(int connectMs, int ioMs) {
  connectTimeLimit = connectMs < 0 ? kTcpNoTimeLimit : connectMs;
  ioTimeLimit = ioMs < 0 ? kTcpNoTimeLimit : ioMs;
}

void TcpZepa::setTls(int required, const char* caFile, const char* serverName) try {
  tlsRequired = required == 1 ? 1 : 0;
  // Unset, as a rule: an empty text needs no copy.
  if (caFile != nullptr) {
    tlsCaFile_ = caFile;
  } else {
    tlsCaFile_.clear();
  }
  if (serverName != nullptr) {
    tlsServerName_ = serverName;
  } else {
    tlsServerName_.clear();
  }
} catch (const std::bad_alloc&) {
  // Settings that could not be stored must not let a connection go out without them.
  tlsRequired = kTlsSettingsLost;
}

void TcpZepa::setPool(TcpZepaPool* pool) {
  pool_ = pool;
}

void TcpZepa::setMaxReplySize(uint32_t bytes) {
  maxReplySize = bytes == 0 ? kTcpDefaultMaxReply : bytes;
}

int TcpZepa::openCon(ZTKError* err, const char* hostName, const char* portText) try {
  if (connected == 1) return 0;
  if (tlsRequired == kTlsSettingsLost) return ztk::com::storageFailure(err);
  reused_ = false;
  reusable_ = false;
  if (pool_ != nullptr) {
    poolHost_ = hostName != nullptr ? hostName : "";
    poolPort_ = portText != nullptr ? portText : "";
    poolKey_.clear();
    for (const std::string* part : {&poolHost_, &poolPort_, &tlsCaFile_, &tlsServerName_}) {
      poolKey_ += *part;
      poolKey_ += '\0';
    }
    poolKey_ += tlsRequired == 1 ? "TLS" : "TCP";
    ztk::pool::Kept k;
    if (pool_->impl_->take(poolKey_, &k)) {
      socketHandle = k.fd;
      if (k.tls) tls_ = std::move(k.tls);
      connected = 1;
      reused_ = true;
      reusable_ = true;
      return 0;
    }
  }
  const int code = openFresh(err, hostName, portText);
  if (code == 0) {
    reusable_ = true;
    if (pool_ != nullptr) {
      ++pool_->impl_->stats.opened;
      if (tls_ && tls_->resumed()) ++pool_->impl_->stats.resumed;
    }
  }
  return code;
} catch (const std::bad_alloc&) {
  return ztk::com::storageFailure(err);
}

int TcpZepa::openFresh(ZTKError* err, const char* hostName, const char* portText) try {
  uint16_t port = 0;
  if (!parsePort(portText, &port)) {
    reportCode(err, TCP_BAD_PORT, kOpOpen);
    return TCP_BAD_PORT;
  }
  std::vector<sock::Address> addresses;
  if (int code = sock::resolveAll(hostName, port, &addresses); code != 0) {
    reportSocketError(code, err, kOpOpen);
    return code;
  }
  connected = 1;
  serverAddress = {};
  serverAddress6 = {};
  // Each address in turn; a failed attempt's socket is closed unless it was the last, which
  // stays for closeCon like the single attempt of a one-address host.
  int code = 0;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const sock::Address& a = addresses[i];
    if (a.family() == AF_INET6)
      std::memcpy(&serverAddress6, &a.storage, sizeof serverAddress6);
    else
      std::memcpy(&serverAddress, &a.storage, sizeof serverAddress);
    if (socketHandle != sock::kInvalidHandle) sock::closeSocket(socketHandle);
    socketHandle = sock::openStream(a.family());
    if (socketHandle == sock::kInvalidHandle) {
      code = sock::lastError();
      continue;
    }
    if (sock::connectTo(socketHandle, a, connectTimeLimit) != 0) {
      code = sock::lastError();
      continue;
    }
    if (tlsRequired != 1) return 0;
    // The host answered: whatever its TLS says is final, no other address is tried.
    if (!tls_) tls_ = std::make_unique<ztk::tls::Session>();
    const ztk::tls::Settings settings{
        tlsCaFile_, !tlsServerName_.empty() ? tlsServerName_ : std::string(hostName)};
    ztk::tls::Cache* cache = pool_ != nullptr ? &pool_->impl_->tlsCache(poolKey_) : nullptr;
    code = tls_->start(socketHandle, settings, deadlineAfter(connectTimeLimit), cache);
    if (code == 0) return 0;
    // Nothing may ever travel in the clear over a connection meant for TLS: it is closed
    // now, and the transport is closed with it.
    sock::closeSocket(socketHandle);
    socketHandle = sock::kInvalidHandle;
    connected = 0;
    break;
  }
  reportFailure(code, err, kOpOpen);
  return code;
} catch (const std::bad_alloc&) {
  if (socketHandle != sock::kInvalidHandle) sock::closeSocket(socketHandle);
  socketHandle = sock::kInvalidHandle;
  connected = 0;
  return ztk::com::storageFailure(err);
}

void TcpZepa::closeCon() {
  reused_ = false;
  reusable_ = false;
  if (connected != 1) return;
  if (tls_) tls_->close();
  if (socketHandle != sock::kInvalidHandle) sock::closeSocket(socketHandle);
  socketHandle = sock::kInvalidHandle;
  connected = 0;
}

void TcpZepa::keepCon() {
  if (connected != 1) return;
  const bool tlsOk = tlsRequired != 1 || (tls_ && tls_->active());
  if (pool_ == nullptr || !reusable_ || socketHandle == sock::kInvalidHandle || !tlsOk) {
    closeCon();
    return;
  }
  ztk::pool::Kept k;
  k.key = poolKey_;
  k.fd = socketHandle;
  if (tlsRequired == 1) k.tls = std::move(tls_);
  socketHandle = sock::kInvalidHandle;
  connected = 0;
  reused_ = false;
  reusable_ = false;
  pool_->impl_->give(std::move(k));
}

void TcpZepa::markReusable() {
  if (connected == 1) reusable_ = true;
}

int TcpZepa::sendIn(ZTKError* err, char* buffer, std::size_t length) {
  Request owned(buffer, length);
  if (connected != 1) return 0;
  reusable_ = false;  // a request is on its way: its reply is due
  if (length > kMaxRequest) {
    reportCode(err, TCP_REQUEST_TOO_LONG, kOpSend);
    return -1;
  }
  if (length == 0) return 0;
  const int64_t deadline = deadlineAfter(ioTimeLimit);
  std::size_t sent = 0;
  int code = 0;
  long last = sendAll(owned.get(), length, deadline, &sent, &code);
  if (sent == 0 && last == sock::kSocketError && reused_ && pool_ != nullptr) {
    // The kept connection failed before any byte of the request went out, so the host has
    // none of it: the request goes out once more, on a new connection.
    closeCon();
    ++pool_->impl_->stats.retried;
    if (openFresh(err, poolHost_.c_str(), poolPort_.c_str()) != 0) return -1;
    ++pool_->impl_->stats.opened;
    last = sendAll(owned.get(), length, deadline, &sent, &code);
  }
  if (last == sock::kSocketError)
    reportFailure(code, err, kOpSend);
  else if (last == 0)
    reportCode(err, TCP_ZERO_SENT, kOpSend);
  if (sent == 0 && last == sock::kSocketError) return -1;
  return static_cast<int>(sent);
}

long TcpZepa::sendAll(const char* data, std::size_t length, int64_t deadline, std::size_t* sent,
                      int* code) {
  long last = 0;
  do {
    last = sendChunk(data + *sent, length - *sent, deadline, code);
    if (last > 0) *sent += static_cast<std::size_t>(last);
  } while (*sent < length && last > 0);
  return last;
}

char* TcpZepa::recvOut(ZTKError* err) {
  if (connected != 1) return nullptr;
  reusable_ = false;
  const int64_t deadline = deadlineAfter(ioTimeLimit);
  char prefix[kReplyPrefix];
  std::size_t held = 0;
  long last = 0;
  int code = 0;
  // A reply that ends early: the failure of the last receive, or the host's close.
  auto reportCut = [&] {
    if (last == sock::kSocketError)
      reportFailure(code, err, kOpReceive);
    else
      reportCode(err, TCP_ZERO_RECEIVED, kOpReceive);
  };
  // The length is only taken once the whole prefix is here, however the bytes arrive.
  while (held < kReplyPrefix) {
    last = recvChunk(prefix + held, kReplyPrefix - held, deadline, &code);
    if (last <= 0) break;
    held += static_cast<std::size_t>(last);
  }
  if (held < kReplyPrefix) {
    reportCut();
    return nullptr;
  }
  uint32_t frameLength = 0;
  if (converter != nullptr) {
    uint32_t raw = 0;
    std::memcpy(&raw, prefix, sizeof raw);
    if (converter->convertEL(raw, &frameLength, err) != 0) {
      reportOperationFailure(err, kOpReceive);
      return nullptr;
    }
  } else {
    const auto* b = reinterpret_cast<const unsigned char*>(prefix);
    frameLength = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  }
  if (frameLength < kReplyPrefix) {
    reportCode(err, TCP_SHORT_FRAME, kOpReceive);
    return nullptr;
  }
  // Refused before anything is taken for it: a hostile host streaming a long frame within
  // the time limit would otherwise make the request hold all of it.
  if (frameLength > maxReplySize) {
    reportCode(err, TCP_REPLY_TOO_LONG, kOpReceive);
    return nullptr;
  }
  // The buffer grows with the bytes that arrive, up to exactly the frame length, so a
  // length field that promises more than the host sends costs no more storage than what
  // came.
  std::size_t capacity = std::min<std::size_t>(frameLength, kFirstReplyChunk);
  Buffer frame(static_cast<char*>(std::malloc(capacity)));
  if (!frame) return nullptr;
  std::memcpy(frame.get(), prefix, kReplyPrefix);
  while (held < frameLength) {
    if (held == capacity) {
      const std::size_t grown = std::min<std::size_t>(frameLength, capacity * 2);
      auto* bigger = static_cast<char*>(std::realloc(frame.get(), grown));
      if (bigger == nullptr) return nullptr;
      static_cast<void>(frame.release());
      frame.reset(bigger);
      capacity = grown;
    }
    last = recvChunk(frame.get() + held, capacity - held, deadline, &code);
    if (last <= 0) break;
    held += static_cast<std::size_t>(last);
  }
  if (held < frameLength) {
    reportCut();
    return nullptr;
  }
  return frame.release();
}

// One send: blocking without a deadline, else waiting for room until the deadline.  The
// count sent, 0, or kSocketError with the Windows Sockets code in `*code`.
long TcpZepa::sendChunk(const char* data, std::size_t length, int64_t deadline, int* code) {
  if (tls_ && tls_->active()) return tls_->write(data, length, deadline, code);
  for (;;) {
    if (deadline != kNoDeadline && sock::waitReady(socketHandle, true, msLeft(deadline)) != 0) {
      *code = sock::lastError();
      return sock::kSocketError;
    }
    const long n = sock::sendSome(socketHandle, data, length, deadline != kNoDeadline);
    if (n == sock::kSocketError) {
      *code = sock::lastError();
      if (deadline != kNoDeadline && *code == sock::kWouldBlock) continue;
    }
    return n;
  }
}

// One receive, like sendChunk: the count, 0 when the peer closed, or kSocketError.
long TcpZepa::recvChunk(char* data, std::size_t length, int64_t deadline, int* code) {
  if (tls_ && tls_->active()) return tls_->read(data, length, deadline, code);
  if (deadline != kNoDeadline && sock::waitReady(socketHandle, false, msLeft(deadline)) != 0) {
    *code = sock::lastError();
    return sock::kSocketError;
  }
  const long n = sock::recvSome(socketHandle, data, length);
  if (n == sock::kSocketError) *code = sock::lastError();
  return n;
}

void TcpZepa::reportSocketError(int socketCode, ZTKError* err, int operation) {
  for (const auto& row : kSocketRows) {
    if (row.socketCode != socketCode) continue;
    err->addErr(row.code, textOf(row.code));
    if (row.operationText) reportOperationFailure(err, operation);
    return;
  }
  err->addErr(socketCode, textOf(TCP_UNKNOWN_ERROR));
  reportCode(err, TCP_UNKNOWN_ERROR, operation);
}

// A failure code of the transport itself (TLS) or of the network underneath.
void TcpZepa::reportFailure(int code, ZTKError* err, int operation) {
  if (code >= TCP_BAD_PORT && code <= TCP_TLS_FAILED)
    reportCode(err, code, operation);
  else
    reportSocketError(code, err, operation);
}

void TcpZepa::reportOperationFailure(ZTKError* err, int operation) {
  if (operation < kOpOpen || operation > kOpReceive) return;
  const int code = TCP_OPEN_FAILED + operation;
  err->addErr(code, textOf(code));
}

// Records one of the transport's own codes, then the operation message.
void TcpZepa::reportCode(ZTKError* err, int code, int operation) {
  err->addErr(code, textOf(code));
  reportOperationFailure(err, operation);
}
