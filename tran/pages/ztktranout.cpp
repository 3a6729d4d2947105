#include <ztk/ZTKTranOut.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include <ztk/ZTKDList.h>

#include "ztk_support.h"

#include "ztkpagestext.h"

namespace {

struct PageKind {
  const char* name;
  uint8_t kind;
};

constexpr auto& kPages = ztk::kPageClassNames;
constexpr PageKind kPageKinds[] = {
    {"ZTKErrOut", 1}, {kPages[0], 2}, {kPages[1], 3}, {kPages[2], 4},
    {kPages[3], 5},   {kPages[4], 6}, {kPages[5], 7},
};
constexpr uint8_t kOtherName = 0;
constexpr uint8_t kNoName = 8;

uint8_t kindOf(const char* name) {
  if (name == nullptr) return kNoName;
  for (const PageKind& row : kPageKinds) {
    if (std::strcmp(row.name, name) == 0) return row.kind;
  }
  return kOtherName;
}

using ztk::copyText;

// The error page's sizing: the frame fits in the base, each row's label and line end in
// its own allowance.
constexpr std::size_t kErrPageBase = 80;
constexpr std::size_t kErrRowAllowance = 80;

struct ErrRow {
  const char* label;
  char* ZTKErrOut::*field;
  const char* listName;
};

constexpr ErrRow kErrRows[] = {
    {"<TR><TD><STRONG>Return Code</STRONG><TD>", &ZTKErrOut::returnCode, "errCode"},
    {"<TR><TD><STRONG>Message</STRONG><TD>", &ZTKErrOut::message, "errString"},
    {"<TR><TD><STRONG>Diagnostic Information</STRONG><TD>", &ZTKErrOut::diagnostic, "errBuffer"},
};

}  // namespace

ZTKTranOut::ZTKTranOut(const char* name)
    : convID(nullptr),
      ruName(nullptr),
      dateTime(nullptr),
      millisecs(nullptr),
      lPageName(nullptr),
      pageName(copyText(name)),
      outputKind(kindOf(name)),
      attrList(&ownList),
      copyFailed(name != nullptr && pageName == nullptr),
      ownList("ZTKTranO") {}

ZTKTranOut::~ZTKTranOut() {
  std::free(pageName);  // the own list goes with the page: always empty, nothing adds nodes to it
}

void ZTKTranOut::importList(ZTKDList* list) {
  attrList = list;
  if (list == nullptr) return;
  struct Hidden {
    const char* name;
    char* ZTKTranOut::*field;
  };
  static constexpr Hidden kHidden[] = {
      {ztk::kHiddenFieldNames[0], &ZTKTranOut::convID},
      {ztk::kHiddenFieldNames[1], &ZTKTranOut::ruName},
      {ztk::kHiddenFieldNames[2], &ZTKTranOut::dateTime},
      {ztk::kHiddenFieldNames[3], &ZTKTranOut::millisecs},
      {ztk::kHiddenFieldNames[4], &ZTKTranOut::lPageName},
  };
  for (const Hidden& h : kHidden) {
    if (ZTKLNode* node = list->findNamed(h.name)) this->*h.field = node->data;
  }
}

char* ZTKTranOut::getAttr(const char* name) {
  if (attrList == nullptr || name == nullptr) return nullptr;
  ZTKLNode* node = attrList->findNamed(name);
  return node != nullptr ? node->data : nullptr;
}

char* ZTKTranOut::genHTML() {
  return nullptr;
}
ZTKLNode* ZTKTranOut::genList() {
  return nullptr;
}
void* ZTKTranOut::genDisplayList() {
  return nullptr;
}
int ZTKTranOut::displayLpg(void*) {
  return 0;
}

ZTKErrOut::ZTKErrOut(ZTKDList* errList)
    : ZTKTranOut("ZTKErrOut"), returnCode(nullptr), message(nullptr), diagnostic(nullptr) {
  if (errList == nullptr) return;
  for (const ErrRow& row : kErrRows) {
    ZTKLNode* node = errList->removeFirst();
    if (node == nullptr) break;
    this->*row.field = copyText(node->data);
    if (node->data != nullptr && this->*row.field == nullptr) copyFailed = true;
    delete node;
  }
}

ZTKErrOut::ZTKErrOut(int code, const char* text)
    : ZTKTranOut("ZTKErrOut"), returnCode(nullptr), message(copyText(text)), diagnostic(nullptr) {
  char digits[12];  // any int in decimal
  std::snprintf(digits, sizeof digits, "%d", code);
  returnCode = copyText(digits);
  if (returnCode == nullptr || (text != nullptr && message == nullptr)) copyFailed = true;
}

ZTKErrOut::~ZTKErrOut() {
  std::free(returnCode);
  std::free(message);
  std::free(diagnostic);
}

char* ZTKErrOut::genHTML() {
  if (copyFailed) return nullptr;
  std::size_t size = kErrPageBase;
  for (const ErrRow& row : kErrRows) {
    if (const char* value = this->*row.field) {
      size += ztk::page::escapedSize(value) + kErrRowAllowance;
    }
  }
  ztk::page::PageText page(size);
  page.append(ztk::page::kFrameHead);
  for (const ErrRow& row : kErrRows) {
    const char* value = this->*row.field;
    if (value == nullptr) continue;
    page.append(row.label);
    page.appendEscaped(value);
    page.append("\n");
  }
  page.append(ztk::page::kFrameTail);
  return page.release();
}

ZTKLNode* ZTKErrOut::genList() try {
  ztk::NodeChain chain;
  for (const ErrRow& row : kErrRows) {
    const char* value = this->*row.field;
    int length = value != nullptr ? static_cast<int>(std::strlen(value)) : 0;
    chain.append(ztk::newNode(row.listName, length, value));
  }
  return chain.release();
} catch (const std::bad_alloc&) {
  return nullptr;
}
