// Conversation control and termination of the driver.
//
// A conversational host transaction spans several web requests.  Between them it lives in
// three places: the host (its 16-byte conversation ID), the state file (named by the ConvID
// string) and the six hidden fields of the page last sent.  The set-up hook rebuilds the
// conversation from the hidden fields and checks it against the state file; the
// post-processing hook creates, rewrites or deletes the file after the host's reply; the
// hidden-field nodes carry the conversation into the next page; killConversation ends a
// failed request's conversation on the host.
#include <ztk/TXRClient.h>
#include <ztk/ZTKConvState.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKSegments.h>
#include <ztk/ZTKTran.h>
#include <ztk/ZTKTranIn.h>
#include <ztk/ZTKUtil.h>
#include <ztk/ztkpgf.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "ztk_support.h"
#include "ztkconversation.h"
#include "ztktran_codes.h"
#include "ztktran_work.h"

namespace {

using Code = ztk::TranCode;

constexpr const char* kNewConversation = "ZTKINIT";
constexpr const char* kEndedConversation = "ZTKEXIT";
constexpr const char* kContinue = "ZTKCONT";
constexpr const char* kInConversation = "INCONVERSATION";
constexpr const char* kNotInConversation = "NOTINCONVERSATION";
constexpr int kIdSize = 16;
constexpr int kHalf = 8;

// The six hidden fields, in the order they are taken from the form and given to the page.
enum class Hidden { ConvID, RUName, DateTime, Millisecs, LPageName, ZTKTerm };

struct HiddenField {
  Hidden which;
  const char* name;  // the form field
  Code missing;      // recorded, followed by 1003, when the field is absent or empty
};

constexpr auto& kNames = ztk::kHiddenFieldNames;
constexpr HiddenField kHiddenFields[] = {
    {Hidden::ConvID, kNames[0], Code::ConvIdFieldMissing},
    {Hidden::RUName, kNames[1], Code::RuNameFieldMissing},
    {Hidden::DateTime, kNames[2], Code::DateTimeFieldMissing},
    {Hidden::Millisecs, kNames[3], Code::MillisecsFieldMissing},
    {Hidden::LPageName, kNames[4], Code::InLPageNameFieldMissing},
    {Hidden::ZTKTerm, kNames[5], Code::ZtkTermFieldMissing},
};
constexpr std::size_t kDefaultTextMax = 100;
constexpr int kStateNoStorage = ztk::codeNumber(Code::StateNoStorage);
constexpr int kNameTaken = ztk::codeNumber(Code::StateFileExists);

bool same(const char* a, const char* b) {
  return a && b && std::strcmp(a, b) == 0;
}

using Text = ztk::MallocPtr<char>;

// The client's option `name` (upper case) as a copy, null when it has none.  A null copy
// of an option that the client holds is storage running out, not an absent option.
void requireCopyOfHeld(TXRClient* client, const char* name, const void* copy) {
  if (copy != nullptr || client->optionList == nullptr) return;
  for (const ZTKLNode* n = client->optionList->first; n != nullptr; n = n->next)
    if (n->length > 0 && same(n->name, name)) throw std::bad_alloc();
}

Text optionCopy(TXRClient* client, const char* name) {
  Text got(client->getStringOption(name));
  requireCopyOfHeld(client, name, got.get());
  return got;
}

bool optionIs(TXRClient* client, const char* name, const char* value) {
  Text got = optionCopy(client, name);
  return same(got.get(), value);
}

// "ZTKINIT" (0) or a decimal number of at most `max`; anything else is refused.
template <typename T>
bool parseStamp(const char* text, T max, T* out) {
  if (same(text, kNewConversation)) {
    *out = 0;
    return true;
  }
  return ztk::parseDecimal<T>(text, max, *out);
}

// The 16 bytes of a host conversation ID from its two halves; an absent half stays blank.
void joinHalves(const unsigned char* p1, const unsigned char* p2, unsigned char* id) {
  std::memset(id, ' ', kIdSize);
  if (p1) std::memcpy(id, p1, kHalf);
  if (p2) std::memcpy(id + kHalf, p2, kHalf);
}

int setConvID(TXRClient* client, const unsigned char* id, ZTKError* err) {
  ZTKByteValue value(id, kIdSize);
  ztk::requireStored(value.data);
  return client->setByteOption("CONVID", &value, err);
}

// The client's CONVID as 16 bytes (a shorter value padded with blanks); false when absent.
bool clientConvID(TXRClient* client, unsigned char* id) {
  std::memset(id, ' ', kIdSize);
  std::unique_ptr<ZTKByteValue> value(client->getByteOption("CONVID"));
  requireCopyOfHeld(client, "CONVID", value != nullptr ? value->data : nullptr);
  if (!value || !value->data || value->length <= 0) return false;
  std::memcpy(id, value->data, static_cast<std::size_t>(std::min(value->length, kIdSize)));
  return true;
}

bool allBlank(const unsigned char* id) {
  for (int i = 0; i < kIdSize; ++i)
    if (id[i] != ' ') return false;
  return true;
}

void stampNow(ZTKTranWork& w) {
  ZTKtimeb now{};
  w.util->ZTKftime(&now);
  w.state->setDateTime(now.seconds);
  w.state->setMillisecs(now.millitm);
}

// Copies the connection the client used into the state: host, port and data store.
void takeConnection(ZTKTranWork& w) {
  if (Text host = optionCopy(w.client, "HOSTNAME")) w.state->setHostName(host.get(), w.error);
  if (Text port = optionCopy(w.client, "PORT")) {
    uint16_t number = 0;
    w.state->setPort(ztk::parseDecimal<uint16_t>(port.get(), UINT16_MAX, number) ? number : 0);
  }
  if (Text store = optionCopy(w.client, "TXRNAME")) w.state->setDataStore(store.get(), w.error);
}

void addText(ZTKDList* list, const char* name, const char* text) {
  list->addNode(ztk::newNode(name, static_cast<int>(std::strlen(text)), text));
}

}  // namespace

ZTKConvState* ZTKTran::buildStateObj(ZTKDList* formValues, const char* installDir,
                                     ZTKError* err) try {
  if (!formValues || !installDir) {
    record(err, Code::HiddenFieldsMissing);
    return nullptr;
  }
  std::unique_ptr<ZTKConvState> state(new ZTKConvState(installDir));
  for (const HiddenField& f : kHiddenFields) {
    ZTKLNode* node = formValues->findNamed(f.name);
    // Node data always ends in a NUL; the exported hidden values count it in their length.
    const char* value = node && node->length > 0 ? node->data : nullptr;
    bool stored = value && *value;
    if (stored) {
      switch (f.which) {
        case Hidden::ConvID:
          state->setConvID(value, err);
          break;
        case Hidden::RUName:
          state->setRUName(value, err);
          break;
        case Hidden::LPageName:
          state->setInLPageName(value, err);
          break;
        case Hidden::ZTKTerm:
          state->setZTKTerm(value, err);
          break;
        case Hidden::DateTime: {
          int64_t seconds = 0;
          stored = parseStamp<int64_t>(value, std::numeric_limits<int64_t>::max(), &seconds);
          if (stored) state->setDateTime(seconds);
          break;
        }
        case Hidden::Millisecs: {
          uint16_t millis = 0;
          stored = parseStamp<uint16_t>(value, std::numeric_limits<uint16_t>::max(), &millis);
          if (stored) state->setMillisecs(millis);
          break;
        }
      }
      if (err->error() != 0) return state.release();  // a setter refused the value
    }
    if (!stored) {
      // Absent, empty, or a time stamp that is no number: the hidden fields are not ours.
      record(err, f.missing);
      record(err, Code::HiddenFieldsMissing);
      return state.release();
    }
    delete formValues->remove(node);
  }
  return state.release();
} catch (const std::bad_alloc&) {
  err->addErr(0, "ZTKTran::buildStateObj");
  record(err, Code::NoStorage);
  return nullptr;
}

int ZTKTran::isDefaultLPage(const char* pageName, ZTKDList* outputFields, ZTKError* err) {
  if (!pageName) return 0;
  bool isDefault = false;
  for (const char* page : ztk::kPageClassNames)
    isDefault = isDefault || std::strcmp(pageName, page) == 0;
  if (!isDefault) return 0;
  char text[kDefaultTextMax + 1] = {};
  std::size_t used = 0;
  for (ZTKLNode* n = outputFields ? outputFields->first : nullptr; n && used < kDefaultTextMax;
       n = n->next) {
    std::size_t take = n->data && n->length > 0 ? static_cast<std::size_t>(n->length) : 0;
    if (take > kDefaultTextMax - used) take = kDefaultTextMax - used;
    std::memcpy(text + used, n->data, take);
    used += take;
  }
  if (err) record(err, Code::HostMessage, text);
  return 1;
}

int ztkConversationSetUp(ZTKTranWork& w) {
  ZTKError* err = w.error;
  w.state = w.tran->buildStateObj(w.formValues, w.installDir, err);
  if (err->error() != 0) return err->error();
  ZTKConvState* s = w.state;

  if (same(s->getConvID(), kNewConversation)) {
    if (w.client->setStringOption("CONVSTATE", kNotInConversation, err) != 0) return err->error();
  } else {
    if (w.client->setStringOption("CONVSTATE", kInConversation, err) != 0) return err->error();
    if (!same(s->getZTKTerm(), kContinue)) {
      // The user asks to end the conversation: the termination sends the abort.
      ZTKError scratch(nullptr);
      ZTKConvState file(w.installDir, w.request ? w.request->getConvIDFN() : nullptr, &scratch);
      if (scratch.error() == kStateNoStorage) throw std::bad_alloc();
      record(err, scratch.error() == 0 ? Code::TerminationSent : Code::ConversationTerminated);
      return err->error();
    }
    if (s->isInSync(err, &w.fileConvID, &w.fileRUName) != 1) {
      // Out of storage is no violation of the protocol.
      if (err->error() == kStateNoStorage) return err->error();
      // Point the client at the conversation of the file, which the termination aborts.
      if (w.fileConvID) setConvID(w.client, reinterpret_cast<unsigned char*>(w.fileConvID), err);
      if (w.fileRUName && !optionIs(w.client, "RUNAME", w.fileRUName))
        w.client->setStringOption("RUNAME", w.fileRUName, err);
      record(err, Code::ProtocolViolated);
      return err->error();
    }
  }
  unsigned char id[kIdSize];
  joinHalves(s->getConvIDP1(), s->getConvIDP2(), id);
  setConvID(w.client, id, err);
  return err->error();
}

int ztkConversationPostProcess(ZTKTranWork& w) {
  ZTKError* err = w.error;
  ZTKConvState* s = w.state;
  if (!s) {
    err->addErr(0, "ZTKTran::doTXR");
    record(err, Code::InternalError);
    return err->error();
  }
  if (!optionIs(w.client, "CONVSTATE", kInConversation)) {
    err->logMsg(TRN, "Processing end of conversation");
    s->deleteState(err);
    err->reset();  // a conversation without a file (one screen) is no error
    return 0;
  }

  unsigned char id[kIdSize];
  const bool hostGaveID = clientConvID(w.client, id) && !allBlank(id);
  w.hostConvIDP1 = static_cast<char*>(std::malloc(kHalf));
  w.hostConvIDP2 = static_cast<char*>(std::malloc(kHalf));
  if (!w.hostConvIDP1 || !w.hostConvIDP2) {
    record(err, Code::NoStorage);
    return err->error();
  }
  std::memcpy(w.hostConvIDP1, id, kHalf);
  std::memcpy(w.hostConvIDP2, id + kHalf, kHalf);

  if (same(s->getConvID(), kNewConversation) && hostGaveID) {
    err->logMsg(TRN, "Processing 1st iteration of conversation");
    // Until the file is written the state keeps "ZTKINIT": a failure then aborts the
    // conversation the host has just handed out, never the one a file of that name holds.
    auto unrecorded = [&](std::optional<Code> code) {
      ZTKError ignored(nullptr);
      s->setConvID(kNewConversation, &ignored);
      if (code) record(err, *code);
      return err->error();
    };
    char* name = static_cast<char*>(w.keep(w.util->getConvIDString(w.hostConvIDP2)));
    if (!name) {
      record(err, Code::NoStateFileName);
      return err->error();
    }
    s->setConvID(name, err);
    if (err->error() == kStateNoStorage) return err->error();
    if (err->error() != 0)
      return unrecorded(Code::ConversationNameNotUsable);  // a name of 9 or 10 characters
    s->setConvIDP1(w.hostConvIDP1);
    s->setConvIDP2(w.hostConvIDP2);
    if (!s->getConvIDP1() || !s->getConvIDP2()) return unrecorded(Code::NoStorage);
    stampNow(w);
    s->setInLPageName(w.format->getNextInLPageName(w.outputPageName), err);
    if (err->error() != 0) return unrecorded(std::nullopt);
    try {
      takeConnection(w);
    } catch (const std::bad_alloc&) {
      return unrecorded(Code::NoStorage);
    }
    if (err->error() != 0) return unrecorded(std::nullopt);
    s->saveState(err);
    if (err->error() == kNameTaken) return unrecorded(Code::ConversationNameTaken);
    if (err->error() != 0) return unrecorded(std::nullopt);
    return 0;
  }

  // A further reply: the host must still be in the conversation of the state file.
  const unsigned char* p1 = s->getConvIDP1();
  const unsigned char* p2 = s->getConvIDP2();
  if (!p1 || !p2 || std::memcmp(p1, w.hostConvIDP1, kHalf) != 0 ||
      std::memcmp(p2, w.hostConvIDP2, kHalf) != 0) {
    record(err, Code::ProtocolViolated);
    return err->error();
  }
  err->logMsg(TRN, "Processing next iteration of conversation");
  stampNow(w);
  if (w.tran->isDefaultLPage(w.outputPageName, w.outputFields, err) == 1) return err->error();
  const char* next = w.format->getNextInLPageName(w.outputPageName);
  if (!next) {
    record(err, Code::NextInputLPageMissing);
    return err->error();
  }
  s->setInLPageName(next, err);
  if (err->error() != 0) return err->error();
  s->updateState(err);
  if (err->error() != 0 && err->error() != kStateNoStorage) record(err, Code::ProtocolViolated);
  return err->error();
}

void ztkConversationHiddenFields(ZTKTranWork& w) {
  ZTKConvState* s = w.state;
  ZTKDList* out = w.outputFields;
  if (!s || !out || !w.client) return;
  const char* convID =
      optionIs(w.client, "CONVSTATE", kNotInConversation) ? kEndedConversation : s->getConvID();
  if (convID) addText(out, kNames[0], convID);
  if (s->getRUName()) addText(out, kNames[1], s->getRUName());
  // Decimal as ZTKUtil::itoa writes it, but wide enough for time stamps after 2038.
  addText(out, kNames[2], std::to_string(s->getDateTime()).c_str());
  addText(out, kNames[3], std::to_string(s->getMillisecs()).c_str());
  if (s->getInLPageName()) addText(out, kNames[4], s->getInLPageName());
  if (s->getZTKTerm()) addText(out, kNames[5], s->getZTKTerm());
}

namespace {

// Sends the abort of the state's conversation.  True when it went out; `scratch` keeps
// the reason when not.
//
// A first page ("ZTKINIT" still the state's ConvID) has no file of its own: the host's
// conversation is aborted by the ID it has just handed out, and no file is read for it or
// deleted, so that a file already under the name the ID makes (another user's
// conversation) stays as it is.
bool abortConversation(ZTKConvState* state, TXRClient* client, const char* installDir,
                       int connected, ZTKError* scratch) {
  if (!client || !optionIs(client, "TRANTYPE", "CONVERSATION")) return false;
  if (!state || !state->getConvID()) return false;
  Text convID(ztk::copyText(state->getConvID()));
  if (!convID) return false;
  const bool handedOut = same(convID.get(), kNewConversation);

  unsigned char id[kIdSize];
  ZTKConvState file(installDir, convID.get(), scratch);
  const char* fileRUName = file.getRUName();
  if (handedOut || scratch->error() != 0) {
    // No file to read, but this request learned the host's ID itself (from the file before
    // it vanished, or from the host's first reply before the file could be written): the
    // host conversation is open all the same, so it is aborted with that ID.
    unsigned char held[kIdSize];
    if (!optionIs(client, "CONVSTATE", kInConversation) || !clientConvID(client, held) ||
        allBlank(held))
      return false;
    std::memcpy(id, held, kIdSize);
    fileRUName = nullptr;
  } else {
    joinHalves(file.getConvIDP1(), file.getConvIDP2(), id);
  }
  setConvID(client, id, scratch);

  Text ruName = optionCopy(client, "RUNAME");
  if (!ruName && connected == 0 && fileRUName) {
    scratch->reset();
    client->setStringOption("RUNAME", fileRUName, scratch);
  }
  scratch->reset();
  bool sent = false;
  if (connected == 1) {
    sent = client->exitConversation(ZTK_ABORT, scratch) == 0 && scratch->error() == 0;
    if (!sent) {
      // The open connection is stuck in the middle of an exchange (a reply cut short,
      // refused or failed): it is dropped and the abort goes over a new one.
      scratch->reset();
      client->disconnect(scratch);
      scratch->reset();
    }
  }
  if (!sent) {
    if (client->connect(scratch) != 0 || scratch->error() != 0) return false;
    if (client->exitConversation(ZTK_ABORT, scratch) != 0 || scratch->error() != 0) return false;
  }

  if (!handedOut) {
    ZTKError ignored(nullptr);
    state->deleteState(&ignored);
  }
  return true;
}

}  // namespace

ZTKError* ZTKTran::killConversation(ZTKConvState* state, TXRClient* client, const char* installDir,
                                    int connected, ZTKError* requestError) {
  auto* result = new (std::nothrow) ZTKError(nullptr);
  if (result == nullptr) return nullptr;
  ZTKError scratch(nullptr);
  bool aborted = false;
  try {
    aborted = abortConversation(state, client, installDir, connected, &scratch);
  } catch (const std::bad_alloc&) {
    scratch.addErr(0, "ZTKTran::killConversation");
  }
  if (!aborted) {
    result->addErr(scratch.error(), scratch.error() != 0 ? scratch.errorStr() : nullptr);
    record(result, Code::TerminationFailed);
  }
  if (requestError) result->addErr(requestError->error(), requestError->errorStr());
  return result;
}
