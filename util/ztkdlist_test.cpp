/*
 * Checks a doubly linked list of named nodes and the chaining of whole lists. Most tests share a
 * fixture that owns one list, fills it through a small helper and compares both the links and the
 * cursor after each step. The cursor, list.current, is state that adding, iterating and removing
 * can all move, so many tests set it by hand before the call under test. A node taken out of the
 * list belongs to the test, which deletes it, while nodes still linked are deleted by deleteAll.
 */
#include <ztk/ZTKDList.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct ListFixture : ::testing::Test {
  ZTKDList list{"L"};
  // Frees whatever a test leaves linked, so stack nodes must not be in the list when a test ends.
  ~ListFixture() override { list.deleteAll(); }
  // The length passed on leaves out the terminator: "x" gives 1. The returned pointer is only for
  // comparing, as the list keeps the node until it is removed or deleteAll runs.
  ZTKLNode* add(const char* name, const char* data = "x") {
    auto* n = new ZTKLNode(name, static_cast<int>(std::strlen(data)), data);
    list.addNode(n);
    return n;
  }
  // Copies the names, so the result outlives the nodes. Each node needs a non-null name here,
  // because a std::string cannot be built from null.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (ZTKLNode* n = list.first; n != nullptr; n = n->next) out.emplace_back(n->name);
    return out;
  }
  // Walks forward and checks each back link on the way, then that the walk ends at last. The
  // ASSERT leaves only this helper, not the calling test.
  void expectLinked() {
    ASSERT_EQ(list.first == nullptr, list.last == nullptr);
    if (list.first == nullptr) return;
    EXPECT_EQ(list.first->prev, nullptr);
    EXPECT_EQ(list.last->next, nullptr);
    ZTKLNode* n = list.first;
    while (n->next != nullptr) {
      EXPECT_EQ(n->next->prev, n);
      n = n->next;
    }
    EXPECT_EQ(n, list.last);
  }
};

TEST(ZTKLNodeTest, CopiesNameAndDataWithTerminator) {
  char data[] = "ABC";
  ZTKLNode n("F", 3, data);
  // Changing the source after construction shows that the node holds its own copy.
  data[0] = 'Z';
  ASSERT_NE(n.data, nullptr);
  // Comparing four bytes for a length of 3 takes in the terminator the node adds.
  EXPECT_EQ(std::memcmp(n.data, "ABC\0", 4), 0);
  EXPECT_STREQ(n.name, "F");
  EXPECT_EQ(n.length, 3);
  EXPECT_EQ(n.next, nullptr);
  EXPECT_EQ(n.prev, nullptr);
}

TEST(ZTKLNodeTest, ZeroOrNegativeLengthHoldsNoData) {
  ZTKLNode zero("F", 0, "ignored");
  EXPECT_EQ(zero.data, nullptr);
  ZTKLNode negative("F", -5, "ignored");
  EXPECT_EQ(negative.data, nullptr);
  ZTKLNode unnamed(nullptr, 2, "ab");
  EXPECT_EQ(unnamed.name, nullptr);
  EXPECT_STREQ(unnamed.data, "ab");
}

TEST(ZTKLNodeTest, BinaryDataKeepsEmbeddedNul) {
  // The array has no terminator of its own, so the NUL expected at index 3 must come from the
  // node.
  const char bytes[] = {'a', '\0', 'b'};
  ZTKLNode n("B", 3, bytes);
  EXPECT_EQ(std::memcmp(n.data, bytes, 3), 0);
  EXPECT_EQ(n.data[3], '\0');
}

TEST_F(ListFixture, NewListGivesNullEverywhere) {
  EXPECT_EQ(list.getFirst(), nullptr);
  EXPECT_EQ(list.getLast(), nullptr);
  EXPECT_EQ(list.removeFirst(), nullptr);
  EXPECT_EQ(list.removeLast(), nullptr);
  EXPECT_EQ(list.findNamed("x"), nullptr);
  EXPECT_EQ(list.current, nullptr);
  EXPECT_STREQ(list.name, "L");
  ZTKDList unnamed(nullptr);
  EXPECT_EQ(unnamed.name, nullptr);
}

TEST_F(ListFixture, AddNodeSetsCursorOnlyWhenNull) {
  ZTKLNode* a = add("a");
  EXPECT_EQ(list.first, a);
  EXPECT_EQ(list.last, a);
  EXPECT_EQ(list.current, a);
  ZTKLNode* b = add("b");
  EXPECT_EQ(list.current, a);
  EXPECT_EQ(list.last, b);
  // Run the cursor past the end: the next added node becomes the cursor.
  EXPECT_EQ(list.getNext(a), b);
  EXPECT_EQ(list.getNext(b), nullptr);
  EXPECT_EQ(list.current, nullptr);
  ZTKLNode* c = add("c");
  EXPECT_EQ(list.current, c);
  expectLinked();
}

TEST_F(ListFixture, FindNamedIsExactAndFirstWins) {
  ZTKLNode* first = add("ConvID", "1");
  add("ConvID", "2");
  // The cursor is saved here so that the later check shows that neither a hit nor a miss in
  // findNamed moves it.
  list.getLast();
  ZTKLNode* cursor = list.current;
  EXPECT_EQ(list.findNamed("ConvID"), first);
  EXPECT_EQ(list.findNamed("convid"), nullptr);
  EXPECT_EQ(list.findNamed("Conv"), nullptr);
  EXPECT_EQ(list.current, cursor);
  // The node has no name but its data is "z": the lookup must pass over a null name and must not
  // match on data.
  list.addNode(new ZTKLNode(nullptr, 1, "z"));
  EXPECT_EQ(list.findNamed("z"), nullptr);
}

// Names that share their first letters, and names of no, one and two letters, each found
// exactly and never by a prefix or an extension of it.
TEST_F(ListFixture, FindNamedTellsApartNamesThatShareLetters) {
  // With the unnamed node at the head, every lookup below has to get past a null name first.
  list.addNode(new ZTKLNode(nullptr, 1, "z"));
  const char* names[] = {"PORT", "PASSWORD", "PA", "P", "", "PO", "PASSDATATYPE"};
  for (const char* n : names) add(n);
  const struct {
    const char* wanted;
    const char* found;  // null when nothing matches
  } cases[] = {
      {"PORT", "PORT"},  {"PASSWORD", "PASSWORD"},
      {"PA", "PA"},      {"P", "P"},
      {"", ""},          {"PO", "PO"},
      {"POR", nullptr},  {"PORTS", nullptr},
      {"PASS", nullptr}, {"PASSDATATYPE", "PASSDATATYPE"},
      {"Q", nullptr},    {"p", nullptr},
      {"PB", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.wanted);
    ZTKLNode* got = list.findNamed(k.wanted);
    if (k.found == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      // Ends the test on a miss, before the null result would be dereferenced.
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got->name, k.found);
    }
  }
}

TEST_F(ListFixture, IterationAndForeignNodes) {
  ZTKLNode* a = add("a");
  ZTKLNode* b = add("b");
  ZTKLNode* c = add("c");
  EXPECT_EQ(list.getFirst(), a);
  EXPECT_EQ(list.getNext(a), b);
  EXPECT_EQ(list.getNext(b), c);
  EXPECT_EQ(list.getPrev(c), b);
  // Stepping back from the first node gives null and clears the cursor, just as running past the
  // last one does.
  EXPECT_EQ(list.getPrev(a), nullptr);
  EXPECT_EQ(list.current, nullptr);
  // A member away from the cursor is found by walking.
  EXPECT_EQ(list.getNext(a), b);
  ZTKLNode foreign("f", 1, "f");
  // A node outside the list also gives null, but the cursor stays on b instead of being cleared.
  EXPECT_EQ(list.getNext(&foreign), nullptr);
  EXPECT_EQ(list.getPrev(&foreign), nullptr);
  EXPECT_EQ(list.current, b);
  EXPECT_EQ(list.getNext(nullptr), nullptr);
  EXPECT_EQ(list.isMember(&foreign), nullptr);
  EXPECT_EQ(list.isMember(nullptr), nullptr);
  EXPECT_EQ(list.isMember(c), c);
}

TEST_F(ListFixture, RemoveEndsFollowCursorAndEnds) {
  ZTKLNode* a = add("a");
  ZTKLNode* b = add("b");
  ZTKLNode* c = add("c");
  // The cursor sits on the node about to go, so removeFirst has to move it on to the new first
  // node.
  list.current = a;
  ZTKLNode* r = list.removeFirst();
  EXPECT_EQ(r, a);
  EXPECT_EQ(r->next, nullptr);
  EXPECT_EQ(list.current, b);
  EXPECT_EQ(list.first, b);
  delete r;
  // At the other end the cursor has no following node and falls back to the new last one, b.
  list.current = c;
  r = list.removeLast();
  EXPECT_EQ(r, c);
  EXPECT_EQ(r->prev, nullptr);
  EXPECT_EQ(list.current, b);
  delete r;
  // Now b is the only node, so its removal must clear both ends and the cursor together.
  r = list.removeFirst();
  EXPECT_EQ(r, b);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(list.current, nullptr);
  delete r;
}

// deleteAll deletes every node and leaves the list empty and usable; a cursor on one of
// its nodes goes with it, a cursor set by hand to a node of no list stays.
TEST_F(ListFixture, DeleteAllEmptiesTheList) {
  // The values index the cursors array below, so both must keep the same order.
  enum Cursor { kNone, kFirst, kMiddle, kLast, kForeign };
  for (Cursor cursor : {kNone, kFirst, kMiddle, kLast, kForeign}) {
    SCOPED_TRACE(cursor);
    ZTKLNode* a = add("a");
    ZTKLNode* b = add("b");
    ZTKLNode* c = add("c");
    ZTKLNode foreign("f", 0, nullptr);
    ZTKLNode* cursors[] = {nullptr, a, b, c, &foreign};
    list.current = cursors[cursor];
    list.deleteAll();
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list.current, cursor == kForeign ? &foreign : nullptr);
    // Drops the pointer to foreign before that node goes out of scope at the end of the round, and
    // lets add start from a null cursor.
    list.current = nullptr;
    ZTKLNode* d = add("d");
    EXPECT_EQ(list.first, d);
    EXPECT_EQ(list.last, d);
    EXPECT_EQ(d->prev, nullptr);
    expectLinked();
    list.deleteAll();
  }
}

TEST_F(ListFixture, RemoveMiddleLastAndForeign) {
  struct Case {
    const char* removed;
    std::vector<std::string> rest;
    const char* cursorAfter;  // null for none
  };
  // The cursor moves to the node after the removed one. Removing c leaves it null, unlike
  // removeLast, which steps back to the previous node.
  const Case cases[] = {
      {"a", {"b", "c"}, "b"},
      {"b", {"a", "c"}, "c"},
      {"c", {"a", "b"}, nullptr},
  };
  for (const auto& tc : cases) {
    // Clears the two nodes left from the previous round.
    list.deleteAll();
    add("a");
    add("b");
    add("c");
    ZTKLNode* victim = list.findNamed(tc.removed);
    list.current = victim;
    EXPECT_EQ(list.remove(victim), victim) << tc.removed;
    EXPECT_EQ(victim->next, nullptr);
    EXPECT_EQ(victim->prev, nullptr);
    delete victim;
    EXPECT_EQ(names(), tc.rest) << tc.removed;
    if (tc.cursorAfter == nullptr) {
      EXPECT_EQ(list.current, nullptr);
    } else {
      ASSERT_NE(list.current, nullptr);
      EXPECT_STREQ(list.current->name, tc.cursorAfter);
    }
    expectLinked();
  }
  // The list still holds a and b from the last case, so the nulls below come from a non-empty
  // list.
  ZTKLNode foreign("f", 1, "f");
  EXPECT_EQ(list.remove(&foreign), nullptr);
  EXPECT_EQ(list.remove(nullptr), nullptr);
}

TEST(ZTKDListChainTest, AddListAppendsInsertListInserts) {
  ZTKDList l1("L1"), l2("L2"), l3("L3"), l4("L4");
  // addList goes to the end of the chain, so l3 lands behind l2 although both calls are made on
  // l1.
  l1.addList(&l2);
  l1.addList(&l3);
  EXPECT_EQ(l1.getNextList(), &l2);
  EXPECT_EQ(l2.getNextList(), &l3);
  EXPECT_EQ(l3.getPrevList(), &l2);
  // insertList goes directly behind l1, turning l1, l2, l3 into l1, l4, l2, l3.
  l1.insertList(&l4);
  EXPECT_EQ(l1.getNextList(), &l4);
  EXPECT_EQ(l4.getPrevList(), &l1);
  EXPECT_EQ(l4.getNextList(), &l2);
  EXPECT_EQ(l2.getPrevList(), &l4);
}

}  // namespace
