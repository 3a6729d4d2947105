// TcpZepa: the TCP transport that carries request frames to ROVA and reply frames back
// over one blocking IPv4 or IPv6 connection, plain or (setTls) inside verified TLS.
//
// Every sockets failure is recorded with the Windows Sockets code's row of the transport's
// table (its code and text), mostly followed by the operation message: 2700 open, 2701
// close, 2702 send, 2703 receive.
//
// Unless setTimeLimits says otherwise there are no time limits: connect, send and receive
// block until the peer acts or the connection fails.  A time limit that runs out is
// reported as Windows Sockets code 10060 (9726 "The request timed out.", then the
// operation message).
#ifndef ZTK_TCPZEPA_H
#define ZTK_TCPZEPA_H

#include <netinet/in.h>

#include <ztk/export.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ztk::tls {
class Session;
}

class ZTKConverter;
class ZTKError;
class TcpZepaPool;

// What the sockets library reported when it was started.
struct TcpZepaStartup {
  uint16_t version;      // the version granted
  uint16_t highVersion;  // the highest version the library offers
};

// Codes the transport records besides the sockets table's rows.
enum TcpZepaCode : int {
  TCP_OPEN_FAILED = 2700,
  TCP_CLOSE_FAILED = 2701,
  TCP_SEND_FAILED = 2702,
  TCP_RECEIVE_FAILED = 2703,
  TCP_ZERO_SENT = 9739,          // "TCPIP returned zero sent length."
  TCP_ZERO_RECEIVED = 9740,      // "TCPIP returned zero received length."
  TCP_UNKNOWN_ERROR = 9741,      // "TCPIP returned an unknown error."
  TCP_SHORT_FRAME = 9758,        // a reply frame whose length is below its 12-byte prefix
  TCP_REQUEST_TOO_LONG = 9759,   // a request longer than 65535 bytes
  TCP_BAD_PORT = 9760,           // a port text that is not a number from 1 to 65535
  TCP_TLS_SETUP = 9761,          // TLS could not be prepared (CA file, trust store)
  TCP_TLS_HANDSHAKE = 9762,      // the TLS handshake failed (e.g. a host without TLS)
  TCP_TLS_UNTRUSTED = 9763,      // the host's certificate chain is not trusted
  TCP_TLS_NAME_MISMATCH = 9764,  // the host's certificate is not for the host's name
  TCP_TLS_FAILED = 9765,         // the TLS connection failed after the handshake
  TCP_REPLY_TOO_LONG = 9766      // a reply frame longer than the reply size limit
};

// A time limit that is not set: the call blocks.
constexpr int kTcpNoTimeLimit = -1;

// The longest reply frame recvOut takes unless setMaxReplySize says otherwise: 1 MiB.
constexpr uint32_t kTcpDefaultMaxReply = 1024 * 1024;

class ZTK_EXPORT TcpZepa {
 public:
  // Starts the sockets library asking for version 1.1; `started` is 1 when exactly 1.1
  // was granted.  Nothing is reported here: a transport that did not start records 10093
  // as 9701 on its first use of the network.  The converter is borrowed.
  explicit TcpZepa(ZTKConverter* converter);
  // Cleans the sockets library up when `started` is 1.  Does not close the socket.
  ~TcpZepa();
  TcpZepa(const TcpZepa&) = delete;
  TcpZepa& operator=(const TcpZepa&) = delete;

  // Time limits in milliseconds for the next operations, kTcpNoTimeLimit (the default)
  // for none: `connectMs` bounds each connection attempt of openCon, `ioMs` one whole
  // sendIn or one whole recvOut.
  void setTimeLimits(int connectMs, int ioMs);
  // TLS for the next openCon: with `required` 1 the connection is TLS (1.2 or later), the
  // host's certificate chain is verified against `caFile` (a PEM bundle; null or empty:
  // the system's trust store) and its name against `serverName` (null or empty: the host
  // name given to openCon), which also goes out as SNI.  There is no way to skip either
  // check.  A failure records 9761..9765 (or the sockets code underneath) and then the
  // operation message, and leaves the transport closed (nothing goes out in the clear).
  // With `required` 0 (the default) the connection is plain TCP.
  void setTls(int required, const char* caFile, const char* serverName);
  // The longest reply frame (prefix included) the next recvOut takes; 0 restores the
  // default, kTcpDefaultMaxReply.
  void setMaxReplySize(uint32_t bytes);

  // Kept connections (ztk/TcpZepaPool.h): with a pool (borrowed; null, the default: none)
  // openCon first takes a kept connection to the same host, port and TLS settings from
  // it, and keepCon hands the connection back instead of closing it.
  void setPool(TcpZepaPool* pool);
  // Hands the open connection to the pool when there is one and the connection is between
  // exchanges (markReusable since its last sendIn, no failure since); otherwise closes it
  // as closeCon does.
  void keepCon();
  // Marks the open connection as between exchanges: every reply was read and the host is
  // owed nothing.  The next sendIn and every failure clear the mark.
  void markReusable();

  // Resolves `hostName` (IPv4 and IPv6 addresses, in the resolver's order) and connects
  // to `portText`, trying each address in turn until one connects.  Returns 0 on success
  // (or at once when already open), else the sockets code of the last failure after
  // recording it.  Once the name has resolved the transport counts as open even if every
  // connect fails, so closeCon closes it and a second openCon returns 0.  A port text that
  // is not a decimal number from 1 to 65535 records 9760 and 2700 and returns 9760, before
  // anything is opened.
  int openCon(ZTKError* err, const char* hostName, const char* portText);
  // Closes the socket when open and marks the transport closed; failures are not reported.
  void closeCon();
  // Sends `length` bytes of `buffer` (allocated with malloc) and frees it in every case.
  // Returns the bytes sent, -1 when the first send failed, 0 when not open (nothing
  // recorded).  A request above 65535 bytes, which the request prefix cannot describe to
  // the host, records 9759 and 2702, sends nothing and returns -1.
  int sendIn(ZTKError* err, char* buffer, std::size_t length);
  // Receives one reply frame: reads until the 12-byte reply prefix is held, however the
  // bytes arrive, takes the frame length L from its first four bytes and reads exactly L
  // bytes.  Returns a new malloc'd buffer of L bytes that the caller frees, or null: after
  // recording a socket failure or a peer close (9740, 2703), after recording 9758 and 2703
  // for L below 12, after recording 9766 and 2703 for L above the reply size limit (before
  // any buffer is taken or another byte read), and with nothing recorded when not open or
  // out of memory.
  char* recvOut(ZTKError* err);

  ZTKConverter* converter;      // reads the reply length; borrowed
  int32_t started;              // 1 when the sockets library was started with 1.1
  int32_t connected;            // 1 while the transport counts as open
  uint16_t requestedVersion;    // 0x0101
  TcpZepaStartup startupData;   // filled when the sockets library starts
  sockaddr_in serverAddress;    // family AF_INET, port in network order, the IPv4 address
                                // connected to (or tried last)
  int socketHandle;             // -1 when none
  sockaddr_in6 serverAddress6;  // the IPv6 address connected to (or tried last)
  int32_t connectTimeLimit;     // milliseconds per connection attempt, or kTcpNoTimeLimit
  int32_t ioTimeLimit;          // milliseconds per sendIn or recvOut, or kTcpNoTimeLimit
  int32_t tlsRequired;          // 1 when connections are made with TLS
  uint32_t maxReplySize;        // the longest reply frame taken, in bytes

 private:
  void reportSocketError(int socketCode, ZTKError* err, int operation);
  void reportOperationFailure(ZTKError* err, int operation);
  void reportCode(ZTKError* err, int code, int operation);
  void reportFailure(int code, ZTKError* err, int operation);
  long sendChunk(const char* data, std::size_t length, int64_t deadline, int* code);
  long recvChunk(char* data, std::size_t length, int64_t deadline, int* code);
  int openFresh(ZTKError* err, const char* hostName, const char* portText);
  long sendAll(const char* data, std::size_t length, int64_t deadline, std::size_t* sent,
               int* code);

  std::unique_ptr<ztk::tls::Session> tls_;
  std::string tlsCaFile_;
  std::string tlsServerName_;
  TcpZepaPool* pool_ = nullptr;
  std::string poolKey_;   // host, port and TLS settings of the open connection (with a pool)
  std::string poolHost_;  // and the host and port, for a new connection in its place
  std::string poolPort_;
  bool reusable_ = false;  // between exchanges (markReusable), nothing failed since
  bool reused_ = false;    // the open connection is a kept one
};

#endif
