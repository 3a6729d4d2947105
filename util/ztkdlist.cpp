#include <ztk/ZTKDList.h>

#include <cstdlib>
#include <cstring>

#include "ztk_support.h"

namespace {

// Whether `node` is reached from `first` through the next links.
inline bool reaches(const ZTKLNode* first, const ZTKLNode* node) {
  for (const ZTKLNode* n = first; n != nullptr; n = n->next)
    if (n == node) return true;
  return false;
}

// Takes the front node off a list given by its links and hands it back alone (null for an
// empty list): the cursor and the last node follow the front when they were on it.
inline ZTKLNode* unlinkFirst(ZTKLNode*& first, ZTKLNode*& last, ZTKLNode*& current) {
  ZTKLNode* node = first;
  if (node == nullptr) return nullptr;
  first = node->next;
  if (first != nullptr) first->prev = nullptr;
  if (last == node) last = first;
  if (current == node) current = first;
  node->next = nullptr;
  node->prev = nullptr;
  return node;
}

}  // namespace

ZTKLNode::ZTKLNode(const char* name, int length, const void* data)
    : name(ztk::copyText(name)), length(length), data(nullptr), next(nullptr), prev(nullptr) {
  // A negative length holds no data; null data gives zero bytes.
  if (length > 0) this->data = ztk::copyBytes(data, static_cast<size_t>(length));
}

ZTKLNode::~ZTKLNode() {
  std::free(name);
  if (length != 0) std::free(data);
}

ZTKDList::ZTKDList(const char* name)
    : name(ztk::copyText(name)),
      nextList(nullptr),
      prevList(nullptr),
      first(nullptr),
      last(nullptr),
      current(nullptr) {}

ZTKDList::~ZTKDList() {
  std::free(name);
}

ZTKDList* ZTKDList::getNextList() {
  return nextList;
}
ZTKDList* ZTKDList::getPrevList() {
  return prevList;
}

int ZTKDList::insertList(ZTKDList* other) {
  other->nextList = nextList;
  if (nextList != nullptr) nextList->prevList = other;
  other->prevList = this;
  nextList = other;
  return 0;
}

int ZTKDList::addList(ZTKDList* other) {
  ZTKDList* tail = this;
  while (tail->nextList != nullptr) tail = tail->nextList;
  tail->nextList = other;
  other->prevList = tail;
  return 0;
}

ZTKLNode* ZTKDList::findNamed(const char* name) {
  if (name == nullptr) return nullptr;
  // The first two letters are compared before the call: most names in a list differ
  // there (option names such as PORT and PASSWORD share only their first).  Both letters
  // of `name` are read once.
  const char lead = name[0];
  if (lead == '\0') {
    for (ZTKLNode* n = first; n != nullptr; n = n->next)
      if (n->name != nullptr && n->name[0] == '\0') return n;
    return nullptr;
  }
  const char second = name[1];
  for (ZTKLNode* n = first; n != nullptr; n = n->next) {
    const char* other = n->name;
    // other[1] exists once other[0] matched a letter that is not the terminator.
    if (other == nullptr || other[0] != lead || other[1] != second) continue;
    if (second == '\0' || std::strcmp(other + 2, name + 2) == 0) return n;
  }
  return nullptr;
}

ZTKLNode* ZTKDList::getFirst() {
  if (first != nullptr) current = first;
  return first;
}

ZTKLNode* ZTKDList::getLast() {
  if (last != nullptr) current = last;
  return last;
}

ZTKLNode* ZTKDList::getNext(ZTKLNode* node) {
  if (node == nullptr) return nullptr;
  if (node != current && !reaches(first, node)) return nullptr;
  current = node->next;
  return current;
}

ZTKLNode* ZTKDList::getPrev(ZTKLNode* node) {
  if (node == nullptr) return nullptr;
  if (node != current && !reaches(first, node)) return nullptr;
  current = node->prev;
  return current;
}

int ZTKDList::addNode(ZTKLNode* node) {
  if (first == nullptr) {
    first = last = current = node;
    node->prev = nullptr;
    return 0;
  }
  node->prev = last;
  last->next = node;
  last = node;
  if (current == nullptr) current = node;
  return 0;
}

ZTKLNode* ZTKDList::removeFirst() {
  return unlinkFirst(first, last, current);
}

ZTKLNode* ZTKDList::removeLast() {
  ZTKLNode* node = last;
  if (node == nullptr) return nullptr;
  last = node->prev;
  if (last != nullptr) last->next = nullptr;
  if (first == node) first = last;
  if (current == node) current = last;
  node->next = nullptr;
  node->prev = nullptr;
  return node;
}

ZTKLNode* ZTKDList::remove(ZTKLNode* node) {
  if (node == nullptr || !reaches(first, node)) return nullptr;
  if (node == current) current = node->next;
  if (node->prev != nullptr) node->prev->next = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  if (first == node) first = node->next;
  if (last == node) last = node->prev;
  node->next = nullptr;
  node->prev = nullptr;
  return node;
}

void ZTKDList::deleteAll() {
  // removeFirst until the list is empty, its step inlined here.
  while (ZTKLNode* node = unlinkFirst(first, last, current)) delete node;
}

ZTKLNode* ZTKDList::isMember(ZTKLNode* node) {
  return node != nullptr && reaches(first, node) ? node : nullptr;
}
