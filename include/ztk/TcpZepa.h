// TcpZepa: the TCP transport that carries request frames to ROVA and reply frames back
// over one blocking IPv4 connection.
//
// Every sockets failure is recorded with the Windows Sockets code's row of the transport's
// table (its code and text), mostly followed by the operation message: 2700 open, 2701
// close, 2702 send, 2703 receive.  There are no time limits.
#ifndef ZTK_TCPZEPA_H
#define ZTK_TCPZEPA_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ztk/export.h>

class ZTKConverter;
class ZTKError;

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
  TCP_ZERO_SENT = 9739,         // "TCPIP returned zero sent length."
  TCP_ZERO_RECEIVED = 9740,     // "TCPIP returned zero received length."
  TCP_UNKNOWN_ERROR = 9741,     // "TCPIP returned an unknown error."
  TCP_SHORT_FRAME = 9758,       // a reply frame whose length is below its 12-byte prefix
  TCP_REQUEST_TOO_LONG = 9759,  // a request longer than 65535 bytes
  TCP_BAD_PORT = 9760           // a port text that is not a number from 1 to 65535
};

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

  // Resolves `hostName` (IPv4) and connects to `portText`.  Returns 0 on success (or at
  // once when already open), else the sockets code after recording it.  Once the name has
  // resolved the transport counts as open even if the connect fails, so closeCon closes
  // it and a second openCon returns 0.  A port text that is not a decimal number from 1 to
  // 65535 records 9760 and 2700 and returns 9760, before anything is opened.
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
  // for L below 12, and with nothing recorded when not open or out of memory.
  char* recvOut(ZTKError* err);

  ZTKConverter* converter;     // reads the reply length; borrowed
  int32_t started;             // 1 when the sockets library was started with 1.1
  int32_t connected;           // 1 while the transport counts as open
  uint16_t requestedVersion;   // 0x0101
  TcpZepaStartup startupData;  // filled when the sockets library starts
  sockaddr_in serverAddress;   // family AF_INET, port in network order, first address
  int socketHandle;            // -1 when none

private:
  void reportSocketError(int socketCode, ZTKError* err, int operation);
  void reportOperationFailure(ZTKError* err, int operation);
  void reportCode(ZTKError* err, int code, int operation);
};

#endif
