// TXRClient: the host client.  Configured by named options, it opens one TCP connection
// to the host-side connection server ROVA, sends a transaction's input segments as ZEPA
// messages, reads the reply into output segments, acknowledges it, ends conversations.
//
// Every fallible operation resets the given error holder, records its failures there,
// stores the options REASONMSG (the last error text) and REASONDIAG (the holder's export
// text) and returns the holder's code, 0 for success.  A null holder is replaced by a
// private one for the call.  Every operation obeys the client's state machine.
#ifndef ZTK_TXRCLIENT_H
#define ZTK_TXRCLIENT_H

#include <ztk/export.h>
#include <cstdint>

class ZTKConverter;
class ZTKDList;
class ZTKError;
class ZTKSegments;
class ZTKByteValue;
class TcpZepa;

// Kind of client; ZTK_ROVA (TCP/IP to ROVA) is the only one supported.
enum ZTKClientType : unsigned char { ZTK_ROVA = 1 };

// Argument of sendResponse.
enum ZTKResponseType : unsigned char { ZTK_ACK = 0, ZTK_NACK = 1 };

// Argument of exitConversation.
enum ZTKexitConvType : unsigned char { ZTK_COMMIT = 0, ZTK_ABORT = 1 };

// States of the client, kept in TXRClient::state.
enum TXRClientState : unsigned char {
  NEW = 0,           // constructed, never connected
  BUSY = 1,          // an exchange operation passed its state check (and failed after it)
  CONNECTED = 2,     // connect succeeded
  SENT = 3,          // send succeeded; the reply is due
  RECEIVED = 4,      // reply received under SYNCLEVEL "NONE"
  RESPONSE_DUE = 5,  // reply received under SYNCLEVEL "CONFIRM"; ACK or NACK due
  RESPONDED = 6,     // an ACK or NACK was sent
  DISCONNECTED = 7,  // disconnect succeeded
  CONV_EXITED = 8    // a conversation exit message was sent
};

// Codes this client records beyond those of the transport, codec and converter.
enum TXRClientCode : int {
  TXR_NO_REPLY = 2002,          // the transport handed back no reply and recorded nothing
  TXR_REPLY_INCOMPLETE = 2026,  // the reply frame ends inside a message or before the last
  TXR_REQUEST_TOO_LONG = 9912   // a request would not fit the 16-bit wire lengths
};

class ZTK_EXPORT TXRClient {
 public:
  // Settable options, in the order of setCount.
  static constexpr int kCounters = 14;

  // A client of `kind` (only ZTK_ROVA is accepted; otherwise every operation reports
  // 2003) using `converter` (borrowed).  Without a converter there is no transport and
  // connect/disconnect report 2022.  Stores the option defaults.
  TXRClient(ZTKClientType kind, ZTKConverter* converter);
  // Closes an open connection, destroys the transport and the options (secrets wiped).
  ~TXRClient();
  TXRClient(const TXRClient&) = delete;
  TXRClient& operator=(const TXRClient&) = delete;

  // Stores a string option after checking its name (2004), value (2005, after a 9907
  // detail) and the state (the option's refusal code).  Option names ignore case.
  //
  // Connection options, unset by default (a client that sets none of them connects with
  // plain TCP and no time limits), not counted in setCount, settable in every state:
  //   "CONNECTTIMEOUT"  seconds, 1-4 digits ("0": none): each connection attempt and the
  //                     TLS handshake
  //   "IOTIMEOUT"       seconds, 1-4 digits ("0": none): one whole send, one whole receive
  //   "TLS"             "NONE" or "REQUIRED" (chain and name always verified)
  //   "TLSCAFILE"       PEM bundle of trusted authorities (unset: the system's store)
  //   "TLSSERVERNAME"   name to verify and send as SNI (unset: HOSTNAME)
  // A time-out is 9726 (sockets code 10060) then 2700/2702/2703; TLS failures 9761-9765
  // then 2700 (see ztk/TcpZepa.h).
  int setStringOption(const char* name, const char* value, ZTKError* err);
  // Stores the byte option CONVID (1 to 16 bytes).  Codes as setStringOption.
  int setByteOption(const char* name, ZTKByteValue* value, ZTKError* err);
  // A new malloc'd copy of the option `name` (exact upper-case name), null when absent
  // or empty.  The caller frees it.
  char* getStringOption(const char* name);
  // A new ZTKByteValue with a copy of the option's bytes, null when absent or empty.
  // The caller deletes it.
  ZTKByteValue* getByteOption(const char* name);
  // Stores REASONMSG or REASONDIAG (any other name is ignored).
  void setIOption(const char* name, const char* value);
  // Replaces the option node `name` with one holding `length` bytes of `data`.
  void addOption2List(const char* name, const void* data, int length);
  // 1 when HOSTNAME, PORT, TXRNAME and RUNAME were set; else 0 after one 9908 record
  // per missing option.
  int allConnectOptionsSet(ZTKError* err);
  // 1 when every option that send and sendResponse need was set; 0 otherwise (with one
  // 9908 record per missing option once TRANTYPE is known).
  int allROVAOptionsSet(ZTKError* err);

  // Opens the connection to HOSTNAME:PORT (each IPv4 or IPv6 address of HOSTNAME in turn),
  // with TLS when "TLS" is "REQUIRED".  NEW or DISCONNECTED -> CONNECTED.
  int connect(ZTKError* err);
  // Closes the connection -> DISCONNECTED.  Refused (2024) while a persistent
  // conversation is in progress.
  int disconnect(ZTKError* err);
  // Sends one ZEPA message per input segment in one request -> SENT.  `segments` stays
  // the caller's.
  int send(ZTKSegments* segments, ZTKError* err);
  // Reads and parses one reply into a new output list stored in `*out` (the caller
  // empties and deletes it) -> RECEIVED or RESPONSE_DUE.  Under SYNCLEVEL "CONFIRM" a
  // reply whose content fails is answered with a NACK.  A reply that holds no message at
  // all (a bare 12-byte prefix) fails with 2009 and leaves `*out` null; the other outcomes
  // are listed in docs/host-client.md.
  int receive(ZTKSegments** out, ZTKError* err);
  // Sends an ACK or NACK.  RESPONSE_DUE -> RESPONDED.
  int sendResponse(ZTKResponseType type, ZTKError* err);
  // Sends a conversation exit with commit or abort -> CONV_EXITED; CONVSTATE becomes
  // "NOTINCONVERSATION".
  int exitConversation(ZTKexitConvType type, ZTKError* err);
  // Frames the messages of `messages` (node data a ZepaMsg*, node length its sequence
  // number; `size` the sum of their export sizes) behind the request prefix and writes
  // the request.  Always consumes the list and its messages; failures go to `err`.
  void sendZEPAMsg(ZTKDList* messages, int size, const char* ruName, ZTKConverter* conv,
                   ZTKError* err);

  uint8_t clientType;            // ZTK_ROVA when the kind was accepted, else 0
  ZTKDList* optionList;          // the options, one node each (owned)
  ZTKConverter* converter;       // borrowed
  TcpZepa* transport;            // owned; null without a converter
  uint8_t state;                 // a TXRClientState
  uint32_t setCount[kCounters];  // times each option was set through the public setters
};

#endif
