// ZTKDList, ZTKLNode: the named, doubly linked list that carries form values, segments,
// output fields, options and error lists between the libraries.
//
// Ownership: a node owns copies of its name and data.  A list owns its name only: it never
// destroys its nodes, so whoever owns a list releases its nodes (deleteAll) before deleting
// the list.  Lists chained with insertList/addList do not own one another.
#ifndef ZTK_ZTKDLIST_H
#define ZTK_ZTKDLIST_H

#include <ztk/export.h>

class ZTK_EXPORT ZTKLNode {
 public:
  // Copies `name` (when not null) and `length` bytes of `data` followed by one NUL byte.
  // With `length` 0 the node holds no data (`data` null) whatever `data` points at.
  ZTKLNode(const char* name, int length, const void* data);
  ~ZTKLNode();
  ZTKLNode(const ZTKLNode&) = delete;
  ZTKLNode& operator=(const ZTKLNode&) = delete;

  char* name;      // owned copy of the name, or null
  int length;      // number of data bytes
  char* data;      // owned copy: `length` bytes and a NUL; null when `length` is 0
  ZTKLNode* next;  // following node, null at the end
  ZTKLNode* prev;  // preceding node, null at the start
};

class ZTK_EXPORT ZTKDList {
 public:
  explicit ZTKDList(const char* name);  // copies the name (null allowed)
  ~ZTKDList();                          // frees the name only, never the nodes
  ZTKDList(const ZTKDList&) = delete;
  ZTKDList& operator=(const ZTKDList&) = delete;

  ZTKDList* getNextList();
  ZTKDList* getPrevList();
  // Links `other` directly behind this list.  Returns 0.
  int insertList(ZTKDList* other);
  // Links `other` behind the last list of this list's chain.  Returns 0.
  int addList(ZTKDList* other);

  // First node whose name equals `name` byte for byte; null when none.  Cursor unchanged.
  ZTKLNode* findNamed(const char* name);
  // First/last node; sets the cursor when the list is not empty.
  ZTKLNode* getFirst();
  ZTKLNode* getLast();
  // The node after/before `node` when `node` is a member (or the cursor); moves the cursor
  // there.  Null for a null or foreign node (cursor unchanged) and past the end.
  ZTKLNode* getNext(ZTKLNode* node);
  ZTKLNode* getPrev(ZTKLNode* node);
  // Appends a node that is in no list.  Returns 0.
  int addNode(ZTKLNode* node);
  // Unlink and return the first/last node (the caller owns it), null when empty.
  ZTKLNode* removeFirst();
  ZTKLNode* removeLast();
  // Unlinks a member and returns it; null for a null or foreign node.
  ZTKLNode* remove(ZTKLNode* node);
  // Removes and destroys every node.
  void deleteAll();
  // `node` when it is in this list, else null.
  ZTKLNode* isMember(ZTKLNode* node);

  char* name;          // owned copy of the list's name, or null
  ZTKDList* nextList;  // following list of a chain
  ZTKDList* prevList;  // preceding list of a chain
  ZTKLNode* first;
  ZTKLNode* last;
  ZTKLNode* current;  // cursor: the node the last positioning call returned
};

#endif
