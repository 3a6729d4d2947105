// The client object: its code table, option table and transition table, construction,
// the option setters and getters and the required-option checks.
#include "txrclient_internal.h"

#include <ztk/TcpZepa.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKSegments.h>
#include <ztk/ZTKUtil.h>
#include <ztk/ZepaMsg.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ztk::client {
namespace {

static_assert(ztk::codeNumber(Code::NoReply) == TXR_NO_REPLY);
static_assert(ztk::codeNumber(Code::ReplyIncomplete) == TXR_REPLY_INCOMPLETE);
static_assert(ztk::codeNumber(Code::RequestTooLong) == TXR_REQUEST_TOO_LONG);

constexpr std::string_view kBlanks8 = "        ";
constexpr uint16_t kAnyLength = 0;

// One row per settable option, in the order of the counters.
constexpr OptionRule kOptions[] = {
    {"HOSTNAME", Kind::Text, 1, 250, {}, {}, kAfterConnect, Code::HostNameFixed, kHostName},
    // Five characters, not four: a host port from 10000 to 65535 must be reachable.
    {"PORT", Kind::Text, 1, 5, {}, {}, kAfterConnect, Code::PortFixed, kPort},
    {"TXRNAME", Kind::Text, 1, 8, {}, {}, kAfterConnect, Code::TxrNameFixed, kTxrName},
    {"RUNAME", Kind::Text, 1, 8, {}, {}, kAfterConnect, Code::RuNameFixed, kRuName},
    {"LTERMOVERRIDE",
     Kind::Text,
     1,
     8,
     {},
     kBlanks8,
     kBetweenSendAndReceive,
     Code::LtermOverrideFixed,
     kLtermOverride},
    {"USERID", Kind::Text, 1, 8, {}, kBlanks8, kAfterConnect, Code::UserIdFixed, kUserId},
    {"GROUP", Kind::Text, 1, 8, {}, kBlanks8, kAfterConnect, Code::GroupFixed, kGroup},
    {"PASSWORD", Kind::Text, 1, 8, {}, kBlanks8, kAfterConnect, Code::PasswordFixed, kPassword},
    {"PASSDATATYPE",
     Kind::Word,
     kAnyLength,
     kAnyLength,
     {"PASSWORDTEXT", "PASSWORDBINARY"},
     {},
     kBetweenSendAndReceive,
     Code::PassDataTypeFixed,
     kPassDataType},
    {"SYNCLEVEL",
     Kind::Word,
     kAnyLength,
     kAnyLength,
     {"NONE", "CONFIRM"},
     {},
     kBetweenSendAndReceive,
     Code::SyncLevelFixed,
     kSyncLevel},
    {"TRANTYPE",
     Kind::Word,
     kAnyLength,
     kAnyLength,
     {"CONVERSATION", "NONCONVERSATION"},
     {},
     0,
     {},
     kTranType},
    {"CONNTYPE",
     Kind::Word,
     kAnyLength,
     kAnyLength,
     {"PERSISTENT", "NONPERSISTENT"},
     {},
     0,
     {},
     kConnType},
    {"CONVID", Kind::Bytes, 1, 16, {}, {}, 0, {}, kConvId},
    {"CONVSTATE",
     Kind::Word,
     kAnyLength,
     kAnyLength,
     {"INCONVERSATION", "NOTINCONVERSATION"},
     "NOTINCONVERSATION",
     0,
     {},
     kConvState},
    // Beyond the counted options: unset, each leaves the connection as it always was
    // (no time limits, plain TCP).  Read at connect and before each send and receive.
    {"CONNECTTIMEOUT", Kind::Digits, 1, 4, {}, {}, 0, {}, kUncounted},
    {"IOTIMEOUT", Kind::Digits, 1, 4, {}, {}, 0, {}, kUncounted},
    {"TLS", Kind::Word, kAnyLength, kAnyLength, {"NONE", "REQUIRED"}, {}, 0, {}, kUncounted},
    {"TLSCAFILE", Kind::Text, 1, 4095, {}, {}, 0, {}, kUncounted},
    {"TLSSERVERNAME", Kind::Text, 1, 253, {}, {}, 0, {}, kUncounted},
    // Bytes; unset or "0": 1 MiB.  Read before each receive.
    {"MAXREPLYSIZE", Kind::Digits, 1, 10, {}, {}, 0, {}, kUncounted},
};

constexpr bool countersInOrder() {
  for (size_t i = 0; i < std::size(kOptions); ++i) {
    const int want = i < TXRClient::kCounters ? static_cast<int>(i) : kUncounted;
    if (kOptions[i].counter != want) return false;
  }
  return std::size(kOptions) >= TXRClient::kCounters;
}
static_assert(countersInOrder(), "option rows must follow the counter order");

constexpr StateMask kDisconnectable =
    bit(BUSY) | bit(CONNECTED) | bit(RECEIVED) | bit(RESPONDED) | bit(CONV_EXITED);

// Every exchange operation in every state: accepted where the mask says, else refused.
constexpr Transition kTransitions[] = {
    {Op::Connect, "TXRClient::connect", bit(NEW) | bit(DISCONNECTED), false, CONNECTED,
     Code::StateRefusesConnect},
    {Op::Disconnect, "TXRClient::disconnect", kDisconnectable, false, DISCONNECTED,
     Code::StateRefusesDisconnect},
    {Op::Send, "TXRClient::send",
     bit(CONNECTED) | bit(RECEIVED) | bit(RESPONDED) | bit(CONV_EXITED), true, SENT,
     Code::StateRefusesSend},
    {Op::Receive, "TXRClient::receive", bit(SENT), true, RECEIVED, Code::StateRefusesReceive},
    {Op::SendResponse, "TXRClient::sendResponse", bit(RESPONSE_DUE), true, RESPONDED,
     Code::StateRefusesSendResponse},
    {Op::ExitConversation, "TXRClient::exitConversation",
     bit(CONNECTED) | bit(SENT) | bit(RECEIVED) | bit(RESPONSE_DUE) | bit(RESPONDED), true,
     CONV_EXITED, Code::StateRefusesExitConversation},
};

constexpr bool transitionsInOrder() {
  for (size_t i = 0; i < std::size(kTransitions); ++i) {
    if (static_cast<size_t>(kTransitions[i].op) != i) return false;
  }
  return true;
}
static_assert(transitionsInOrder(), "transition rows must follow the Op order");

constexpr int kReasonTextMax = 100;
constexpr std::string_view kReasonMsg = "REASONMSG";
constexpr std::string_view kReasonDiag = "REASONDIAG";

// The longest name of the option table: a longer name matches no row.
constexpr size_t kLongestName = [] {
  size_t n = 0;
  for (const OptionRule& rule : kOptions) n = std::max(n, rule.name.size());
  return n;
}();

constexpr bool namesUnique() {
  for (size_t i = 0; i < std::size(kOptions); ++i)
    for (size_t j = i + 1; j < std::size(kOptions); ++j)
      if (kOptions[i].name == kOptions[j].name) return false;
  return true;
}
static_assert(namesUnique(), "one row per option name");

// A row's name is stored as the node name of its option: it must end with a NUL.
constexpr bool namesTerminated() {
  for (const OptionRule& rule : kOptions)
    if (rule.name.data()[rule.name.size()] != '\0') return false;
  return true;
}
static_assert(namesTerminated(), "row names are NUL-terminated texts");

bool lengthFits(const OptionRule& rule, int64_t length) {
  return length >= rule.minLength && length <= rule.maxLength;
}

bool valueFits(const OptionRule& rule, std::string_view value) {
  switch (rule.kind) {
    case Kind::Text:
    case Kind::Bytes:
      return lengthFits(rule, static_cast<int64_t>(value.size()));
    case Kind::Word:
      return value == rule.words[0] || value == rule.words[1];
    case Kind::Digits:
      return lengthFits(rule, static_cast<int64_t>(value.size())) &&
             value.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

// 9907 with the option and as much of its value as fits in 100 characters, then 2005.
// A PASSWORD value never enters the text.
void reportInvalidOption(const OptionRule& rule, const void* data, int length, ZTKError* err) {
  std::string detail(rule.name);
  detail += '(';
  if (rule.counter != kPassword) {
    if (data == nullptr || length <= 0) {
      detail += "null";
    } else {
      const size_t used = std::strlen(codeText(Code::OptionValueIs)) + detail.size();
      const size_t room = kReasonTextMax - (used + 1);
      size_t n = std::min(static_cast<size_t>(length), room);
      // The value is a C string for string options: a NUL ends it in the text as well.
      n = strnlen(static_cast<const char*>(data), n);
      detail.append(static_cast<const char*>(data), n);
    }
  }
  detail += ')';
  record(err, Code::OptionValueIs, detail);
  record(err, Code::OptionValueNotValid);
}

void reportMissingOption(std::string_view name, ZTKError* err) {
  record(err, Code::OptionMissingIs, name);
}

// True when `node` holds a secret: the PASSWORD value, wiped before its storage goes back.
// The other options hold names, flags and settings.
bool holdsSecret(const ZTKLNode* node) {
  return node->data != nullptr && node->length > 0 && node->name != nullptr &&
         kOptions[kPassword].name == node->name;
}

void destroyOptionNode(ZTKLNode* node) {
  if (holdsSecret(node)) wipe(node->data, static_cast<size_t>(node->length));
  delete node;
}

// Gives `node` the value `data` of `length` bytes (length >= 0), as a new
// ZTKLNode(name, length, data) would hold it; an old secret is wiped first.
void refill(ZTKLNode* node, const void* data, int length) {
  if (holdsSecret(node)) wipe(node->data, static_cast<size_t>(node->length));
  if (node->length != length || node->data == nullptr) {
    std::free(node->data);
    node->data = nullptr;
    node->length = length;
    if (length > 0) node->data = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (length > 0 && node->data == nullptr) {
      node->length = 0;  // holds nothing, as a node of length 0 does
      throw std::bad_alloc();
    }
  }
  if (node->data == nullptr) return;
  if (data != nullptr) {
    std::memcpy(node->data, data, static_cast<size_t>(length));
  } else {
    std::memset(node->data, 0, static_cast<size_t>(length));
  }
  node->data[length] = '\0';
}

// Stores `length` bytes of `data` (length >= 0) under `name` at the end of the list: the
// first node of that name takes the value and moves there, else a new node is appended.
// The list is created when there is none.  A value that cannot be stored is
// std::bad_alloc, with the node left in the list holding nothing.
void storeNode(TXRClient& client, const char* name, const void* data, int length) {
  if (client.optionList == nullptr) {
    // A ZTK_ROVA client without its list is one whose constructor ran out of storage.
    if (client.clientType == ZTK_ROVA) throw std::bad_alloc();
    client.optionList = new ZTKDList("ZTK_ROVA");
  }
  ZTKDList* list = client.optionList;
  ZTKLNode* node = list->findNamed(name);
  if (node == nullptr) {
    list->addNode(ztk::newNode(name, length, data));
    return;
  }
  list->remove(node);
  list->addNode(node);
  refill(node, data, length);
}

// True when `node` is named `name` and holds `length` bytes of `data` as storeNode leaves them.
bool holds(const ZTKLNode* node, std::string_view name, const char* data, int length) {
  if (node->name == nullptr || name != node->name || node->length != length) return false;
  if (length == 0) return true;
  return node->data != nullptr && std::memcmp(node->data, data, static_cast<size_t>(length)) == 0;
}

// Stores REASONMSG and REASONDIAG as `err` gives them: the latest text (none without an
// error) and the history's export text.
void storeReasonNodes(TXRClient& client, ZTKError* err) {
  const char* message = err->error() != 0 ? err->errorStr() : nullptr;
  // An empty history exports as an empty text.
  std::unique_ptr<char, decltype(&std::free)> diag(err->count > 0 ? err->exportText() : nullptr,
                                                   &std::free);
  const int messageLength = message != nullptr ? static_cast<int>(std::strlen(message)) : 0;
  const int diagLength = diag != nullptr ? static_cast<int>(std::strlen(diag.get())) : 0;
  // Nearly every call leaves no reason: when the list ends with the two nodes holding these
  // values already, storing them again would change nothing but the cursor (row "client and
  // its options" of make bench, part of the one-request goal).
  ZTKDList* list = client.optionList;
  if (list != nullptr && list->last != nullptr && list->last->prev != nullptr) {
    ZTKLNode* msg = list->last->prev;
    ZTKLNode* dia = list->last;
    if (holds(msg, kReasonMsg, message, messageLength) &&
        holds(dia, kReasonDiag, diag.get(), diagLength) &&
        list->findNamed(kReasonMsg.data()) == msg && list->findNamed(kReasonDiag.data()) == dia) {
      if (list->current == dia || list->current == nullptr) list->current = msg;
      return;
    }
  }
  storeNode(client, kReasonMsg.data(), message, messageLength);
  storeNode(client, kReasonDiag.data(), diag.get(), diagLength);
}

}  // namespace

const Transition& transition(Op op) {
  return kTransitions[static_cast<size_t>(op)];
}

const OptionRule* findRule(const char* name) {
  if (name == nullptr) return nullptr;
  const size_t n = strnlen(name, kLongestName + 1);
  if (n == 0 || n > kLongestName) return nullptr;  // too long for any row
  char upper[kLongestName + 1];
  std::memcpy(upper, name, n + 1);
  ZTKUtil().strupr(upper);
  const std::string_view wanted(upper, n);
  for (const OptionRule& rule : kOptions) {
    if (rule.name == wanted) return &rule;
  }
  return nullptr;
}

std::string_view ruleName(int counter) {
  return kOptions[counter].name;
}

ZTKLNode* optionNode(TXRClient& client, const char* name) {
  if (client.optionList == nullptr || name == nullptr) return nullptr;
  for (ZTKLNode* n = client.optionList->first; n != nullptr; n = n->next) {
    // The first letters are compared before the call (the send path reads some twenty
    // options: row "client and its options" of make bench).
    if (n->name != nullptr && n->length != 0 && n->name[0] == name[0] &&
        std::strcmp(n->name, name) == 0)
      return n;
  }
  return nullptr;
}

const char* optionText(TXRClient& client, const char* name) {
  ZTKLNode* node = optionNode(client, name);
  return node != nullptr ? node->data : nullptr;
}

bool optionIs(TXRClient& client, const char* name, std::string_view value) {
  const char* stored = optionText(client, name);
  return stored != nullptr && value == stored;
}

void storeReasons(TXRClient& client, ZTKError* err, bool direct) {
  // The operations store through setIOption, which stores only for a ZTK_ROVA client.
  if (!direct && client.clientType != ZTK_ROVA) return;
  storeReasonNodes(client, err);
}

namespace {

constexpr int kMsPerSecond = 1000;

// A time-limit option in milliseconds; unset or "0" is no limit.
int timeLimitMs(const char* text) {
  if (text == nullptr) return kTcpNoTimeLimit;
  const int seconds = std::atoi(text);  // at most four digits: checked when set
  return seconds > 0 ? seconds * kMsPerSecond : kTcpNoTimeLimit;
}

// The reply size limit in bytes; unset or "0" is the transport's default, and a value past
// 32 bits (ten digits allow it) the largest limit there is.
uint32_t replyLimit(const char* text) {
  if (text == nullptr) return 0;
  uint64_t bytes = 0;
  for (const char* p = text; *p != '\0'; ++p) bytes = bytes * 10 + static_cast<uint64_t>(*p - '0');
  return static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
}

}  // namespace

TransportOptions transportOptions(TXRClient& client) {
  return {optionText(client, "CONNECTTIMEOUT"),
          optionText(client, "IOTIMEOUT"),
          optionText(client, "TLS"),
          optionText(client, "TLSCAFILE"),
          optionText(client, "TLSSERVERNAME"),
          optionText(client, "MAXREPLYSIZE")};
}

void applyTransportSettings(TXRClient& client, const TransportOptions& options) {
  if (client.transport == nullptr) return;
  client.transport->setMaxReplySize(replyLimit(options.maxReplySize));
  client.transport->setTimeLimits(timeLimitMs(options.connectTimeout),
                                  timeLimitMs(options.ioTimeout));
  // TLSSERVERNAME unset: the transport verifies HOSTNAME.
  const bool tls = options.tls != nullptr && std::string_view(options.tls) == "REQUIRED";
  client.transport->setTls(tls ? 1 : 0, options.caFile, options.serverName);
}

void applyTransportSettings(TXRClient& client) {
  applyTransportSettings(client, transportOptions(client));
}

}  // namespace ztk::client

using namespace ztk::client;

TXRClient::TXRClient(ZTKClientType kind, ZTKConverter* conv)
    : clientType(0),
      optionList(nullptr),
      converter(nullptr),
      transport(nullptr),
      state(NEW),
      setCount{} {
  if (kind != ZTK_ROVA) return;
  clientType = ZTK_ROVA;
  converter = conv;
  try {
    if (converter != nullptr) transport = new TcpZepa(converter);
    // The names of the table are distinct: each default is a new node of a new list.
    optionList = new ZTKDList("ZTK_ROVA");
    for (const OptionRule& rule : kOptions) {
      if (rule.defaultValue.empty()) continue;
      optionList->addNode(ztk::newNode(rule.name.data(), static_cast<int>(rule.defaultValue.size()),
                                       rule.defaultValue.data()));
    }
  } catch (const std::bad_alloc&) {
    // A client without its options refuses every operation with 2001.
    delete transport;
    transport = nullptr;
    if (optionList != nullptr) optionList->deleteAll();
    delete optionList;
    optionList = nullptr;
  }
}

TXRClient::~TXRClient() {
  if (transport != nullptr) {
    // A client dropped without disconnect would otherwise leave its socket open.
    transport->closeCon();
    delete transport;
  }
  if (optionList != nullptr) {
    // The list goes with its nodes: they are destroyed in one walk, without unlinking.
    for (ZTKLNode* node = optionList->first; node != nullptr;) {
      ZTKLNode* next = node->next;
      destroyOptionNode(node);
      node = next;
    }
    delete optionList;
  }
}

void TXRClient::addOption2List(const char* name, const void* data, int length) try {
  if (data == nullptr || length < 0) length = 0;
  storeNode(*this, name, data, length);
} catch (const std::bad_alloc&) {
  // Nothing was stored.
}

int TXRClient::setStringOption(const char* name, const char* value, ZTKError* given) try {
  std::optional<ZTKError> local;
  ZTKError* err = holderOrLocal(given, local);
  err->reset();
  if (clientType != ZTK_ROVA) {
    record(err, Code::ClientTypeNotValid);
  } else {
    const OptionRule* rule = findRule(name);
    if (rule == nullptr || rule->kind == Kind::Bytes) {
      record(err, Code::OptionNameNotValid);
    } else if (value == nullptr) {
      record(err, Code::OptionValueNotValid);
    } else if (const std::string_view v(value); !valueFits(*rule, v)) {
      reportInvalidOption(*rule, value, static_cast<int>(v.size()), err);
    } else if ((rule->refusedIn & bit(static_cast<TXRClientState>(state))) != 0) {
      record(err, *rule->refusal);
    } else {
      // Stored under the row's upper-case name.
      if (rule->counter != kUncounted) ++setCount[rule->counter];
      storeNode(*this, rule->name.data(), value, static_cast<int>(v.size()));
    }
  }
  storeReasons(*this, err, true);
  return err->error();
} catch (const std::bad_alloc&) {
  return ztk::client::storageFailure(given);
}

int TXRClient::setByteOption(const char* name, ZTKByteValue* value, ZTKError* given) try {
  std::optional<ZTKError> local;
  ZTKError* err = holderOrLocal(given, local);
  err->reset();
  if (clientType != ZTK_ROVA) {
    record(err, Code::ClientTypeNotValid);
  } else {
    const OptionRule* rule = findRule(name);
    if (rule == nullptr || rule->kind != Kind::Bytes) {
      record(err, Code::OptionNameNotValid);
    } else if (value == nullptr) {
      record(err, Code::OptionValueNotValid);
    } else if (value->data == nullptr || !lengthFits(*rule, value->length)) {
      // A length without bytes is refused too: there would be nothing to read.
      reportInvalidOption(*rule, value->data, value->length, err);
    } else {
      if (rule->counter != kUncounted) ++setCount[rule->counter];
      storeNode(*this, rule->name.data(), value->data, value->length);
    }
  }
  storeReasons(*this, err, true);
  return err->error();
} catch (const std::bad_alloc&) {
  return ztk::client::storageFailure(given);
}

char* TXRClient::getStringOption(const char* name) try {
  ZTKLNode* node = optionNode(*this, name);
  if (node == nullptr || node->data == nullptr) return nullptr;
  return ztk::copyBytes(node->data, static_cast<size_t>(node->length));
} catch (const std::bad_alloc&) {
  return nullptr;
}

ZTKByteValue* TXRClient::getByteOption(const char* name) try {
  ZTKLNode* node = optionNode(*this, name);
  if (node == nullptr || node->data == nullptr) return nullptr;
  return new ZTKByteValue(node->data, node->length);
} catch (const std::bad_alloc&) {
  return nullptr;
}

void TXRClient::setIOption(const char* name, const char* value) try {
  if (clientType != ZTK_ROVA || name == nullptr) return;
  // Only the two reason options; their names compared upper-cased.
  char upper[kReasonDiag.size() + 1] = {};
  const size_t n = strnlen(name, sizeof upper);
  if (n == sizeof upper) return;
  std::memcpy(upper, name, n);
  ZTKUtil().strupr(upper);
  if (upper != kReasonMsg && upper != kReasonDiag) return;
  addOption2List(upper, value, value != nullptr ? static_cast<int>(std::strlen(value)) : 0);
} catch (const std::bad_alloc&) {
  // Nothing was stored.
}

int TXRClient::allConnectOptionsSet(ZTKError* err) {
  std::optional<ZTKError> local;
  err = holderOrLocal(err, local);
  constexpr int kRequired[] = {kHostName, kPort, kTxrName, kRuName};
  int ok = 1;
  for (int counter : kRequired) {
    if (setCount[counter] == 0) {
      reportMissingOption(ruleName(counter), err);
      ok = 0;
    }
  }
  return ok;
}

int TXRClient::allROVAOptionsSet(ZTKError* err) {
  std::optional<ZTKError> local;
  return rovaOptionsSet(*this, optionText(*this, "TRANTYPE"), holderOrLocal(err, local)) ? 1 : 0;
}

bool ztk::client::rovaOptionsSet(TXRClient& client, const char* tranType, ZTKError* err) {
  const auto& setCount = client.setCount;
  if (setCount[kTranType] == 0 || tranType == nullptr) return false;
  constexpr int kAlways[] = {kHostName,     kPort,      kTxrName,  kRuName,
                             kPassDataType, kSyncLevel, kTranType, kConnType};
  constexpr int kInConversation[] = {kConvId, kConvState};
  bool ok = true;
  auto require = [&](int counter) {
    if (setCount[counter] == 0) {
      reportMissingOption(ruleName(counter), err);
      ok = false;
    }
  };
  for (int counter : kAlways) require(counter);
  if (std::string_view(tranType) == "CONVERSATION") {
    for (int counter : kInConversation) require(counter);
  }
  return ok;
}
