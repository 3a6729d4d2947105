// Private tables and helpers shared by the client's source files: the option table, the
// transition table, the operation frame and the message list helpers.
#ifndef ZTK_COM_TXRCLIENT_INTERNAL_H
#define ZTK_COM_TXRCLIENT_INTERNAL_H

#include <ztk/TXRClient.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/export.h>

#include "protocol/storage_code.h"
#include "protocol/ztkcom_codes.h"
#include "ztk_support.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

class ZTKConverter;
class ZepaMsg;

namespace ztk::client {

// ---- Codes -------------------------------------------------------------------------

using Code = ComCode;

using ztk::com::storageFailure;
// Records `code` and returns false, for checks that stop a sequence of steps.
inline bool fail(ZTKError* err, Code code) {
  record(err, code);
  return false;
}

// ---- States ------------------------------------------------------------------------

using StateMask = uint16_t;
constexpr StateMask bit(TXRClientState s) {
  return static_cast<StateMask>(1u << s);
}
constexpr StateMask kAllStates = 0x1FF;
constexpr StateMask kAfterConnect = kAllStates & ~(bit(NEW) | bit(DISCONNECTED));
constexpr StateMask kBetweenSendAndReceive = bit(SENT);

enum class Op : uint8_t { Connect, Disconnect, Send, Receive, SendResponse, ExitConversation };

// One row per exchange operation: where it is accepted, whether it enters BUSY once
// accepted, the state it ends in on success, and its refusal code.
struct Transition {
  Op op;
  const char* traceName;
  StateMask acceptedIn;
  bool busyOnEntry;
  TXRClientState onSuccess;  // receive picks RESPONSE_DUE under CONFIRM
  Code refusal;
};

const Transition& transition(Op op);

// ---- Options -----------------------------------------------------------------------

enum class Kind : uint8_t {
  Text,   // a string whose length lies in [minLength, maxLength]
  Word,   // a string equal to one of `words` (case-sensitive)
  Bytes,  // a byte value whose length lies in [minLength, maxLength]
  Digits  // decimal digits only, their count in [minLength, maxLength]
};

struct OptionRule {
  std::string_view name;
  Kind kind;
  uint16_t minLength;
  uint16_t maxLength;
  std::array<std::string_view, 2> words;
  std::string_view defaultValue;  // stored by the constructor when not empty
  StateMask refusedIn;            // states in which a change is refused
  std::optional<Code> refusal;    // the refusal code (none: never refused)
  int counter;                    // index into TXRClient::setCount, kUncounted for none
};

// The counter of the options beyond the fourteen counted ones (time limits, TLS).
constexpr int kUncounted = -1;

// The rule of the option `name`, compared upper-cased; null for no settable option.
const OptionRule* findRule(const char* name);
// The name of the row of `counter`.
std::string_view ruleName(int counter);

// Counter indexes of the options the client reads itself.
enum Counter : int {
  kHostName = 0,
  kPort,
  kTxrName,
  kRuName,
  kLtermOverride,
  kUserId,
  kGroup,
  kPassword,
  kPassDataType,
  kSyncLevel,
  kTranType,
  kConnType,
  kConvId,
  kConvState
};

// ---- Reading options ------------------------------------------------------------------

// The first stored, non-empty node of option `name`, or null.
ZTKLNode* optionNode(TXRClient& client, const char* name);
// Its value (NUL-terminated), or null.
const char* optionText(TXRClient& client, const char* name);
// True when option `name` is stored with exactly `value`.
bool optionIs(TXRClient& client, const char* name, std::string_view value);

// ---- Transport settings ----------------------------------------------------------------

// The values of the connection options (null: unset).
struct TransportOptions {
  const char* connectTimeout;
  const char* ioTimeout;
  const char* tls;
  const char* caFile;
  const char* serverName;
  const char* maxReplySize;
};
TransportOptions transportOptions(TXRClient& client);

// Hands the time-limit, TLS and reply size options to the transport; called before every
// operation that uses the network.  Unset options leave the transport without limits,
// without TLS and with replies up to 1 MiB.
void applyTransportSettings(TXRClient& client, const TransportOptions& options);
void applyTransportSettings(TXRClient& client);

// TXRClient::allROVAOptionsSet with the TRANTYPE value (null: unset) already looked up.
bool rovaOptionsSet(TXRClient& client, const char* tranType, ZTKError* err);

// ---- Operation frame ----------------------------------------------------------------

// Resets the holder, traces the entry, checks the client type; the caller then runs its
// own steps when `proceed()` is true and returns `finish()`, which stores the reason
// options, traces the exit and returns the holder's code.
class OperationFrame {
 public:
  OperationFrame(TXRClient& client, Op op, ZTKError* err);
  ~OperationFrame() = default;
  OperationFrame(const OperationFrame&) = delete;
  OperationFrame& operator=(const OperationFrame&) = delete;

  bool proceed() const { return proceed_; }
  ZTKError* err() { return err_; }
  // Checks the state against the transition table (recording the refusal) and enters
  // BUSY when the operation does so.  True when accepted.
  bool admit();
  // Sets the state the transition table gives for success; receive passes whether
  // SYNCLEVEL is "CONFIRM" (RESPONSE_DUE instead of RECEIVED).
  void succeed(bool confirm = false);
  int finish();

 private:
  TXRClient& client_;
  const Transition& row_;
  std::optional<ZTKError> local_;  // the holder when the caller passes none
  ZTKError* err_;
  bool proceed_;
};

// Stores REASONMSG and REASONDIAG from `err` into the first nodes of those names (new ones
// when there are none).
void storeReasons(TXRClient& client, ZTKError* err, bool direct);

// `err`, or `local` (built here) when the caller passed no holder.
inline ZTKError* holderOrLocal(ZTKError* err, std::optional<ZTKError>& local) {
  if (err != nullptr) return err;
  return &local.emplace(nullptr);
}

// ---- Requests ---------------------------------------------------------

// Gives back the storage of a request that was not handed to the transport, after its
// bytes were wiped; null is std::free.  Tests pass their own to see what is given back.
using ReleaseFn = void (*)(void* data, size_t length);

// Frames `messages` (the caller keeps them) behind the request prefix, exports each into
// the request and writes it with the connection options `transport`, looked up here when
// not given.  Failures go to `err`; a request that is not sent is wiped and given to
// `release`.
void sendFramed(TXRClient& client, std::span<ZepaMsg* const> messages, const char* ruName,
                ZTKConverter* conv, ZTKError* err, const TransportOptions* transport = nullptr,
                ReleaseFn release = nullptr);

using ztk::wipe;

}  // namespace ztk::client

#endif
