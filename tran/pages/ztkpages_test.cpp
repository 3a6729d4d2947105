/*
 * Builds field lists, gives them to each of the six output page classes and compares the whole
 * HTML text, the copied node chain and the fixed slots with expected values. The expected HTML is
 * put together here from kHead, rowFor and kTail, apart from the code under test. A page fills its
 * slots once, in its constructor, but genHTML and genList read the list again when called, so in
 * these tests a list is declared before its page and outlives it. Texts and chains that a page
 * returns belong to the caller and are held by TextPtr and ChainPtr.
 */
#include <ztk/ZTKPages.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ztk/ZTKDList.h>

#include "pages_testkit.h"

namespace {

using ztk::testkit::pages::ChainPtr;
using ztk::testkit::pages::ListPtr;
using ztk::testkit::pages::makeList;
using ztk::testkit::pages::NodeSpec;
using ztk::testkit::pages::text;
using ztk::testkit::pages::TextPtr;

// The frame is spelled out rather than taken from ztk::page, so that a change to the page's frame
// makes these tests fail.
const std::string kHead = "<CENTER>\n<TABLE BORDER=5 CELLPADDING=6>\n<BR>\n";
const std::string kTail = "<BR>\n</TABLE>\n</CENTER>\n";

// The expected numbered row: counter 1 gives OUT01 and counter 100 gives OUT100. `value` must
// already be escaped.
std::string row(int counter, const std::string& value) {
  // Room for any int: at most 11 characters and the closing zero byte.
  char label[16];
  std::snprintf(label, sizeof label, "%02d", counter);
  return "<TR><TD><STRONG>OUT" + std::string(label) + "</STRONG><TD>" + value + "\n";
}

// The expected row of a page without numbers; its label is the same on every row.
std::string line(const std::string& value) {
  return "<TR><TD><STRONG>OUTLINE</STRONG><TD>" + value + "\n";
}

// What the tests need to know of one page class, so that a single loop can cover them all.
struct PageClass {
  const char* name;
  // The expected outputKind.
  int kind;
  // Must agree with the numberedRows argument that the class's constructor passes to ZTKOutPage.
  bool numbered;
  // The page keeps the list pointer it is given, so the list must live as long as the page; null
  // is allowed.
  std::function<std::unique_ptr<ZTKOutPage>(ZTKDList*)> make;
};

// ZTKMO2, ZTKMO5 and ZTKDSPO1 all build on ZTKOut22Page and so fill the same 22 slots; ZTKMO1 is
// the one class without row numbers.
const PageClass kClasses[] = {
    {"ZTKMO1", 2, false, [](ZTKDList* l) { return std::make_unique<ZTKMO1>(l); }},
    {"ZTKMO2", 3, true, [](ZTKDList* l) { return std::make_unique<ZTKMO2>(l); }},
    {"ZTKMO3", 4, true, [](ZTKDList* l) { return std::make_unique<ZTKMO3>(l); }},
    {"ZTKMO4", 5, true, [](ZTKDList* l) { return std::make_unique<ZTKMO4>(l); }},
    {"ZTKMO5", 6, true, [](ZTKDList* l) { return std::make_unique<ZTKMO5>(l); }},
    {"ZTKDSPO1", 7, true, [](ZTKDList* l) { return std::make_unique<ZTKDSPO1>(l); }},
};

// `counter` has no effect for a class without numbers, so callers can count rows the same way for
// both kinds.
std::string rowFor(const PageClass& c, int counter, const std::string& value) {
  return c.numbered ? row(counter, value) : line(value);
}

const char* const kHidden[] = {"ConvID",    "RUName",  "DateTime", "Millisecs",
                               "LPageName", "ZTKTERM", "ZTKHOST",  "ZTKPORT",
                               "ZTKTXR",    "ZTKUSER", "ZTKGROUP"};

struct RowsCase {
  const char* label;
  std::vector<NodeSpec> nodes;
  // Written as they appear in the page, that is, already escaped and cut at a zero byte.
  std::vector<std::string> values;  // the visible rows' values, in order
};

// Hidden names are matched whole and with case, so "convid" and "ZTKTERM " with its trailing space
// still give rows. A skipped node uses up no number: in the first case AB100 is OUT01 although it
// is the second node.
const RowsCase kRowsCases[] = {
    {"hidden first node is skipped",
     {{"ConvID", "C0000001"}, {"PARTNO", "AB100"}, {"DESCR", "HEX BOLT M8 X 40"}},
     {"AB100", "HEX BOLT M8 X 40"}},
    {"all eleven hidden names give no row",
     {{"ConvID", "a"},
      {"RUName", "b"},
      {"DateTime", "c"},
      {"Millisecs", "d"},
      {"LPageName", "e"},
      {"ZTKTERM", "f"},
      {"ZTKHOST", "g"},
      {"ZTKPORT", "h"},
      {"ZTKTXR", "i"},
      {"ZTKUSER", "j"},
      {"ZTKGROUP", "k"}},
     {}},
    {"hidden names compare exactly; a node without a name is shown",
     {{"convid", "1"}, {nullptr, "2"}, {"ZTKTERM ", "3"}, {"LPageName", "x"}},
     {"1", "2", "3"}},
    {"value ends at a zero byte within its length", {{"F", std::string("ABC\0DEF", 7)}}, {"ABC"}},
    {"empty value", {{"F", ""}, {"G", "x"}}, {"", "x"}},
    {"values are escaped",
     {{"F", "<script>alert('hi')</script>"}, {"G", "A&B \"C\""}},
     {"&lt;script&gt;alert(&#39;hi&#39;)&lt;/script&gt;", "A&amp;B &quot;C&quot;"}},
    {"empty list", {}, {}},
};

// Runs every case through every class, 7 cases by 6 classes.
TEST(OutputPages, RowsComeFromTheVisibleNodes) {
  for (const PageClass& c : kClasses) {
    for (const RowsCase& rc : kRowsCases) {
      SCOPED_TRACE(std::string(c.name) + ": " + rc.label);
      ListPtr list = makeList("PARTOUTM&PARTOUTP", rc.nodes);
      auto page = c.make(list.get());
      EXPECT_EQ(page->outputKind, c.kind);
      EXPECT_STREQ(page->pageName, c.name);
      // The page refers to the caller's list itself, not to a copy.
      EXPECT_EQ(page->outList, list.get());
      std::string want = kHead;
      int counter = 0;
      // The counter moves once per visible value, as genHTML counts.
      for (const std::string& v : rc.values) want += rowFor(c, ++counter, v);
      want += kTail;
      TextPtr html(page->genHTML());
      EXPECT_EQ(text(html), want);
    }
  }
}

// Without a list the page still gives a complete frame with no rows, while genList has nothing to
// copy and returns null.
TEST(OutputPages, NullListGivesTheFrame) {
  for (const PageClass& c : kClasses) {
    SCOPED_TRACE(c.name);
    auto page = c.make(nullptr);
    TextPtr html(page->genHTML());
    EXPECT_EQ(text(html), kHead + kTail);
    EXPECT_EQ(page->genList(), nullptr);
  }
}

// 101 rows cross the step from two digits to three, where the size that genHTML works out in
// advance must grow by one byte a row. They also exceed the 32 rows that VisibleRows holds in
// place, so its move to the heap is covered.
TEST(OutputPages, CounterHasAtLeastTwoDigits) {
  std::vector<NodeSpec> nodes;
  for (int i = 1; i <= 101; ++i) nodes.push_back({"F", std::to_string(i)});
  ListPtr list = makeList("X", nodes);
  ZTKMO2 page(list.get());
  TextPtr html(page.genHTML());
  std::string got = text(html);
  EXPECT_NE(got.find(row(1, "1")), std::string::npos);
  EXPECT_NE(got.find(row(99, "99")), std::string::npos);
  EXPECT_NE(got.find("<TR><TD><STRONG>OUT100</STRONG><TD>100\n"), std::string::npos);
  // With kTail in the searched text, this also shows that row 101 is the last one.
  EXPECT_NE(got.find("<TR><TD><STRONG>OUT101</STRONG><TD>101\n" + kTail), std::string::npos);
}

// genList does not filter: hidden nodes are copied too, in list order, unlike the rows of genHTML.
TEST(OutputPages, GenListCopiesEveryNodeHiddenOnesToo) {
  ListPtr list = makeList("X", {{"ConvID", "C1"}, {"F", std::string("A\0B", 3)}, {"G", ""}});
  for (const PageClass& c : kClasses) {
    SCOPED_TRACE(c.name);
    auto page = c.make(list.get());
    ChainPtr chain(page->genList());
    ZTKLNode* copy = chain.get();
    for (ZTKLNode* src = list->first; src != nullptr; src = src->next) {
      // Ends the test before a chain that is too short is followed through null; ChainPtr still
      // frees what there is.
      ASSERT_NE(copy, nullptr);
      EXPECT_STREQ(copy->name, src->name);
      EXPECT_EQ(copy->length, src->length);
      // The chain is linked forward only.
      EXPECT_EQ(copy->prev, nullptr);
      if (src->length > 0) {
        // Each copy has its own bytes, so freeing the chain leaves the list's data intact.
        EXPECT_NE(copy->data, src->data);
        // memcmp rather than a string comparison, because the value "A\0B" goes on after its zero
        // byte.
        EXPECT_EQ(std::memcmp(copy->data, src->data, static_cast<std::size_t>(src->length)), 0);
      } else {
        // A node of length 0 is copied without a data block.
        EXPECT_EQ(copy->data, nullptr);
      }
      copy = copy->next;
    }
    // The chain ends exactly where the list does.
    EXPECT_EQ(copy, nullptr);

    // A list without nodes gives null, just as a null list does.
    ListPtr empty = makeList("E", {});
    auto emptyPage = c.make(empty.get());
    EXPECT_EQ(emptyPage->genList(), nullptr);
  }
}

// The slots hold the first fields by position, hidden ones included, cut to the slot.
TEST(OutputPages, SlotsHoldTheFirstFieldsByPosition) {
  const std::string f200(200, 'x');
  // The change from 'a' to 'b' lies at character 38, exactly where the first slot of ZTKMO3 cuts,
  // so a cut one place off would show.
  const std::string f50 = std::string(38, 'a') + std::string(12, 'b');
  ListPtr list = makeList("X", {{"ConvID", "C0000001"}, {"F", f200}, {"G", f50}});

  ZTKMO2 mo2(list.get());
  // Slots go by position in the list and do not skip hidden nodes, so ConvID takes out01.
  EXPECT_STREQ(mo2.out01, "C0000001");
  // fillSlots keeps the last byte of a slot for the zero: 200 characters into 120 bytes leaves
  // 119.
  EXPECT_EQ(std::string(mo2.out02), f200.substr(0, 119));
  EXPECT_EQ(mo2.out02[119], '\0');
  EXPECT_EQ(std::string(mo2.out03), f50);
  // The list has three nodes, so the fourth slot gets none.
  EXPECT_EQ(mo2.out04[0], '\0');
  TextPtr html(mo2.genHTML());
  // Rows and slots number differently here: f200 is in slot out02 but in row OUT01, because the
  // hidden node gives no row.
  EXPECT_EQ(text(html), kHead + row(1, f200) + row(2, f50) + kTail)
      << "rows show the whole value, the first visible one is OUT01";

  ListPtr mo3list = makeList("X", {{"F", f50}, {"G", f200}});
  ZTKMO3 mo3(mo3list.get());
  // This slot is shorter than the one in ZTKMO2: the same 50 characters that fitted whole into
  // out03 there are cut to 38.
  EXPECT_EQ(std::string(mo3.out01), f50.substr(0, 38));
  EXPECT_EQ(std::string(mo3.out02), f200.substr(0, 119));

  // The one slot of ZTKMO1 takes the first node; the others appear only in the rows.
  ZTKMO1 mo1(list.get());
  EXPECT_STREQ(mo1.outline, "C0000001");
}

// fillSlots writes zeros to the end of each slot, also for slots that have no node. Comparing all
// the bytes finds leftovers that a string comparison would miss behind the first zero.
TEST(OutputPages, SlotsBeyondTheListStayZero) {
  ListPtr two = makeList("X", {{"A", "1"}, {"B", "2"}});
  ZTKMO4 mo4(two.get());
  EXPECT_STREQ(mo4.out01, "1");
  EXPECT_STREQ(mo4.out02, "2");
  const char zeros[120] = {};
  EXPECT_EQ(std::memcmp(mo4.out03, zeros, sizeof zeros), 0);
  EXPECT_EQ(std::memcmp(mo4.out04, zeros, sizeof zeros), 0);

  // A null list is treated like an empty one, from the first slot to the last.
  ZTKDSPO1 none(nullptr);
  EXPECT_EQ(std::memcmp(none.out01, zeros, sizeof zeros), 0);
  EXPECT_EQ(std::memcmp(none.out22, zeros, sizeof zeros), 0);

  std::vector<NodeSpec> many;
  // 30 nodes for 22 slots: values count from 0, so the 22nd slot holds "21" and the last eight
  // nodes reach no slot.
  for (int i = 0; i < 30; ++i) many.push_back({"F", std::to_string(i)});
  ListPtr manyList = makeList("X", many);
  ZTKMO5 mo5(manyList.get());
  EXPECT_STREQ(mo5.out22, "21");
}

// Slots are copies made by the constructor, whereas rows are read from the list at each genHTML
// call.
TEST(OutputPages, SlotsKeepTheirCopiesWhenTheListChanges) {
  ListPtr list = makeList("X", {{"A", "first"}});
  ZTKMO2 page(list.get());
  // Changes the node after the page was built: out01 must still say "first" while the row says
  // "First".
  list->first->data[0] = 'F';
  EXPECT_STREQ(page.out01, "first");
  TextPtr html(page.genHTML());
  EXPECT_EQ(text(html), kHead + row(1, "First") + kTail) << "rows follow the list";
}

// Many long values, some of them growing fivefold when escaped: the page holds them all.
TEST(OutputPages, TwoHundredFieldsOfThreeHundredCharacters) {
  struct Fill {
    const char* label;
    char c;
    std::string escaped;
  };
  // Per list 200 times 300 is 60,000 characters, which become 300,000 for '&' and 360,000 for the
  // quote, far beyond the 27,120 of the largest class capacity. The text must therefore be sized
  // from the escaped values.
  const Fill fills[] = {{"plain", 'Z', "Z"}, {"escaped", '&', "&amp;"}, {"quote", '"', "&quot;"}};
  for (const Fill& f : fills) {
    std::vector<NodeSpec> nodes;
    for (int i = 0; i < 200; ++i) nodes.push_back({"FIELD", std::string(300, f.c)});
    // A hidden node in the middle, after 100 visible ones: the next field must be OUT101, with no
    // number skipped.
    nodes.insert(nodes.begin() + 100, {"ConvID", "C0000001"});
    ListPtr list = makeList("X&ZTKMO2", nodes);
    std::string value;
    for (int i = 0; i < 300; ++i) value += f.escaped;
    for (const PageClass& c : kClasses) {
      SCOPED_TRACE(std::string(c.name) + ": " + f.label);
      auto page = c.make(list.get());
      TextPtr html(page->genHTML());
      std::string want = kHead;
      for (int i = 1; i <= 200; ++i) want += rowFor(c, i, value);
      want += kTail;
      EXPECT_EQ(text(html), want);
    }
  }
}

}  // namespace
