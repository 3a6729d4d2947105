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

struct CodeText {
  int code;
  const char* text;
};

// Texts are the system's own, spelling included; 9907 and 9908 are built at run time
// from the prefixes below.
constexpr CodeText kCodes[] = {
    {2001, "Insufficient storage."},
    {TXR_NO_REPLY, "No reply was received from the host."},
    {2003, "The client type is invalid or not supported."},
    {2004,
     "The option name input to setStringOption or setByteOption is not valid for "
     "client type ZTK_ROVA."},
    {2005,
     "The option value input to setStringOption or setByteOption is not valid for "
     "client type ZTK_ROVA."},
    {2006, "No transaction data to send to TXR."},
    {2007, "No Segments in the input."},
    {2008, "Conversion failed."},
    {2009, "No application data."},
    {2010, "HOSTNAME cannot be changed after connect."},
    {2011, "PORT cannot be changed after connect."},
    {2012, "TXRNAME cannot be changed after connect."},
    {2013, "RUNAME cannot be changed after connect."},
    {2014, "USERID cannot be changed after connect."},
    {2015, "GROUP cannot be changed after connect."},
    {2016, "PASSWORD cannot be changed after connect."},
    {2017, "Required options not set prior to connect."},
    {2018, "State of TXRClient object is invalid for invocation of connect method."},
    {2019, "State of TXRClient object is invalid for invocation of send method."},
    {2020, "One or more options requried for an TXRClient of type ZTK_ROVA are missing."},
    {2021, "State of TXRClient object is invalid for invocation of send method."},
    {2022, "Invalid host object for connect or disconnect."},
    {2023, "State of TXRClient object is invalid for invocation of sendResponse method."},
    {2024, "State of TXRClient object is invalid for invocation of disconnect method."},
    {2025, "The SYNCLEVEL option cannnot be changed between send and receive."},
    {TXR_REPLY_INCOMPLETE, "The reply from the host is incomplete."},
    {2027, "Invalid message from host for SYNCLEVEL = CONFIRM."},
    {2028, "State of TXRClient object is invalid for invocation of exitConversation method."},
    {2029, "The response type is invalid or not supported."},
    {2030, "The client type is invalid or not supported."},
    {2031, "The PASSDATATYPE option cannnot be changed between send and receive."},
    {2032, "The LTERMOVERRIDE option cannnot be changed between send and receive."},
    {9900, "The TXR name is missing or invalid."},
    {9901, "The RU name is missing or invalid."},
    {9902, "The transaction type is missing or invalid."},
    {9903, "The conversation ID is missing or invalid."},
    {9904, "The user ID is missing or invalid."},
    {9905, "The group is missing or invalid."},
    {9906, "Invalid or missing ZTKConverter object."},
    {9907, "Invalid option(value) is "},
    {9908, "Missing option is "},
    {9909, "The synchronization level is missing or invalid."},
    {9910, "The conversation state is missing or invalid."},
    {9911, "The LTERMOVERRIDE name is missing or invalid."},
    {TXR_REQUEST_TOO_LONG, "The request is longer than 65535 bytes."},
};

constexpr std::string_view kBlanks8 = "        ";
constexpr uint16_t kAnyLength = 0;

// One row per settable option, in the order of the counters.
constexpr OptionRule kOptions[] = {
    {"HOSTNAME", Kind::Text, 1, 250, {}, {}, kAfterConnect, 2010, kHostName},
    // Five characters, not four: a host port from 10000 to 65535 must be reachable.
    {"PORT", Kind::Text, 1, 5, {}, {}, kAfterConnect, 2011, kPort},
    {"TXRNAME", Kind::Text, 1, 8, {}, {}, kAfterConnect, 2012, kTxrName},
    {"RUNAME", Kind::Text, 1, 8, {}, {}, kAfterConnect, 2013, kRuName},
    {"LTERMOVERRIDE", Kind::Text, 1, 8, {}, kBlanks8, kBetweenSendAndReceive, 2032, kLtermOverride},
    {"USERID", Kind::Text, 1, 8, {}, kBlanks8, kAfterConnect, 2014, kUserId},
    {"GROUP", Kind::Text, 1, 8, {}, kBlanks8, kAfterConnect, 2015, kGroup},
    {"PASSWORD", Kind::Text, 1, 8, {}, kBlanks8, kAfterConnect, 2016, kPassword},
    {"PASSDATATYPE",
     Kind::Word,
     kAnyLength,
     kAnyLength,
     {"PASSWORDTEXT", "PASSWORDBINARY"},
     {},
     kBetweenSendAndReceive,
     2031,
     kPassDataType},
    {"SYNCLEVEL",
     Kind::Word,
     kAnyLength,
     kAnyLength,
     {"NONE", "CONFIRM"},
     {},
     kBetweenSendAndReceive,
     2025,
     kSyncLevel},
    {"TRANTYPE",
     Kind::Word,
     kAnyLength,
     kAnyLength,
     {"CONVERSATION", "NONCONVERSATION"},
     {},
     0,
     0,
     kTranType},
    {"CONNTYPE",
     Kind::Word,
     kAnyLength,
     kAnyLength,
     {"PERSISTENT", "NONPERSISTENT"},
     {},
     0,
     0,
     kConnType},
    {"CONVID", Kind::Bytes, 1, 16, {}, {}, 0, 0, kConvId},
    {"CONVSTATE",
     Kind::Word,
     kAnyLength,
     kAnyLength,
     {"INCONVERSATION", "NOTINCONVERSATION"},
     "NOTINCONVERSATION",
     0,
     0,
     kConvState},
    // Beyond the counted options: unset, each leaves the connection as it always was
    // (no time limits, plain TCP).  Read at connect and before each send and receive.
    {"CONNECTTIMEOUT", Kind::Digits, 1, 4, {}, {}, 0, 0, kUncounted},
    {"IOTIMEOUT", Kind::Digits, 1, 4, {}, {}, 0, 0, kUncounted},
    {"TLS", Kind::Word, kAnyLength, kAnyLength, {"NONE", "REQUIRED"}, {}, 0, 0, kUncounted},
    {"TLSCAFILE", Kind::Text, 1, 4095, {}, {}, 0, 0, kUncounted},
    {"TLSSERVERNAME", Kind::Text, 1, 253, {}, {}, 0, 0, kUncounted},
    // Bytes; unset or "0": 1 MiB.  Read before each receive.
    {"MAXREPLYSIZE", Kind::Digits, 1, 10, {}, {}, 0, 0, kUncounted},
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
    {Op::Connect, "TXRClient::connect", bit(NEW) | bit(DISCONNECTED), false, CONNECTED, 2018},
    {Op::Disconnect, "TXRClient::disconnect", kDisconnectable, false, DISCONNECTED, 2024},
    {Op::Send, "TXRClient::send",
     bit(CONNECTED) | bit(RECEIVED) | bit(RESPONDED) | bit(CONV_EXITED), true, SENT, 2019},
    {Op::Receive, "TXRClient::receive", bit(SENT), true, RECEIVED, 2021},
    {Op::SendResponse, "TXRClient::sendResponse", bit(RESPONSE_DUE), true, RESPONDED, 2023},
    {Op::ExitConversation, "TXRClient::exitConversation",
     bit(CONNECTED) | bit(SENT) | bit(RECEIVED) | bit(RESPONSE_DUE) | bit(RESPONDED), true,
     CONV_EXITED, 2028},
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

// An option name as the table compares it: upper-cased in a buffer of its own.  Names
// longer than every table name are not copied; they match no row all the same.
class UpperName {
 public:
  explicit UpperName(const char* name) {
    if (name == nullptr) return;
    // Names come upper-case as a rule: strupr runs only for a lower-case letter or a byte
    // beyond ASCII, the only characters it changes.
    bool plain = true;
    size_t n = 0;
    for (; name[n] != '\0'; ++n) {
      if (n == kLongestName) return;  // too long for any row
      const char c = name[n];
      plain = plain && !(c >= 'a' && c <= 'z') && static_cast<unsigned char>(c) < 0x80;
      text_[n] = c;
    }
    if (n == 0) return;
    text_[n] = '\0';
    if (!plain) ZTKUtil().strupr(text_);
    size_ = n;
  }
  // Null for a null, empty or over-long name.
  const char* c_str() const { return size_ != 0 ? text_ : nullptr; }
  std::string_view view() const { return {text_, size_}; }

 private:
  char text_[kLongestName + 1] = {};
  size_t size_ = 0;
};

// True when the NUL-terminated names are equal.  Most names that differ do so in their
// first two letters; strcmp settles the rest of a match.
bool sameName(const char* a, const char* b) {
  if (a[0] != b[0]) return false;
  if (a[0] == '\0') return true;
  if (a[1] != b[1]) return false;
  return a[1] == '\0' || std::strcmp(a + 2, b + 2) == 0;
}

// The first node of `list` named `name` (ZTKDList::findNamed), searched in place.
ZTKLNode* firstNamed(ZTKDList* list, const char* name) {
  if (list == nullptr || name == nullptr) return nullptr;
  for (ZTKLNode* n = list->first; n != nullptr; n = n->next) {
    if (n->name != nullptr && sameName(n->name, name)) return n;
  }
  return nullptr;
}

// The first nodes named REASONMSG and REASONDIAG, and the first named `name` (a settable
// option, never one of those two; null to look for the reasons only), in one pass.
struct StoredNodes {
  ZTKLNode* option = nullptr;
  ZTKLNode* reasonMsg = nullptr;
  ZTKLNode* reasonDiag = nullptr;
};

// Notes `n` in `found` when it is the first node named REASONMSG or REASONDIAG.
void noteReason(ZTKLNode* n, const char* name, ReasonNodes& found) {
  if (name[0] != 'R' || name[1] != 'E') return;  // both reason names start with "RE"
  if (found.message == nullptr && std::strcmp(name + 2, kReasonMsg.data() + 2) == 0) {
    found.message = n;
  } else if (found.diag == nullptr && std::strcmp(name + 2, kReasonDiag.data() + 2) == 0) {
    found.diag = n;
  }
}

// The StoredNodes of `name` in `list`.
StoredNodes findStored(ZTKDList* list, const char* name) {
  if (list == nullptr) return {};
  // The nodes found so far are kept in locals (registers) and handed back at the end.
  ReasonNodes reasons;
  ZTKLNode* option = nullptr;
  ZTKLNode* n = list->first;
  if (name != nullptr) {
    // Up to the option's first node; the first letters are compared before the rest.
    const char first = name[0];
    for (; n != nullptr; n = n->next) {
      const char* nodeName = n->name;
      if (nodeName == nullptr) continue;
      if (nodeName[0] == first && sameName(nodeName, name)) {
        option = n;
        n = n->next;
        break;
      }
      noteReason(n, nodeName, reasons);
    }
  }
  for (; n != nullptr; n = n->next) {
    if (n->name != nullptr) noteReason(n, n->name, reasons);
  }
  StoredNodes found;
  found.option = option;
  found.reasonMsg = reasons.message;
  found.reasonDiag = reasons.diag;
  return found;
}

// The rows of the option table by the first letter of their names, 'A' to 'Z'; -1 ends a
// letter's rows.
constexpr size_t kLetters = 26;
constexpr size_t kRowsPerLetter = 6;
using LetterRows = std::array<std::array<int8_t, kRowsPerLetter>, kLetters>;

constexpr LetterRows rowsByLetter() {
  LetterRows rows{};
  for (auto& letter : rows) letter.fill(-1);
  for (size_t r = 0; r < std::size(kOptions); ++r) {
    auto& letter = rows[static_cast<size_t>(kOptions[r].name[0] - 'A')];
    size_t i = 0;
    while (letter[i] >= 0) ++i;
    letter[i] = static_cast<int8_t>(r);
  }
  return rows;
}

constexpr bool lettersFit() {
  for (const OptionRule& rule : kOptions) {
    if (rule.name[0] < 'A' || rule.name[0] > 'Z') return false;
    size_t same = 0;
    for (const OptionRule& other : kOptions) same += other.name[0] == rule.name[0] ? 1 : 0;
    if (same >= kRowsPerLetter) return false;  // room for the -1 that ends the letter
  }
  return true;
}
static_assert(lettersFit(), "every option name starts with a letter that has room");
constexpr LetterRows kRowsByLetter = rowsByLetter();

// The rows with a default value, in table order.
constexpr size_t kDefaultCount = [] {
  size_t n = 0;
  for (const OptionRule& rule : kOptions) n += rule.defaultValue.empty() ? 0 : 1;
  return n;
}();
constexpr std::array<int8_t, kDefaultCount> kDefaultRows = [] {
  std::array<int8_t, kDefaultCount> rows{};
  size_t i = 0;
  for (size_t r = 0; r < std::size(kOptions); ++r)
    if (!kOptions[r].defaultValue.empty()) rows[i++] = static_cast<int8_t>(r);
  return rows;
}();

// The row of the option table named exactly `name`, -1 for none.
int rowNamed(const char* name) {
  const auto letter = static_cast<unsigned>(static_cast<unsigned char>(name[0]) - 'A');
  if (letter >= kLetters) return -1;
  for (int8_t row : kRowsByLetter[letter]) {
    if (row < 0) break;
    if (sameName(name + 1, kOptions[row].name.data() + 1)) return row;
  }
  return -1;
}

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
  std::string text = codeText(9907);
  text += rule.name;
  text += '(';
  if (rule.counter != kPassword) {
    if (data == nullptr || length <= 0) {
      text += "null";
    } else {
      const size_t room = kReasonTextMax - (text.size() + 1);
      size_t n = std::min(static_cast<size_t>(length), room);
      // The value is a C string for string options: a NUL ends it in the text as well.
      n = strnlen(static_cast<const char*>(data), n);
      text.append(static_cast<const char*>(data), n);
    }
  }
  text += ')';
  err->addErr(9907, text.c_str());
  record(err, 2005);
}

void reportMissingOption(std::string_view name, ZTKError* err) {
  std::string text = codeText(9908);
  text += name;
  err->addErr(9908, text.c_str());
}

// True when `node` holds a secret: the PASSWORD value, wiped before its storage goes back.
// The other options hold names, flags and settings.
bool holdsSecret(const ZTKLNode* node) {
  return node->data != nullptr && node->length > 0 && node->name != nullptr &&
         sameName(node->name, kOptions[kPassword].name.data());
}

void destroyOptionNode(ZTKLNode* node) {
  if (holdsSecret(node)) wipe(node->data, static_cast<size_t>(node->length));
  delete node;
}

// Gives a stored option node the value `data` of `length` bytes (length >= 0), exactly as a
// new ZTKLNode(name, length, data) would hold it; an old secret is wiped first.  The
// buffer is kept when the length stays the same.
void refillOptionNode(ZTKLNode* node, const void* data, int length) {
  if (holdsSecret(node)) wipe(node->data, static_cast<size_t>(node->length));
  if (node->length != length || node->data == nullptr) {
    if (node->length != 0) std::free(node->data);
    node->data = nullptr;
    node->length = length;
    if (length > 0) node->data = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  }
  if (node->data == nullptr) return;
  if (data != nullptr) {
    std::memcpy(node->data, data, static_cast<size_t>(length));
  } else {
    std::memset(node->data, 0, static_cast<size_t>(length));
  }
  node->data[length] = '\0';
}

// Unlinks `node`, a member of `list`, exactly as ZTKDList::remove does (the cursor moves
// to the following node), without walking the list to prove the membership.
void detach(ZTKDList* list, ZTKLNode* node) {
  if (node == list->current) list->current = node->next;
  if (node->prev != nullptr) node->prev->next = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  if (list->first == node) list->first = node->next;
  if (list->last == node) list->last = node->prev;
  node->next = nullptr;
  node->prev = nullptr;
}

// Stores `length` bytes of `data` (length >= 0) under `name` at the end of the list:
// `found`, the first node of that name, takes the value and moves there; without one a
// new node is appended.  The list is created when there is none.
void storeNode(TXRClient& client, ZTKLNode* found, const char* name, const void* data, int length) {
  if (client.optionList == nullptr) client.optionList = new ZTKDList("ZTK_ROVA");
  ZTKDList* list = client.optionList;
  if (found != nullptr) {
    // The stored node takes the new value and moves to the end of the list, as a new node
    // of the same name would: the reason options are stored after every call, and
    // reusing their nodes spares two allocations each time.
    detach(list, found);
    refillOptionNode(found, data, length);
    list->addNode(found);
    return;
  }
  list->addNode(new ZTKLNode(name, length, data));
}

// True when `node` holds `length` bytes of `data` (length >= 0) exactly as
// refillOptionNode would leave them.
bool holds(const ZTKLNode* node, const char* data, int length) {
  if (node->length != length) return false;
  if (node->data == nullptr) return length == 0;
  return (length == 0 || std::memcmp(node->data, data, static_cast<size_t>(length)) == 0) &&
         node->data[length] == '\0';
}

// REASONMSG and REASONDIAG as `err` gives them: the latest text (none without an error)
// and the history's export text.
class Reasons {
 public:
  explicit Reasons(ZTKError* err)
      : message_(errorCode(err) != 0 ? err->text : nullptr),
        // An empty history exports as an empty text: REASONDIAG is then stored empty
        // without building the 2000-byte block first.
        diag_(err->count > 0 ? err->exportText() : nullptr),
        messageLength_(message_ != nullptr ? static_cast<int>(std::strlen(message_)) : 0),
        diagLength_(diag_ != nullptr ? static_cast<int>(std::strlen(diag_)) : 0) {}
  ~Reasons() { std::free(diag_); }
  Reasons(const Reasons&) = delete;
  Reasons& operator=(const Reasons&) = delete;

  // True when the reason nodes `found` end the list in that order and hold these values
  // already: storing them again would change nothing but the cursor.
  bool inPlace(ZTKDList* list, const StoredNodes& found) const {
    ZTKLNode* msg = found.reasonMsg;
    ZTKLNode* dia = found.reasonDiag;
    return list != nullptr && msg != nullptr && dia != nullptr && list->last == dia &&
           dia->prev == msg && holds(msg, message_, messageLength_) &&
           holds(dia, diag_, diagLength_);
  }
  // Stores both into the reason nodes `found` (or new ones) at the end of the list.
  void store(TXRClient& client, const StoredNodes& found) const {
    storeNode(client, found.reasonMsg, kReasonMsg.data(), message_, messageLength_);
    storeNode(client, found.reasonDiag, kReasonDiag.data(), diag_, diagLength_);
  }

 private:
  const char* message_;
  char* diag_;
  int messageLength_;
  int diagLength_;
};

// REASONMSG and REASONDIAG from `err`, into the reason nodes `found` (or new ones).
void storeReasonNodes(TXRClient& client, ZTKError* err, bool direct, const StoredNodes& found) {
  // The operations store through setIOption, which stores only for a ZTK_ROVA client; the
  // names are upper-case already, so its upper-case copy is left out.
  if (!direct && client.clientType != ZTK_ROVA) return;
  const Reasons reasons(err);
  if (reasons.inPlace(client.optionList, found)) {
    // After an operation that changed nothing the reasons already end the list as they
    // would be stored; the cursor is set as the two moves would leave it.
    ZTKDList* list = client.optionList;
    if (list->current == found.reasonDiag || list->current == nullptr)
      list->current = found.reasonMsg;
    return;
  }
  reasons.store(client, found);
}

// Stores `length` bytes of `data` under the option `name` (as storeNode), then the reasons
// of `err` (as storeReasonNodes).  After every call that succeeds the reasons end the list
// holding what they would take again: the option's node then goes straight in front of
// them, where the two moves of the reasons would leave it, and takes the cursor where
// they would give it to it.
void storeOption(TXRClient& client, const StoredNodes& found, const char* name, const void* data,
                 int length, ZTKError* err) {
  const Reasons reasons(err);
  ZTKDList* list = client.optionList;
  if (!reasons.inPlace(list, found)) {
    storeNode(client, found.option, name, data, length);
    reasons.store(client, found);
    return;
  }
  ZTKLNode* reasonMsg = found.reasonMsg;
  ZTKLNode* node = found.option;
  if (node != nullptr) {
    detach(list, node);
    refillOptionNode(node, data, length);
  } else {
    node = new ZTKLNode(name, length, data);
  }
  node->next = reasonMsg;
  node->prev = reasonMsg->prev;
  if (node->prev != nullptr) {
    node->prev->next = node;
  } else {
    list->first = node;
  }
  reasonMsg->prev = node;
  if (list->current == nullptr || list->current == reasonMsg || list->current == found.reasonDiag)
    list->current = node;
}

}  // namespace

const char* codeText(int code) {
  for (const CodeText& row : kCodes) {
    if (row.code == code) return row.text;
  }
  return "";
}

void record(ZTKError* err, int code) {
  err->addErr(code, codeText(code));
}

const Transition& transition(Op op) {
  return kTransitions[static_cast<size_t>(op)];
}

namespace {

// The rule of the option `name` as the table compares it, upper-cased (UpperName).  Names
// come upper-case as a rule and are first compared as they are: a name that equals a row
// holds neither a lower-case letter nor a byte beyond ASCII, the only characters strupr
// changes, so its upper-case copy is itself.
const OptionRule* findRuleOf(const char* name) {
  if (name == nullptr) return nullptr;
  const auto letter = static_cast<unsigned>(static_cast<unsigned char>(name[0]) - 'A');
  if (letter < kLetters) {
    for (int8_t row : kRowsByLetter[letter]) {
      if (row < 0) break;
      if (sameName(name + 1, kOptions[row].name.data() + 1)) return &kOptions[row];
    }
  }
  const UpperName upper(name);
  return findRule(upper.view());
}

}  // namespace

const OptionRule* findRule(std::string_view name) {
  if (name.empty()) return nullptr;
  // Only the rows of the name's first letter can match.
  const auto letter = static_cast<unsigned>(static_cast<unsigned char>(name[0]) - 'A');
  if (letter >= kLetters) return nullptr;
  for (int8_t row : kRowsByLetter[letter]) {
    if (row < 0) break;
    if (kOptions[row].name == name) return &kOptions[row];
  }
  return nullptr;
}

std::string_view ruleName(int counter) {
  return kOptions[counter].name;
}

ZTKLNode* optionNode(TXRClient& client, const char* name) {
  if (client.optionList == nullptr || name == nullptr) return nullptr;
  for (ZTKLNode* n = client.optionList->first; n != nullptr; n = n->next) {
    if (n->name != nullptr && n->length != 0 && sameName(n->name, name)) return n;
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

void findOptionNodes(TXRClient& client, const char* const* names, const LetterBits& byLetter,
                     ZTKLNode** nodes, size_t count, ReasonNodes* reasons) {
  std::fill_n(nodes, count, nullptr);
  if (reasons != nullptr) *reasons = {};
  if (client.optionList == nullptr || count == 0) return;
  // A node's first letter picks the few names it may be (mostly none or one); the
  // comparison settles them.
  uint32_t missing = count == kMaxLookupNames ? ~0u : (1u << count) - 1u;
  // With the reasons the pass goes to the end: they are stored last.
  const bool toEnd = reasons != nullptr;
  for (ZTKLNode* n = client.optionList->first; n != nullptr && (missing != 0 || toEnd);
       n = n->next) {
    const char* name = n->name;
    if (name == nullptr) continue;
    if (toEnd) noteReason(n, name, *reasons);
    if (n->length == 0) continue;
    // Lowest index first; the names are distinct, so a node is the first of at most one.
    for (uint32_t candidates = byLetter[static_cast<unsigned char>(name[0]) & 31u] & missing;
         candidates != 0; candidates &= candidates - 1u) {
      const int i = std::countr_zero(candidates);
      if (sameName(name, names[i])) {
        nodes[i] = n;
        missing &= ~(1u << i);
        break;
      }
    }
  }
}

static_assert(std::size(kOptions) == kOptionRules, "one snapshot slot per option row");
static_assert(kOptions[kConnectTimeout].name == "CONNECTTIMEOUT" &&
                  kOptions[kIoTimeout].name == "IOTIMEOUT" && kOptions[kTls].name == "TLS" &&
                  kOptions[kTlsCaFile].name == "TLSCAFILE" &&
                  kOptions[kTlsServerName].name == "TLSSERVERNAME" &&
                  kOptions[kMaxReplySize].name == "MAXREPLYSIZE",
              "connection rows in table order");

OptionSnapshot::OptionSnapshot(TXRClient& client) {
  if (client.optionList == nullptr) return;
  for (ZTKLNode* n = client.optionList->first; n != nullptr; n = n->next) {
    if (n->name == nullptr) continue;
    noteReason(n, n->name, reasons_);
    if (n->length == 0) continue;
    const int row = rowNamed(n->name);
    if (row >= 0 && nodes_[static_cast<size_t>(row)] == nullptr)
      nodes_[static_cast<size_t>(row)] = n;
  }
}

void storeReasons(TXRClient& client, ZTKError* err, bool direct) {
  if (!direct && client.clientType != ZTK_ROVA) return;
  storeReasonNodes(client, err, direct, findStored(client.optionList, nullptr));
}

void storeReasons(TXRClient& client, ZTKError* err, bool direct, const ReasonNodes& reasons) {
  if (!direct && client.clientType != ZTK_ROVA) return;
  StoredNodes found;
  found.reasonMsg = reasons.message;
  found.reasonDiag = reasons.diag;
  storeReasonNodes(client, err, direct, found);
}

void wipe(void* data, size_t n) {
  explicit_bzero(data, n);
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
  if (client.transport == nullptr) return;
  static constexpr LookupNames kNames(kTransportOptionNames);
  const OptionLookup options(client, kNames);
  applyTransportSettings(client, transportOptions(options));
}

TransportOptions transportOptions(const OptionSnapshot& options) {
  return {options.text(kConnectTimeout), options.text(kIoTimeout),     options.text(kTls),
          options.text(kTlsCaFile),      options.text(kTlsServerName), options.text(kMaxReplySize)};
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
  if (converter != nullptr) transport = new TcpZepa(converter);
  // The names of the table are distinct: each default is a new node of a new list.
  optionList = new ZTKDList("ZTK_ROVA");
  for (const int8_t row : kDefaultRows) {
    const OptionRule& rule = kOptions[row];
    optionList->addNode(new ZTKLNode(rule.name.data(), static_cast<int>(rule.defaultValue.size()),
                                     rule.defaultValue.data()));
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

void TXRClient::addOption2List(const char* name, const void* data, int length) {
  if (data == nullptr || length < 0) length = 0;
  storeNode(*this, firstNamed(optionList, name), name, data, length);
}

int TXRClient::setStringOption(const char* name, const char* value, ZTKError* err) {
  LocalError local;  // built only when the caller passes no holder
  err = local.orLocal(err);
  err->reset();
  if (clientType != ZTK_ROVA) {
    record(err, 2003);
  } else {
    const OptionRule* rule = findRuleOf(name);
    if (rule == nullptr || rule->kind == Kind::Bytes) {
      record(err, 2004);
    } else if (value == nullptr) {
      record(err, 2005);
    } else if (const std::string_view v(value); !valueFits(*rule, v)) {
      reportInvalidOption(*rule, value, static_cast<int>(v.size()), err);
    } else if ((rule->refusedIn & bit(static_cast<TXRClientState>(state))) != 0) {
      record(err, rule->refusal);
    } else {
      // The upper-case name is the row's.  One pass finds the option's node and the reason
      // nodes stored after it.
      const char* upper = rule->name.data();
      const StoredNodes found = findStored(optionList, upper);
      if (rule->counter != kUncounted) ++setCount[rule->counter];
      storeOption(*this, found, upper, value, static_cast<int>(v.size()), err);
      return errorCode(err);
    }
  }
  storeReasons(*this, err, true);
  return errorCode(err);
}

int TXRClient::setByteOption(const char* name, ZTKByteValue* value, ZTKError* err) {
  LocalError local;  // built only when the caller passes no holder
  err = local.orLocal(err);
  err->reset();
  if (clientType != ZTK_ROVA) {
    record(err, 2003);
  } else {
    const OptionRule* rule = findRuleOf(name);
    if (rule == nullptr || rule->kind != Kind::Bytes) {
      record(err, 2004);
    } else if (value == nullptr) {
      record(err, 2005);
    } else if (value->data == nullptr || !lengthFits(*rule, value->length)) {
      // A length without bytes is refused too: there would be nothing to read.
      reportInvalidOption(*rule, value->data, value->length, err);
    } else {
      const char* upper = rule->name.data();
      const StoredNodes found = findStored(optionList, upper);
      if (rule->counter != kUncounted) ++setCount[rule->counter];
      storeOption(*this, found, upper, value->data, value->length, err);
      return errorCode(err);
    }
  }
  storeReasons(*this, err, true);
  return errorCode(err);
}

char* TXRClient::getStringOption(const char* name) {
  ZTKLNode* node = optionNode(*this, name);
  if (node == nullptr || node->data == nullptr) return nullptr;
  auto* copy = static_cast<char*>(std::malloc(static_cast<size_t>(node->length) + 1));
  if (copy != nullptr) {
    std::memcpy(copy, node->data, static_cast<size_t>(node->length));
    copy[node->length] = '\0';
  }
  return copy;
}

ZTKByteValue* TXRClient::getByteOption(const char* name) {
  ZTKLNode* node = optionNode(*this, name);
  if (node == nullptr || node->data == nullptr) return nullptr;
  return new ZTKByteValue(node->data, node->length);
}

void TXRClient::setIOption(const char* name, const char* value) {
  if (clientType != ZTK_ROVA) return;
  const UpperName upper(name);
  if (upper.view() != kReasonMsg && upper.view() != kReasonDiag) return;
  addOption2List(upper.c_str(), value, value != nullptr ? static_cast<int>(std::strlen(value)) : 0);
}

int TXRClient::allConnectOptionsSet(ZTKError* err) {
  LocalError local;  // built only when the caller passes no holder
  err = local.orLocal(err);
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
  LocalError local;  // built only when the caller passes no holder
  return rovaOptionsSet(*this, optionText(*this, "TRANTYPE"), local.orLocal(err)) ? 1 : 0;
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
