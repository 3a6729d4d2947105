#include <ztk/ZTKTranIn.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>

#include <ztk/ZTKDList.h>

#include "ztk_support.h"

namespace {

constexpr size_t kShortFieldMax = 8;  // user ID, group and password

void release(char*& field) {
  std::free(field);
  field = nullptr;
}

void wipeAndRelease(char*& field) {
  ztk::wipeText(field);
  release(field);
}

// Null keeps the field; anything else replaces it with a copy of at most `maxLength`.
// False when the copy could not be stored (the field is then unchanged).
bool storeKeeping(char*& field, const char* value, size_t maxLength) {
  if (value == nullptr) return true;
  char* copy = ztk::copyText(value, maxLength);
  if (copy == nullptr) return false;
  release(field);
  field = copy;
  return true;
}

// Null and "" clear the field.
bool storeClearing(char*& field, const char* value) {
  release(field);
  if (value == nullptr || *value == '\0') return true;
  field = ztk::copyText(value);
  return field != nullptr;
}

void appendHidden(ZTKDList* list, const char* nodeName, const char* value) {
  // The terminator is counted in the length of these nodes.
  int length = value != nullptr ? static_cast<int>(std::strlen(value)) + 1 : 0;
  list->addNode(ztk::newNode(nodeName, length, value));
}

}  // namespace

ZTKTranIn::ZTKTranIn(const char* name)
    : tranName(ztk::copyText(name)),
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
      attrList(new (std::nothrow) ZTKDList("ZTKTranI")),
      copyFailed(false) {
  copyFailed =
      (name != nullptr && tranName == nullptr) || attrList == nullptr || attrList->name == nullptr;
}

ZTKTranIn::~ZTKTranIn() {
  for (char** field : {&tranName, &user, &group, &host, &port, &txrName, &ruName, &inLPageName,
                       &convIDFN, &dateTime, &millisecs, &ztkTerm}) {
    release(*field);
  }
  wipeAndRelease(password);
  // The request owns its attribute list: the driver only reads it and removes the
  // hidden-field nodes it consumes, so nothing else would ever release it.
  if (attrList != nullptr) attrList->deleteAll();
  delete attrList;
}

int ZTKTranIn::execute() {
  return 0;
}

ZTKDList* ZTKTranIn::exportList() try {
  if (attrList == nullptr) return nullptr;
  // The fields of the hidden values, in the order of their names.
  static constexpr char* ZTKTranIn::*kHiddenValues[] = {
      &ZTKTranIn::convIDFN,  &ZTKTranIn::ruName,      &ZTKTranIn::dateTime,
      &ZTKTranIn::millisecs, &ZTKTranIn::inLPageName, &ZTKTranIn::ztkTerm};
  static_assert(std::size(kHiddenValues) == ztk::kHiddenFieldNames.size());
  for (std::size_t i = 0; i < ztk::kHiddenFieldNames.size(); ++i)
    appendHidden(attrList, ztk::kHiddenFieldNames[i], this->*kHiddenValues[i]);
  return attrList;
} catch (const std::bad_alloc&) {
  copyFailed = true;
  return attrList;
}

void ZTKTranIn::setUser(const char* value) {
  if (!storeKeeping(user, value, kShortFieldMax)) copyFailed = true;
}
void ZTKTranIn::setGroup(const char* value) {
  if (!storeKeeping(group, value, kShortFieldMax)) copyFailed = true;
}

void ZTKTranIn::setPassword(const char* value) {
  if (value == nullptr) return;
  char* copy = ztk::copyText(value, kShortFieldMax);
  if (copy == nullptr) {
    copyFailed = true;
    return;
  }
  wipeAndRelease(password);
  password = copy;
}

void ZTKTranIn::setHost(const char* value) {
  if (!storeKeeping(host, value, SIZE_MAX)) copyFailed = true;
}
void ZTKTranIn::setPort(const char* value) {
  if (!storeKeeping(port, value, SIZE_MAX)) copyFailed = true;
}
void ZTKTranIn::setTXR(const char* value) {
  if (!storeKeeping(txrName, value, SIZE_MAX)) copyFailed = true;
}
void ZTKTranIn::setRUname(const char* value) {
  if (!storeKeeping(ruName, value, SIZE_MAX)) copyFailed = true;
}

void ZTKTranIn::setInLPageName(const char* value) {
  if (!storeClearing(inLPageName, value)) copyFailed = true;
  if (inLPageName == nullptr || attrList == nullptr) return;
  char* listName = ztk::copyText(inLPageName);
  if (listName == nullptr) {
    copyFailed = true;
    return;
  }
  std::free(attrList->name);
  attrList->name = listName;
}

void ZTKTranIn::setConvIDFN(const char* value) {
  if (!storeClearing(convIDFN, value)) copyFailed = true;
}
void ZTKTranIn::setDateTime(const char* value) {
  if (!storeClearing(dateTime, value)) copyFailed = true;
}
void ZTKTranIn::setMillisecs(const char* value) {
  if (!storeClearing(millisecs, value)) copyFailed = true;
}
void ZTKTranIn::setZtkTerm(const char* value) {
  if (!storeClearing(ztkTerm, value)) copyFailed = true;
}

void ZTKTranIn::setAttr(const char* name, const char* value) try {
  if (name == nullptr || attrList == nullptr) return;
  ZTKLNode* node = attrList->findNamed(name);
  if (node == nullptr) {
    int length = value != nullptr ? static_cast<int>(std::strlen(value)) : 0;
    attrList->addNode(ztk::newNode(name, length, value));
    return;
  }
  release(node->data);
  node->length = 0;
  // A node of length 0 never holds data (its destructor would not release it).
  if (value != nullptr && *value != '\0') {
    node->data = ztk::copyText(value);
    if (node->data == nullptr) {
      copyFailed = true;
      return;
    }
    node->length = static_cast<int>(std::strlen(value));
  }
} catch (const std::bad_alloc&) {
  copyFailed = true;
}

char* ZTKTranIn::getAttr(const char* name) {
  ZTKLNode* node = attrList != nullptr ? attrList->findNamed(name) : nullptr;
  return node != nullptr ? node->data : nullptr;
}
