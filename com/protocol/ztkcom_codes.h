// The codes ztkcom records (the client's, the message codec's and the transport's), with
// their texts.  The texts are the system's own, spelling included; codes the codec's and
// the transport's public headers name (ZepaMsgCode, TcpZepaCode) take their numbers from
// there, and the client checks its TXRClientCode against its rows.
// docs/host-client.md and docs/message-protocol-errors.md list them.
#ifndef ZTK_COM_CODES_H
#define ZTK_COM_CODES_H

#include <ztk/TcpZepa.h>
#include <ztk/ZepaMsg.h>

#include "ztk_codes.h"

// clang-format off
#define ZTK_COM_CODES(X)                                                                        \
  X(NoStorage, 2001, "Insufficient storage.")                                                  \
  X(NoReply, 2002, "No reply was received from the host.")                             \
  X(ClientTypeNotValid, 2003, "The client type is invalid or not supported.")                  \
  X(OptionNameNotValid, 2004,                                                                  \
    "The option name input to setStringOption or setByteOption is not valid for "              \
    "client type ZTK_ROVA.")                                                                   \
  X(OptionValueNotValid, 2005,                                                                 \
    "The option value input to setStringOption or setByteOption is not valid for "             \
    "client type ZTK_ROVA.")                                                                   \
  X(NoTransactionData, 2006, "No transaction data to send to TXR.")                            \
  X(NoSegments, 2007, "No Segments in the input.")                                             \
  X(ConversionFailed, 2008, "Conversion failed.")                                              \
  X(NoApplicationData, 2009, "No application data.")                                           \
  X(HostNameFixed, 2010, "HOSTNAME cannot be changed after connect.")                          \
  X(PortFixed, 2011, "PORT cannot be changed after connect.")                                  \
  X(TxrNameFixed, 2012, "TXRNAME cannot be changed after connect.")                            \
  X(RuNameFixed, 2013, "RUNAME cannot be changed after connect.")                              \
  X(UserIdFixed, 2014, "USERID cannot be changed after connect.")                              \
  X(GroupFixed, 2015, "GROUP cannot be changed after connect.")                                \
  X(PasswordFixed, 2016, "PASSWORD cannot be changed after connect.")                          \
  X(OptionsMissingForConnect, 2017, "Required options not set prior to connect.")              \
  X(StateRefusesConnect, 2018,                                                                 \
    "State of TXRClient object is invalid for invocation of connect method.")                  \
  X(StateRefusesSend, 2019, "State of TXRClient object is invalid for invocation of send method.") \
  X(RovaOptionsMissing, 2020,                                                                  \
    "One or more options requried for an TXRClient of type ZTK_ROVA are missing.")             \
  X(StateRefusesReceive, 2021,                                                                 \
    "State of TXRClient object is invalid for invocation of send method.")                     \
  X(HostNotValid, 2022, "Invalid host object for connect or disconnect.")                      \
  X(StateRefusesSendResponse, 2023,                                                            \
    "State of TXRClient object is invalid for invocation of sendResponse method.")             \
  X(StateRefusesDisconnect, 2024,                                                              \
    "State of TXRClient object is invalid for invocation of disconnect method.")               \
  X(SyncLevelFixed, 2025, "The SYNCLEVEL option cannnot be changed between send and receive.") \
  X(ReplyIncomplete, 2026, "The reply from the host is incomplete.")          \
  X(ConfirmMessageNotValid, 2027, "Invalid message from host for SYNCLEVEL = CONFIRM.")       \
  X(StateRefusesExitConversation, 2028,                                                        \
    "State of TXRClient object is invalid for invocation of exitConversation method.")         \
  X(ResponseTypeNotValid, 2029, "The response type is invalid or not supported.")              \
  X(ReplyClientTypeNotValid, 2030, "The client type is invalid or not supported.")             \
  X(PassDataTypeFixed, 2031,                                                                   \
    "The PASSDATATYPE option cannnot be changed between send and receive.")                    \
  X(LtermOverrideFixed, 2032,                                                                  \
    "The LTERMOVERRIDE option cannnot be changed between send and receive.")                   \
  X(RovaError, ZEPA_ROVA_ERROR, "ROVA returned error : ")                                      \
  X(SenseCode, ZEPA_SENSE_CODE, "TXR/ZEPA returned sense code: ")                              \
  X(ReplyTruncated, ZEPA_REPLY_TRUNCATED, "The reply message is truncated or its length is invalid.") \
  X(MessageTooLong, ZEPA_MSG_TOO_LONG, "The message is too long for its 16-bit length fields.") \
  X(OpenFailed, TCP_OPEN_FAILED, "The TCP/IP network has returned an error during open.")      \
  X(CloseFailed, TCP_CLOSE_FAILED, "The TCP/IP network has returned an error during close.")   \
  X(SendFailed, TCP_SEND_FAILED, "The TCP/IP network has returned an error during send.")      \
  X(ReceiveFailed, TCP_RECEIVE_FAILED, "The TCP/IP network has returned an error during receive.") \
  X(NetworkNotInitialised, 9701, "TCPIP has not been initialized.")                            \
  X(ProtocolNotSupported, 9703, "Unsupported protocol.")                                       \
  X(ProtocolWrongType, 9704, "Wrong type of protocol.")                                        \
  X(ConnectInProgress, 9705, "Connect already in progress.")                                   \
  X(SocketNotValid, 9706, "An invalid socket is used.")                                        \
  X(SocketConnected, 9707, "The socket is already connected.")                                 \
  X(NotASocket, 9708, "An invalid socket descriptor is used.")                                 \
  X(AccessDenied, 9710, "Access denied.")                                                      \
  X(NetworkDown, 9711, "The network subsystem has failed.")                                    \
  X(HostNotFound, 9712, "Host not found.")                                                     \
  X(HostNotFoundOrServerFailed, 9713, "Host not found or server failed.")                      \
  X(NonRecoverable, 9714, "Non recoverable error occured.")                                    \
  X(BlockedByRequest, 9715, "The request is blocked by a blocking request.")                   \
  X(NameArgumentNotValid, 9716, "Request has invalid name or namelen argument.")                \
  X(Canceled, 9717, "Request was canceled.")                                                   \
  X(AddressFamilyNotSupported, 9718, "Specified address family is not supported.")             \
  X(NoBufferSpace, 9720, "No buffer space available to create a socket.")                      \
  X(SocketTypeNotSupported, 9721, "Unsupported socket type.")                                  \
  X(AddressInUse, 9722, "The address is already in use.")                                      \
  X(AddressNotAvailable, 9723, "The address is not available from local machine.")            \
  X(ConnectionRefused, 9724, "The connect request was rejected.")                              \
  X(NetworkUnreachable, 9725, "The network is not reachable at this time.")                    \
  X(TimedOut, 9726, "The request timed out.")                                                  \
  X(WouldBlock, 9727, "The request can not be completed immediately.")                         \
  X(DestinationAddressRequired, 9728, "Destination address required.")                         \
  X(ProtocolOptionNotAvailable, 9729, "Protocol not available.")                               \
  X(SocketNotConnected, 9730, "The socket is not connected.")                                  \
  X(OutOfBandNotStream, 9731, "MSG_OOB was specified, but the socket is not stream style.")    \
  X(MessageSizeTooLarge, 9732, "The message is larger than the maximum supported.")            \
  X(NetworkReset, 9735, "The connection has been broken due to the remote host resetting.")    \
  X(SocketShutDown, 9736, "The socket has been shutdown.")                                     \
  X(ConnectionAborted, 9737,                                                                   \
    "Virtual circuit aborted due to timeout/other failure. Application close socket - not "    \
    "useable.")                                                                                \
  X(ZeroSent, TCP_ZERO_SENT, "TCPIP returned zero sent length.")                               \
  X(ZeroReceived, TCP_ZERO_RECEIVED, "TCPIP returned zero received length.")                   \
  X(UnknownNetworkError, TCP_UNKNOWN_ERROR, "TCPIP returned an unknown error.")                \
  X(ConnectionReset, 9738,                                                                     \
    "The virtual circuit was reset by the remote side executing a hard or abortive close.")    \
  X(ProtocolFamilyNotSupported, 9742, "Protocol family is not supported.")                     \
  X(DirectoryNotEmpty, 9743, "Directory not empty.")                                           \
  X(ItemNotLocal, 9744, "Item is not local to host.")                                          \
  X(TooManyReferences, 9745, "Too many references : can't splice.")                            \
  X(TooManySymbolicLinks, 9746, "Too many levels of symbolic links.")                          \
  X(FileNameTooLong, 9747, "Filename too long.")                                               \
  X(TooManyUsers, 9748, "Too many users.")                                                     \
  X(DiskQuotaExceeded, 9749, "Disk quota exceeded.")                                           \
  X(TooManyProcesses, 9750, "Too many processes.")                                             \
  X(TooManyOpenFiles, 9751, "Too many open files.")                                            \
  X(BadFileDescriptor, 9752, "Bad file descriptor.")                                           \
  X(NoFileSystem, 9753, "No file system.")                                                     \
  X(Disconnected, 9754, "Disconnected.")                                                       \
  X(NoDataOfType, 9755, "Valid name, no data record of requested type.")                       \
  X(SystemNotReady, 9756, "System not ready.")                                                 \
  X(VersionNotSupported, 9757, "Version not supported.")                                       \
  X(ShortFrame, TCP_SHORT_FRAME, "TCPIP received a reply whose length is below its 12-byte prefix.") \
  X(TransportRequestTooLong, TCP_REQUEST_TOO_LONG, "The request is longer than 65535 bytes.")  \
  X(PortNotValid, TCP_BAD_PORT, "The port is not a number from 1 to 65535.")                   \
  X(TlsSetupFailed, TCP_TLS_SETUP,                                                             \
    "TLS could not be prepared: the CA file or trust store is unusable.")                      \
  X(TlsHandshakeFailed, TCP_TLS_HANDSHAKE, "The TLS handshake with the host failed.")          \
  X(TlsUntrusted, TCP_TLS_UNTRUSTED, "The host's TLS certificate is not trusted.")             \
  X(TlsNameMismatch, TCP_TLS_NAME_MISMATCH,                                                    \
    "The host's TLS certificate does not match the host name.")                                \
  X(TlsFailed, TCP_TLS_FAILED, "The TLS connection to the host failed.")                       \
  X(ReplyTooLong, TCP_REPLY_TOO_LONG,                                                          \
    "The reply is longer than the client option MAXREPLYSIZE allows.")                         \
  X(TxrNameNotValid, 9900, "The TXR name is missing or invalid.")                              \
  X(RuNameNotValid, 9901, "The RU name is missing or invalid.")                                \
  X(TranTypeNotValid, 9902, "The transaction type is missing or invalid.")                     \
  X(ConvIdNotValid, 9903, "The conversation ID is missing or invalid.")                        \
  X(UserIdNotValid, 9904, "The user ID is missing or invalid.")                                \
  X(GroupNotValid, 9905, "The group is missing or invalid.")                                   \
  X(NoConverter, 9906, "Invalid or missing ZTKConverter object.")                              \
  X(OptionValueIs, 9907, "Invalid option(value) is ")                                          \
  X(OptionMissingIs, 9908, "Missing option is ")                                               \
  X(SyncLevelNotValid, 9909, "The synchronization level is missing or invalid.")               \
  X(ConvStateNotValid, 9910, "The conversation state is missing or invalid.")                  \
  X(LtermOverrideNotValid, 9911, "The LTERMOVERRIDE name is missing or invalid.")              \
  X(RequestTooLong, 9912, "The request is longer than 65535 bytes.")
// clang-format on

namespace ztk {
// Expands the list above into ComCode, with each row giving a name, a number and a text. A new
// code needs just one new row, with a name and number not used yet. The rows are not in numeric
// order, as the zero-length rows stand between 9737 and 9738, so nothing may search them as a
// sorted table. Texts are not unique either: 2003 and 2030 share one, and only the number tells
// them apart. Some texts end in a blank because a detail follows them, as in "TXR/ZEPA returned
// sense code: 0023", so that blank must stay.
ZTK_DEFINE_CODES(ComCode, ZTK_COM_CODES)
}  // namespace ztk

#endif  // ZTK_COM_CODES_H
