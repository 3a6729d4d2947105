// TcpZepa: the TCP transport to ROVA.  Its codes are rows of ComCode (ztkcom_codes.h); one
// table maps each Windows Sockets code to the code it is recorded as.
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
#include "ztkcom_codes.h"
#include "ztksock.h"

namespace {

namespace sock = ztk::sock;

using Code = ztk::ComCode;
using Wsa = sock::WsaCode;
using ztk::codeText;
using ztk::record;

struct SocketRow {
  Wsa socketCode;
  Code code;           // recorded code
  bool operationText;  // the operation message follows
};

constexpr SocketRow kSocketRows[] = {
    {Wsa::Interrupted, Code::Canceled, true},
    {Wsa::BadFile, Code::BadFileDescriptor, true},
    {Wsa::AccessDenied, Code::AccessDenied, true},
    {Wsa::Fault, Code::NameArgumentNotValid, true},
    {Wsa::Invalid, Code::SocketNotValid, false},
    {Wsa::TooManyOpenFiles, Code::TooManyOpenFiles, true},
    {Wsa::WouldBlock, Code::WouldBlock, true},
    {Wsa::InProgress, Code::BlockedByRequest, true},
    {Wsa::Already, Code::ConnectInProgress, false},
    {Wsa::NotASocket, Code::NotASocket, false},
    {Wsa::DestinationAddressRequired, Code::DestinationAddressRequired, false},
    {Wsa::MessageSize, Code::MessageSizeTooLarge, false},
    {Wsa::ProtocolType, Code::ProtocolWrongType, false},
    {Wsa::NoProtocolOption, Code::ProtocolOptionNotAvailable, false},
    {Wsa::ProtocolNotSupported, Code::ProtocolNotSupported, true},
    {Wsa::SocketTypeNotSupported, Code::SocketTypeNotSupported, true},
    {Wsa::OperationNotSupported, Code::OutOfBandNotStream, false},
    {Wsa::ProtocolFamilyNotSupported, Code::ProtocolFamilyNotSupported, true},
    {Wsa::AddressFamilyNotSupported, Code::AddressFamilyNotSupported, true},
    {Wsa::AddressInUse, Code::AddressInUse, true},
    {Wsa::AddressNotAvailable, Code::AddressNotAvailable, true},
    {Wsa::NetworkDown, Code::NetworkDown, true},
    {Wsa::NetworkUnreachable, Code::NetworkUnreachable, true},
    {Wsa::NetworkReset, Code::NetworkReset, true},
    {Wsa::ConnectionAborted, Code::ConnectionAborted, true},
    {Wsa::ConnectionReset, Code::ConnectionReset, true},
    {Wsa::NoBuffers, Code::NoBufferSpace, true},
    {Wsa::IsConnected, Code::SocketConnected, false},
    {Wsa::NotConnected, Code::SocketNotConnected, false},
    {Wsa::Shutdown, Code::SocketShutDown, true},
    {Wsa::TooManyReferences, Code::TooManyReferences, true},
    {Wsa::TimedOut, Code::TimedOut, true},
    {Wsa::ConnectionRefused, Code::ConnectionRefused, true},
    {Wsa::Loop, Code::TooManySymbolicLinks, true},
    {Wsa::NameTooLong, Code::FileNameTooLong, true},
    {Wsa::HostDown, Code::HostNotFoundOrServerFailed, true},
    {Wsa::HostUnreachable, Code::NetworkUnreachable, true},
    {Wsa::NotEmpty, Code::DirectoryNotEmpty, true},
    {Wsa::ProcessLimit, Code::TooManyProcesses, true},
    {Wsa::Users, Code::TooManyUsers, true},
    {Wsa::DiskQuota, Code::DiskQuotaExceeded, true},
    {Wsa::Stale, Code::NoFileSystem, true},
    {Wsa::Remote, Code::ItemNotLocal, true},
    {Wsa::SystemNotReady, Code::SystemNotReady, true},
    {Wsa::VersionNotSupported, Code::VersionNotSupported, true},
    {Wsa::NotInitialised, Code::NetworkNotInitialised, false},
    {Wsa::Disconnected, Code::Disconnected, true},
    {Wsa::HostNotFound, Code::HostNotFound, true},
    {Wsa::TryAgain, Code::HostNotFoundOrServerFailed, true},
    {Wsa::NoRecovery, Code::NonRecoverable, true},
    {Wsa::NoData, Code::NoDataOfType, true},
};

// The TLS side reports its failures under the transport's numbers.
static_assert(ztk::tls::kSetupFailed == TCP_TLS_SETUP &&
              ztk::tls::kHandshakeFailed == TCP_TLS_HANDSHAKE &&
              ztk::tls::kUntrusted == TCP_TLS_UNTRUSTED &&
              ztk::tls::kNameMismatch == TCP_TLS_NAME_MISMATCH &&
              ztk::tls::kFailed == TCP_TLS_FAILED);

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
    if (sock::codeNumber(row.socketCode) != socketCode) continue;
    record(err, row.code);
    if (row.operationText) reportOperationFailure(err, operation);
    return;
  }
  err->addErr(socketCode, codeText(Code::UnknownNetworkError));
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
  record(err, static_cast<Code>(TCP_OPEN_FAILED + operation));
}

// Records one of the transport's own codes (a TcpZepaCode, so a row of ComCode), then the
// operation message.
void TcpZepa::reportCode(ZTKError* err, int code, int operation) {
  record(err, static_cast<Code>(code));
  reportOperationFailure(err, operation);
}
