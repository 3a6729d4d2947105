/*
 * Collects the values of one transaction request as malloc'd copies and turns them into the
 * attribute list the driver works from. Two storing rules divide the setters: connection and
 * sign-on values ignore null, while the hidden-field values are cleared by null or "". Attributes
 * go straight into the list, but the hidden fields join it only in exportList, so their setters
 * have to run before that call. The list stays owned by the request, which must outlive each use
 * of it.
 */
#include <ztk/ZTKTranIn.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <ztk/ZTKDList.h>

namespace {

constexpr size_t kShortFieldMax = 8;  // user ID, group and password

// `text` must not be null. A longer text is cut, not refused: "ABCDEFGHIJ" with a maximum of 8
// gives "ABCDEFGH". SIZE_MAX means no cut. The result is null when malloc fails.
char* copyText(const char* text, size_t maxLength) {
  size_t n = std::strlen(text);
  if (n > maxLength) n = maxLength;
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy != nullptr) {
    std::memcpy(copy, text, n);
    copy[n] = '\0';
  }
  return copy;
}

void release(char*& field) {
  std::free(field);
  field = nullptr;
}

void wipeAndRelease(char*& field) {
  if (field != nullptr) {
    // Volatile keeps the compiler from dropping these writes as dead stores before the free.
    volatile char* p = field;
    while (*p != '\0') *p++ = '\0';
  }
  release(field);
}

// Null keeps the field; anything else replaces it with a copy of at most `maxLength`.
void storeKeeping(char*& field, const char* value, size_t maxLength) {
  if (value == nullptr) return;
  // Copying before the release lets `value` be the field's own current text. If the copy fails,
  // the field ends up null.
  char* copy = copyText(value, maxLength);
  release(field);
  field = copy;
}

// Null and "" clear the field.
void storeClearing(char*& field, const char* value) {
  // The old text is freed before `value` is read, so `value` must not point into this field.
  release(field);
  if (value != nullptr && *value != '\0') field = copyText(value, SIZE_MAX);
}

// "ABC" gets length 4 here, whereas setAttr gives the same text length 3. A null value still adds
// a node, with length 0.
void appendHidden(ZTKDList* list, const char* nodeName, const char* value) {
  // The terminator is counted in the length of these nodes.
  int length = value != nullptr ? static_cast<int>(std::strlen(value)) + 1 : 0;
  list->addNode(new ZTKLNode(nodeName, length, value));
}

}  // namespace

ZTKTranIn::ZTKTranIn(const char* name)
    : tranName(name != nullptr ? copyText(name, SIZE_MAX) : nullptr),
      user(nullptr),
      group(nullptr),
      host(nullptr),
      port(nullptr),
      txrName(nullptr),
      ruName(nullptr),
      inLPageName(nullptr),
      convIDFN(nullptr),
      dateTime(nullptr),
      millisecs(nullptr),
      ztkTerm(nullptr),
      password(nullptr),
      attrList(new ZTKDList("ZTKTranI")) {}

ZTKTranIn::~ZTKTranIn() {
  for (char** field : {&tranName, &user, &group, &host, &port, &txrName, &ruName, &inLPageName,
                       &convIDFN, &dateTime, &millisecs, &ztkTerm}) {
    release(*field);
  }
  wipeAndRelease(password);
  // The request owns its attribute list: the driver only reads it and removes the
  // hidden-field nodes it consumes, so nothing else would ever release it.
  attrList->deleteAll();
  delete attrList;
}

int ZTKTranIn::execute() {
  return 0;
}

// Each call appends six more nodes, so call it once per request. The caller must not delete the
// result.
ZTKDList* ZTKTranIn::exportList() {
  appendHidden(attrList, "ConvID", convIDFN);
  appendHidden(attrList, "RUName", ruName);
  appendHidden(attrList, "DateTime", dateTime);
  appendHidden(attrList, "Millisecs", millisecs);
  appendHidden(attrList, "LPageName", inLPageName);
  appendHidden(attrList, "ZTKTERM", ztkTerm);
  return attrList;
}

void ZTKTranIn::setUser(const char* value) {
  storeKeeping(user, value, kShortFieldMax);
}
void ZTKTranIn::setGroup(const char* value) {
  storeKeeping(group, value, kShortFieldMax);
}

void ZTKTranIn::setPassword(const char* value) {
  if (value == nullptr) return;
  char* copy = copyText(value, kShortFieldMax);
  wipeAndRelease(password);
  password = copy;
}

void ZTKTranIn::setHost(const char* value) {
  storeKeeping(host, value, SIZE_MAX);
}
void ZTKTranIn::setPort(const char* value) {
  storeKeeping(port, value, SIZE_MAX);
}
void ZTKTranIn::setTXR(const char* value) {
  storeKeeping(txrName, value, SIZE_MAX);
}
void ZTKTranIn::setRUname(const char* value) {
  storeKeeping(ruName, value, SIZE_MAX);
}

void ZTKTranIn::setInLPageName(const char* value) {
  storeClearing(inLPageName, value);
  if (inLPageName == nullptr) return;
  // The list takes the page's name too. Clearing the page name, or a failed copy, leaves the
  // list's previous name in place.
  char* listName = copyText(inLPageName, SIZE_MAX);
  if (listName == nullptr) return;
  std::free(attrList->name);
  attrList->name = listName;
}

void ZTKTranIn::setConvIDFN(const char* value) {
  storeClearing(convIDFN, value);
}
void ZTKTranIn::setDateTime(const char* value) {
  storeClearing(dateTime, value);
}
void ZTKTranIn::setMillisecs(const char* value) {
  storeClearing(millisecs, value);
}
void ZTKTranIn::setZtkTerm(const char* value) {
  storeClearing(ztkTerm, value);
}

void ZTKTranIn::setAttr(const char* name, const char* value) {
  if (name == nullptr) return;
  ZTKLNode* node = attrList->findNamed(name);
  if (node == nullptr) {
    int length = value != nullptr ? static_cast<int>(std::strlen(value)) : 0;
    attrList->addNode(new ZTKLNode(name, length, value));
    return;
  }
  release(node->data);
  node->length = 0;
  // A node of length 0 never holds data (its destructor would not release it).
  if (value != nullptr && *value != '\0') {
    node->data = copyText(value, SIZE_MAX);
    // The length is set only once the copy exists, so a failed allocation leaves an empty node.
    if (node->data != nullptr) node->length = static_cast<int>(std::strlen(value));
  }
}

// The text still belongs to the node: a later setAttr of the same name frees it.
char* ZTKTranIn::getAttr(const char* name) {
  ZTKLNode* node = attrList->findNamed(name);
  return node != nullptr ? node->data : nullptr;
}
