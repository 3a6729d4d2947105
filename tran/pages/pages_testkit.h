// Test helpers for the request and page objects: owned lists, node chains and texts.
#ifndef ZTK_TRAN_PAGES_TESTKIT_H
#define ZTK_TRAN_PAGES_TESTKIT_H

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <ztk/ZTKDList.h>

namespace ztk::testkit::pages {

// Lets a unique_ptr own a list together with its nodes. A unique_ptr does not call its deleter for
// a null pointer, so `list` needs no check.
struct ListDeleter {
  void operator()(ZTKDList* list) const {
    // The nodes must go while the list object still exists to reach them.
    list->deleteAll();
    delete list;
  }
};
using ListPtr = std::unique_ptr<ZTKDList, ListDeleter>;

// For nodes linked by `next` with no list around them, as genList returns them.
struct ChainDeleter {
  void operator()(ZTKLNode* node) const {
    while (node != nullptr) {
      // Read before the delete, since the node's memory is gone afterwards.
      ZTKLNode* next = node->next;
      delete node;
      node = next;
    }
  }
};
using ChainPtr = std::unique_ptr<ZTKLNode, ChainDeleter>;

// Releases with free; the default deleter of unique_ptr would use delete, which does not fit a
// malloc'd text.
struct TextDeleter {
  void operator()(char* text) const { std::free(text); }
};
using TextPtr = std::unique_ptr<char, TextDeleter>;

// One node to build: a null name is allowed; `data` may hold zero bytes.
struct NodeSpec {
  const char* name;
  std::string data;
};

// Takes nodes written in braces at the call; makeList(name, {}) also lands here and gives a list
// without nodes.
inline ListPtr makeList(const char* name, std::initializer_list<NodeSpec> nodes) {
  ListPtr list(new ZTKDList(name));
  for (const NodeSpec& n : nodes) {
    // The length comes from the string's size, not from a zero byte, so "A\0B" built with length 3
    // gives a node of length 3.
    list->addNode(new ZTKLNode(n.name, static_cast<int>(n.data.size()), n.data.data()));
  }
  return list;
}

// The same for nodes gathered at run time, for example in a loop.
inline ListPtr makeList(const char* name, const std::vector<NodeSpec>& nodes) {
  ListPtr list(new ZTKDList(name));
  for (const NodeSpec& n : nodes) {
    list->addNode(new ZTKLNode(n.name, static_cast<int>(n.data.size()), n.data.data()));
  }
  return list;
}

// Names in list order; a node without a name appears as "<null>" so that it keeps its place.
inline std::vector<std::string> nodeNames(ZTKDList* list) {
  std::vector<std::string> names;
  for (ZTKLNode* n = list->first; n != nullptr; n = n->next) {
    names.emplace_back(n->name != nullptr ? n->name : "<null>");
  }
  return names;
}

// A null text becomes "<null>", so a genHTML that returned null shows up as a failed comparison
// instead of a crash.
inline std::string text(const TextPtr& t) {
  return t ? std::string(t.get()) : "<null>";
}

}  // namespace ztk::testkit::pages

#endif
