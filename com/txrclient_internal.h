// Private tables and helpers shared by the client's source files: the option table, the
// transition table, the code table, the operation frame and the message list helpers.
#ifndef ZTK_COM_TXRCLIENT_INTERNAL_H
#define ZTK_COM_TXRCLIENT_INTERNAL_H

#include <ztk/TXRClient.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/export.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>

class ZTKConverter;
class ZepaMsg;

namespace ztk::client {

// ---- Codes -------------------------------------------------------------------------

// The text of a client code; "" for a code the client does not know.
const char* codeText(int code);
// Records `code` with its table text.
void record(ZTKError* err, int code);
// ZTKError::error() read in place, without a call into the utility library.
inline int errorCode(const ZTKError* err) {
  return err->code;
}
// Records `code` and returns false, for checks that stop a sequence of steps.
inline bool fail(ZTKError* err, int code) {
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
  int refusal;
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
  int refusal;                    // the refusal code (0: never refused)
  int counter;                    // index into TXRClient::setCount, kUncounted for none
};

// The counter of the options beyond the fourteen counted ones (time limits, TLS).
constexpr int kUncounted = -1;

// The rule for the upper-case option `name`, null for no settable option.
const OptionRule* findRule(std::string_view name);
// The whole table, in counter order.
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

// ---- Transport settings ----------------------------------------------------------------

// Hands the time-limit and TLS options to the transport; called before every operation
// that uses the network.  Unset options leave the transport without limits and without
// TLS.
void applyTransportSettings(TXRClient& client);

// ---- Reading options without copies ---------------------------------------------------

// The stored, non-empty value of option `name` (NUL-terminated), or null.
const char* optionText(TXRClient& client, const char* name);
// The node of a non-empty option, or null.
ZTKLNode* optionNode(TXRClient& client, const char* name);
// True when option `name` is stored with exactly `value`.
bool optionIs(TXRClient& client, const char* name, std::string_view value);

// The first nodes named REASONMSG and REASONDIAG (null: none), where the reasons of an
// operation are stored.  Found with the options an operation reads, they spare the
// operation's end another pass, valid while no option is stored in between.
struct ReasonNodes {
  ZTKLNode* message = nullptr;
  ZTKLNode* diag = nullptr;
};

// The names of a lookup by the low five bits of their first letters: bit i of entry c is
// set when names[i] starts with a letter whose low bits are c.
using LetterBits = std::array<uint32_t, 32>;
template <size_t N>
constexpr LetterBits letterBits(const std::array<const char*, N>& names) {
  LetterBits bits{};
  for (size_t i = 0; i < N; ++i)
    bits[static_cast<unsigned char>(names[i][0]) & 31u] |= uint32_t{1} << i;
  return bits;
}

// The nodes of the distinct options `names[0..count)` (count at most kMaxLookupNames,
// `byLetter` their letterBits) in one pass over the list, each into `nodes[i]` as
// optionNode would find it, and the reason nodes into `reasons` when it is not null.
constexpr size_t kMaxLookupNames = 32;
void findOptionNodes(TXRClient& client, const char* const* names, const LetterBits& byLetter,
                     ZTKLNode** nodes, size_t count, ReasonNodes* reasons = nullptr);

// The names of a lookup with their letterBits, made where the names are constants.
template <size_t N>
struct LookupNames {
  static_assert(N <= kMaxLookupNames);
  constexpr explicit LookupNames(const std::array<const char*, N>& list)
      : names(list), byLetter(letterBits(list)) {}
  std::array<const char*, N> names;
  LetterBits byLetter;
};

// A few options an operation reads, found together; valid while the list is unchanged.
// Indexes are positions in `names`.
template <size_t N>
class OptionLookup {
 public:
  // The reason nodes are found as well when `reasons` is not null.
  OptionLookup(TXRClient& client, const LookupNames<N>& names, ReasonNodes* reasons = nullptr) {
    findOptionNodes(client, names.names.data(), names.byLetter, nodes_.data(), N, reasons);
  }
  // The stored, non-empty value (NUL-terminated), or null.
  const char* text(size_t i) const { return nodes_[i] != nullptr ? nodes_[i]->data : nullptr; }
  // True when the option is stored with exactly `value`.
  bool is(size_t i, std::string_view value) const {
    const char* stored = text(i);
    return stored != nullptr && value == stored;
  }

 private:
  std::array<ZTKLNode*, N> nodes_;
};

// The values of the connection options (null: unset), as applyTransportSettings reads
// them.  The names come first in a lookup, in this order, so that a lookup of more
// options can hand them on (transportOptions).
struct TransportOptions {
  const char* connectTimeout;
  const char* ioTimeout;
  const char* tls;
  const char* caFile;
  const char* serverName;
  const char* maxReplySize;
};
constexpr size_t kTransportOptionCount = 6;
constexpr std::array<const char*, kTransportOptionCount> kTransportOptionNames = {
    "CONNECTTIMEOUT", "IOTIMEOUT", "TLS", "TLSCAFILE", "TLSSERVERNAME", "MAXREPLYSIZE"};
void applyTransportSettings(TXRClient& client, const TransportOptions& options);
template <size_t N>
TransportOptions transportOptions(const OptionLookup<N>& options) {
  static_assert(N >= kTransportOptionCount);
  return {options.text(0), options.text(1), options.text(2),
          options.text(3), options.text(4), options.text(5)};
}

// Rows of the option table beyond the counted ones, in table order.
enum ConnectionRule : int {
  kConnectTimeout = kConvState + 1,
  kIoTimeout,
  kTls,
  kTlsCaFile,
  kTlsServerName,
  kMaxReplySize,
  kOptionRules  // rows in the table
};

// The stored, non-empty node of every settable option, found in one pass over the list
// (each as optionNode finds it), by row of the option table (a Counter or a
// ConnectionRule): for an operation that reads many.  Valid while the list is unchanged.
// The reason nodes are found in the same pass.
class OptionSnapshot {
 public:
  explicit OptionSnapshot(TXRClient& client);
  const ReasonNodes& reasons() const { return reasons_; }
  ZTKLNode* node(int row) const { return nodes_[static_cast<size_t>(row)]; }
  // The stored, non-empty value (NUL-terminated), or null.
  const char* text(int row) const {
    ZTKLNode* n = node(row);
    return n != nullptr ? n->data : nullptr;
  }
  // True when the option is stored with exactly `value`.
  bool is(int row, std::string_view value) const {
    const char* stored = text(row);
    return stored != nullptr && value == stored;
  }

 private:
  std::array<ZTKLNode*, kOptionRules> nodes_{};
  ReasonNodes reasons_;
};

TransportOptions transportOptions(const OptionSnapshot& options);

// TXRClient::allROVAOptionsSet with the TRANTYPE value (null: unset) already looked up.
bool rovaOptionsSet(TXRClient& client, const char* tranType, ZTKError* err);

// ---- Error holders ------------------------------------------------------------------

// The error holder of a call whose caller passed none, built only then.  Its storage is
// left as it is until it is needed (an empty std::optional would zero all of it first).
class LocalError {
 public:
  LocalError() {}  // NOLINT: the holder stays unbuilt
  ~LocalError() {
    if (built_) holder_.~ZTKError();
  }
  LocalError(const LocalError&) = delete;
  LocalError& operator=(const LocalError&) = delete;

  // `err`, or the local holder (built on the first call) when `err` is null.
  ZTKError* orLocal(ZTKError* err) {
    if (err != nullptr) return err;
    if (!built_) {
      new (&holder_) ZTKError(nullptr);
      built_ = true;
    }
    return &holder_;
  }

 private:
  union {
    ZTKError holder_;
  };
  bool built_ = false;
};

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
  // finish() with the reason nodes found since the last option was stored.
  int finish(const ReasonNodes& reasons);

 private:
  TXRClient& client_;
  const Transition& row_;
  LocalError local_;  // the holder when the caller passes none
  ZTKError* err_;
  bool proceed_;
};

// Stores REASONMSG and REASONDIAG from `err` into the first nodes of those names (new ones
// when there are none), found here or given in `reasons`.
void storeReasons(TXRClient& client, ZTKError* err, bool direct);
void storeReasons(TXRClient& client, ZTKError* err, bool direct, const ReasonNodes& reasons);

// ---- Requests ---------------------------------------------------------

// Gives back the storage of a request that was not handed to the transport, after its
// bytes were wiped; null is std::free.  Tests pass their own to see what is given back.
using ReleaseFn = void (*)(void* data, size_t length);

// Frames `messages` (the caller keeps them) behind the request prefix, exports each into
// the request and writes it with the connection options `transport`, looked up here when
// not given.  Failures go to `err`; a request that is not sent is wiped and given to
// `release`.
ZTK_EXPORT void sendFramed(TXRClient& client, std::span<ZepaMsg* const> messages,
                           const char* ruName, ZTKConverter* conv, ZTKError* err,
                           const TransportOptions* transport = nullptr,
                           ReleaseFn release = nullptr);

// Fills `n` bytes with zeros in a way the compiler keeps.
void wipe(void* data, size_t n);

}  // namespace ztk::client

#endif
