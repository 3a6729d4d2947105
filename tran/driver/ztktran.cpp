// The transaction driver: the frame of doTXR (installation directory, trace log, final
// step, error list, teardown) and its exchange path with the host.
#include <ztk/ZTKTran.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include <ztk/ZTKConverter.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKUtil.h>

#include "registry/ztk_registry.h"
#include "ztk_support.h"
#include "ztkconversation.h"
#include "ztkinstall.h"
#include "ztktran_codes.h"
#include "ztktran_work.h"

// The conversation state arrives with the conversation control; until then no request
// makes one and the teardown has none to destroy.
#if __has_include(<ztk/ZTKConvState.h>)
#define ZTK_TRAN_HAS_STATE 1
#include <ztk/ZTKConvState.h>
#else
#define ZTK_TRAN_HAS_STATE 0
#endif

#include <ztk/TXRClient.h>
#include <ztk/TcpZepa.h>
#include <ztk/ZTKSegments.h>
#include <ztk/ZTKTranIn.h>
#include <ztk/ztkpgf.h>

namespace {

using Code = ztk::TranCode;

// Codes from here on are internal details, shown to the user as 9999.
constexpr int kFirstInternalCode = 9000;

constexpr const char* kWhere = "ZTKTran::doTXR";
constexpr const char* kBaseKey = kZtkRegistryKey;
constexpr const char* kBaseValue = "BASE_DIR";
constexpr std::string_view kSubPath = "/samples/Txrzepa/Portico/";
constexpr std::size_t kBaseBufferSize = 259;
constexpr std::size_t kTracePathSize = 260;

// The local byte order as the converter counts it: 1 least significant byte first.
constexpr int kLocalByteOrder = std::endian::native == std::endian::little ? 1 : 2;

// D + "/trace/" + name + ".tmp" in `path` when it fits the 260-byte path buffer, else
// null (the request then runs without a trace log).
char* buildTracePath(const char* installDir, const char* tranName, char (&path)[kTracePathSize]) {
  const char* name = tranName ? tranName : "trace";
  std::string_view parts[] = {installDir, "/trace/", name, ".tmp"};
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  if (total + 1 > kTracePathSize) return nullptr;
  std::size_t at = 0;
  for (auto p : parts) {
    std::memcpy(path + at, p.data(), p.size());
    at += p.size();
  }
  path[at] = '\0';
  return path;
}

void destroyList(ZTKDList*& list) {
  if (!list) return;
  list->deleteAll();
  delete list;
  list = nullptr;
}

// Codes whose error-list text is the driver's own rather than the holder's latest text.
bool showsTableText(int code) {
  const char* text = ztk::kTranCodeTable.find(code);
  return code >= 1000 && code <= 1013 && text != nullptr && *text != '\0';
}

ZTKDList* buildErrorList(ZTKError* err, ZTKUtil* util) {
  struct ListDeleter {
    void operator()(ZTKDList* l) const { destroyList(l); }
  };
  std::unique_ptr<ZTKDList, ListDeleter> list(new ZTKDList("ZTKErrOut"));
  ztk::requireStored(list->name);
  int code = err->error();
  char digits[12] = {};
  util->itoa(code, digits, 10);
  list->addNode(ztk::newNode("ErrCode", static_cast<int>(std::strlen(digits)), digits));

  const char* text = showsTableText(code) ? ztk::kTranCodeTable.find(code) : err->errorStr();
  list->addNode(ztk::newNode("ErrString", text ? static_cast<int>(std::strlen(text)) : 0, text));

  ztk::MallocPtr<char> history(err->exportText());
  ztk::requireStored(history.get());
  list->addNode(
      ztk::newNode("ErrBuffer", static_cast<int>(std::strlen(history.get())), history.get()));
  return list.release();
}

// The output page name: the list's name after its first "&", or the whole name.
char* outputPageNameOf(const ZTKDList* fields) {
  if (!fields || !fields->name) return nullptr;
  const char* amp = std::strchr(fields->name, '&');
  char* copy = ztk::copyText(amp ? amp + 1 : fields->name);
  ztk::requireStored(copy);
  return copy;
}

void destroySegments(ZTKSegments*& segments) {
  if (!segments) return;
  while (ZTKSegment* s = segments->removeSegment()) delete s;
  delete segments;
  segments = nullptr;
}

// Records a failure that left no code of its own behind (a contract break of a peer).
bool failInternal(ZTKError* err) {
  err->addErr(0, kWhere);
  record(err, Code::InternalError);
  return false;
}

bool setOption(ZTKTranWork& w, const char* name, const char* value) {
  return w.client->setStringOption(name, value, w.error) == 0;
}

bool hasText(const char* s) {
  return s && *s;
}

// Gives the installation's key back (closes it unless the cache keeps it).
void releaseRegistry(ZTKTranWork& w) {
  if (!w.registryKept) ztk::reg::closeKey(w.registry);
  w.registry = nullptr;
  w.registryKept = false;
}

// The request's converter, opened for the format's language: the kept one while the
// installation cache has it, else a new one (kept after a clean open when the cache is
// on).  Returns the holder's code.
int openConverter(ZTKTranWork& w) {
  ZTKError* err = w.error;
  const ZTKCnvsn language = w.tran->mapCONVType(w.format->convType);
  if (!ztk::install::enabled()) {
    w.tran->converter = &w.converter.emplace(w.installDir);
    return w.tran->converter->open(language, kLocalByteOrder, err);
  }
  if (ZTKConverter* kept = ztk::install::converter(w.installDir, language, kLocalByteOrder)) {
    w.tran->converter = kept;
    return 0;
  }
  w.ownConverter = std::make_unique<ZTKConverter>(w.installDir);
  w.tran->converter = w.ownConverter.get();
  ZTKConverter* opened = w.ownConverter.get();
  if (opened->open(language, kLocalByteOrder, err) != 0 || err->error()) return err->error();
  ztk::install::keepConverter(w.installDir, language, kLocalByteOrder, w.ownConverter);
  w.tran->converter = opened;  // kept or still the request's own
  return 0;
}

bool setConnectionOptions(ZTKTranWork& w) {
  return ztkTranConnectionOptions(w.registry, w.client, w.error);
}

// Whether the request keeps its connection: only with a pool and outside a conversation,
// as the driver's keepConnections or else the registry value CONNTYPE says.  A CONNTYPE
// value that is not usable goes to the client, which refuses it (9907, 2005).
bool keepsConnection(ZTKTranWork& w, bool conversational, bool* keep) {
  *keep = false;
  ZTKTran* tran = w.tran;
  if (tran->connectionPool == nullptr || conversational || tran->keepConnections == 0) return true;
  if (tran->keepConnections == 1) {
    *keep = true;
    return true;
  }
  if (!w.registry) return true;
  constexpr uint32_t kRoom = 16;
  char value[kRoom] = {};
  uint32_t type = ztk::reg::typeNone;
  uint32_t size = kRoom;
  const ztk::reg::Status st = ztk::reg::queryValue(w.registry, "CONNTYPE", &type, value, &size);
  if (st != ztk::reg::Status::ok && st != ztk::reg::Status::moreData) return true;  // not set
  const bool usable =
      st == ztk::reg::Status::ok && type == ztk::reg::typeString && strnlen(value, kRoom) < kRoom;
  const std::string_view text = usable ? std::string_view(value) : std::string_view();
  if (text == "PERSISTENT") {
    *keep = true;
    return true;
  }
  if (text == "NONPERSISTENT") return true;
  return setOption(w, "CONNTYPE", usable ? value : "");
}

// Client options from the request and the format object.  A later option of the same name
// replaces the earlier one, so the conditional settings follow their defaults.
bool setClientOptions(ZTKTranWork& w) {
  ZTKTranIn* rq = w.request;
  ZTKPGFFormat* fmt = w.format;
  const bool options = fmt->tranOptions != 0;
  if (!setOption(w, "HOSTNAME", rq ? rq->getHost() : nullptr)) return false;
  if (!setOption(w, "PORT", rq ? rq->getPort() : nullptr)) return false;
  if (!setOption(w, "TXRNAME", rq ? rq->getTXR() : nullptr)) return false;
  if (!setOption(w, "RUNAME", rq ? rq->getRUName() : nullptr)) return false;
  if (rq && hasText(rq->getUser()) && !setOption(w, "USERID", rq->getUser())) return false;
  if (rq && hasText(rq->getGroup()) && !setOption(w, "GROUP", rq->getGroup())) return false;
  if (!setOption(w, "PASSDATATYPE", "PASSWORDTEXT")) return false;
  if (options && rq && rq->getPassword() && !setOption(w, "PASSWORD", rq->getPassword()))
    return false;
  if (options && fmt->binaryPassword == 1 && !setOption(w, "PASSDATATYPE", "PASSWORDBINARY"))
    return false;
  if (!setOption(w, "SYNCLEVEL", "NONE")) return false;
  if (options && fmt->syncConfirm == 1) {
    if (!setOption(w, "SYNCLEVEL", "CONFIRM")) return false;
    w.syncConfirm = true;  // no other step sets SYNCLEVEL
  }
  const bool conversational = options && fmt->nonConversational == 0;
  bool keep = false;
  if (!keepsConnection(w, conversational, &keep)) return false;
  if (!setOption(w, "CONNTYPE", keep ? "PERSISTENT" : "NONPERSISTENT")) return false;
  if (keep && w.client->transport != nullptr) w.client->transport->setPool(w.tran->connectionPool);
  if (!setConnectionOptions(w)) return false;
  if (conversational) {
    if (!setOption(w, "TRANTYPE", "CONVERSATION")) return false;
    w.conversational = true;
    return ztkConversationSetUp(w) == 0 && w.error->error() == 0;
  }
  return setOption(w, "TRANTYPE", "NONCONVERSATION");
}

// Closes the connection of a reply the client refused.  The host may drop that connection
// in answer (the negative acknowledgement under CONFIRM is the last the client sends on
// it), and an exit message gets no reply: an abort written to it could be lost without
// anyone knowing, and the conversation's record would go while the host kept it.  The
// termination then aborts over a new connection, and the record goes only once that abort
// is out.
void dropConnection(ZTKTranWork& w) {
  ZTKError ignored(nullptr);
  w.client->disconnect(&ignored);
  w.connected = 0;
}

// The exchange path: converter, client, options, input formatting, the host exchange and
// output formatting.  Returns false as soon as a step has recorded its failure.
bool runExchange(ZTKTranWork& w) {
  ZTKError* err = w.error;
  if (!w.format) return failInternal(err);
  // A request that lost one of its values is not sent at all.
  if (w.request && w.request->storageFailed()) {
    err->addErr(0, kWhere);
    record(err, Code::NoStorage);
    return false;
  }

  openConverter(w);
  if (err->error()) return false;

  w.client = &w.clientObject.emplace(ZTK_ROVA, w.tran->converter);
  if (!setClientOptions(w)) return false;
  releaseRegistry(w);  // its settings are all with the client now

  err->logMsg(TRN, "Formatting the input message");
  w.inputList = w.format->formatIn(err, w.formValues, w.tran->converter);
  if (err->error()) return false;
  if (!w.inputList || !w.inputList->first) {
    record(err, Code::NoSegments);
    return false;
  }

  w.inputSegments = new ZTKSegments(w.inputList->name);
  if (w.inputList->name && *w.inputList->name) ztk::requireStored(w.inputSegments->name);
  // Each segment takes over its node's bytes (both malloc'd, both freed with free): the
  // input list is only released after this.  A node of length 0 holds no data.
  for (ZTKLNode* n = w.inputList->first; n; n = n->next) {
    auto* segment = new ZTKSegment(nullptr, 0);
    if (n->length > 0 && n->data) {
      segment->data = reinterpret_cast<unsigned char*>(n->data);
      segment->length = n->length;
      n->data = nullptr;
      n->length = 0;
    } else {
      segment->length = n->length;
    }
    w.inputSegments->addSegment(segment);
  }

  if (w.client->connect(err) != 0) return false;
  w.connected = 1;
  if (w.client->send(w.inputSegments, err) != 0) return false;
  // The input is sent: its storage goes back now, for the reply to use.
  destroySegments(w.inputSegments);
  destroyList(w.inputList);
  if (w.client->receive(&w.outputSegments, err) != 0) {
    if (w.conversational) dropConnection(w);
    return false;
  }
  if (w.syncConfirm) {
    err->logMsg(TRN, "Sending ACK message");
    if (w.client->sendResponse(ZTK_ACK, err) != 0) return false;
  }
  if (w.client->disconnect(err) != 0) return false;
  w.connected = 0;
  // Outside a conversation nothing needs the client any more (a failure from here on has
  // no conversation to end): its storage goes back now, as each step's input does below.
  if (!w.conversational) {
    w.clientObject.reset();
    w.client = nullptr;
  }

  if (ztkTranReplyList(w.outputSegments, &w.replyList, err) != 0) return false;
  destroySegments(w.outputSegments);
  w.outputFields = w.format->formatOut(err, w.replyList);
  destroyList(w.replyList);
  if (err->error()) return false;
  if (!w.outputFields) return failInternal(err);
  if (w.conversational) {
    w.outputPageName = outputPageNameOf(w.outputFields);
    if (ztkConversationPostProcess(w) != 0) return false;
  }
  return err->error() == 0;
}

// Runs one part of the request; running out of storage in it is the request's failure
// 1004, after which the final step runs as for any other failure.
bool runStep(ZTKTranWork& w, bool (*step)(ZTKTranWork&)) {
  try {
    return step(w);
  } catch (const std::bad_alloc&) {
    w.error->addErr(0, kWhere);
    record(w.error, Code::NoStorage);
    return false;
  }
}

bool addHiddenFields(ZTKTranWork& w) {
  ztkConversationHiddenFields(w);
  return true;
}

void teardown(ZTKTranWork& w) {
  w.util = nullptr;
  releaseRegistry(w);
  w.installDir = w.tracePath = nullptr;
  if (w.converter) {
    w.converter->close(w.error);
    w.converter.reset();
  }
  if (w.ownConverter) {
    w.ownConverter->close(w.error);
    w.ownConverter.reset();
  }
  w.tran->converter = nullptr;
  w.clientObject.reset();
  w.client = nullptr;
#if ZTK_TRAN_HAS_STATE
  delete w.state;
  w.state = nullptr;
#endif
  for (char** t :
       {&w.outputPageName, &w.hostConvIDP1, &w.hostConvIDP2, &w.fileConvID, &w.fileRUName}) {
    std::free(*t);
    *t = nullptr;
  }
  for (void* t : w.temps) std::free(t);
  w.temps.clear();
  destroyList(w.inputList);
  destroyList(w.replyList);
  destroySegments(w.inputSegments);
  destroySegments(w.outputSegments);
  destroyList(w.outputFields);
  w.error->logExit(TRN, kWhere);
  if (w.requestError && w.error == &*w.requestError) {
    w.requestError.reset();
  } else {
    delete w.error;
  }
  w.error = nullptr;
}

}  // namespace

bool ztkTranConnectionOptions(ztk::reg::Key* key, TXRClient* client, ZTKError* err) {
  static constexpr const char* kNames[] = {"CONNECTTIMEOUT", "IOTIMEOUT",     "TLS",
                                           "TLSCAFILE",      "TLSSERVERNAME", "MAXREPLYSIZE"};
  constexpr uint32_t kRoom = 4096;
  if (!key) return true;
  char value[kRoom];
  for (const char* name : kNames) {
    value[0] = '\0';
    uint32_t type = ztk::reg::typeNone;
    uint32_t size = kRoom;
    const ztk::reg::Status st = ztk::reg::queryValue(key, name, &type, value, &size);
    if (st != ztk::reg::Status::ok && st != ztk::reg::Status::moreData) continue;  // not set
    const bool usable =
        st == ztk::reg::Status::ok && type == ztk::reg::typeString && strnlen(value, kRoom) < kRoom;
    if (client->setStringOption(name, usable ? value : "", err) != 0) return false;
  }
  return true;
}

int ztkTranReplyList(ZTKSegments* outputSegments, ZTKDList** replyList, ZTKError* err) {
  ZTKSegments* out = outputSegments;
  // Along the links: getNextSegment checks membership from the front on every call, which
  // would make the walk quadratic in the number of reply segments.
  for (ZTKSegment* s = out ? out->getFirstSegment() : nullptr; s; s = s->next) {
    if (s->length <= 0 || !s->data) {
      record(err, Code::NoHostData);
      return err->error();
    }
    if (!*replyList) *replyList = new ZTKDList(out->name);  // the list copies the MOD name
    if (out->name) ztk::requireStored((*replyList)->name);
    (*replyList)->addNode(ztk::newNode("SegOut", s->length, s->data));
  }
  err->logMsg(TRN, "Formatting the output message");
  if (!*replyList) record(err, Code::NoHostData);
  return err->error();
}

ZTKTran::ZTKTran(ZTKTranIn* rq)
    : request(rq), converter(nullptr), connectionPool(nullptr), keepConnections(-1) {}

ZTKTran::~ZTKTran() = default;

ZTKCnvsn ZTKTran::mapCONVType(CONVType type) {
  return type <= 13 ? static_cast<ZTKCnvsn>(type + 1) : static_cast<ZTKCnvsn>(0);
}

namespace {

// The installation directory from the driver's registry key into `buffer` (see
// getZTKPath); false when it is not found.
bool installDirInto(ztk::reg::Key* key, char (&buffer)[kBaseBufferSize]) {
  uint32_t type = ztk::reg::typeNone;
  uint32_t size = kBaseBufferSize;
  ztk::reg::Status st = ztk::reg::queryValue(key, kBaseValue, &type, buffer, &size);
  if (st != ztk::reg::Status::ok || type != ztk::reg::typeString) return false;
  // A value that leaves no room for the sub-path is refused rather than cut.
  std::size_t length = strnlen(buffer, size);
  if (length == 0 || length + kSubPath.size() + 1 > kBaseBufferSize) return false;
  std::memcpy(buffer + length, kSubPath.data(), kSubPath.size());
  buffer[length + kSubPath.size()] = '\0';
  return true;
}

}  // namespace

char* ZTKTran::getZTKPath() {
  ztk::reg::Key* key = nullptr;
  if (ztk::reg::openKey(kBaseKey, &key) != ztk::reg::Status::ok) return nullptr;
  char dir[kBaseBufferSize];
  const bool found = installDirInto(key, dir);
  ztk::reg::closeKey(key);
  if (!found) return nullptr;
  auto* copy = static_cast<char*>(std::calloc(kBaseBufferSize, 1));
  if (copy) std::memcpy(copy, dir, std::strlen(dir) + 1);
  return copy;
}

ZTKDList* ZTKTran::doTXR(ZTKDList* formValues, ZTKPGFFormat* format) {
  ZTKTranWork w;
  w.tran = this;
  w.request = request;
  w.format = format;
  w.formValues = formValues;

  w.util = &w.utilities;
  // The key is read once: for the installation directory (as getZTKPath) and later for
  // the connection settings.
  // With the installation cache on, the key is the kept one (never closed here).
  ztk::reg::Status opened = ztk::reg::Status::ok;
  if ((w.registry = ztk::install::registryKey(kBaseKey)) != nullptr) {
    w.registryKept = true;
  } else if ((opened = ztk::reg::openKey(kBaseKey, &w.registry)) != ztk::reg::Status::ok) {
    w.registry = nullptr;
  }
  if (w.registry && installDirInto(w.registry, w.installDirText)) w.installDir = w.installDirText;
  if (!w.installDir) {
    w.error = &w.requestError.emplace(nullptr);
    // A registry that could not be read for want of storage is not a missing one.
    record(w.error, opened == ztk::reg::Status::noMemory ? Code::NoStorage : Code::ZtkPathNotValid);
  } else {
    const char* name = request ? request->getTranName() : nullptr;
    w.tracePath = buildTracePath(w.installDir, name, w.tracePathText);
    // Tracing is switched on by creating the file; the cache looks for it once a second.
    w.error =
        &w.requestError.emplace(ztk::install::traceExists(w.tracePath) ? w.tracePath : nullptr);
    w.error->logEntry(TRN, kWhere);
    if (!runStep(w, runExchange) && w.error->error() == 0) {
      w.error->addErr(0, kWhere);
      record(w.error, Code::InternalError);
    }
  }

  if (w.error->error() == 0 && w.conversational) runStep(w, addHiddenFields);
  ZTKDList* result = nullptr;
  if (w.error->error() != 0) {
    if (w.error->error() >= kFirstInternalCode) record(w.error, Code::InternalError);
    try {
      // Without storage for a holder of its own the request keeps its own holder.
      if (ZTKError* carried =
              killConversation(w.state, w.client, w.installDir, w.connected, w.error)) {
        // The request's log closes here; the holder that replaces it has none.
        w.error->logExit(TRN, kWhere);
        w.requestError.reset();
        w.error = carried;
      }
      result = buildErrorList(w.error, w.util);
    } catch (const std::bad_alloc&) {
      result = nullptr;  // tried again below, once the request's storage is back
    }
  } else {
    result = w.outputFields;
    w.outputFields = nullptr;
  }
  const bool failed = result == nullptr;
  teardown(w);
  if (failed) {
    // The error list did not fit beside the request: with the request's storage released
    // it holds the shortage alone; only when even that fails is there no list.
    try {
      ZTKError shortage(nullptr);
      record(&shortage, Code::NoStorage);
      ZTKUtil util;
      result = buildErrorList(&shortage, &util);
    } catch (const std::bad_alloc&) {
      result = nullptr;
    }
  }
  return result;
}
