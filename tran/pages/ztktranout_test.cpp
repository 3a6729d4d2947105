#include <ztk/ZTKTranOut.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ztk/ZTKDList.h>

#include "pages_testkit.h"

namespace {

using ztk::testkit::pages::ChainPtr;
using ztk::testkit::pages::ListPtr;
using ztk::testkit::pages::makeList;
using ztk::testkit::pages::nodeNames;
using ztk::testkit::pages::NodeSpec;
using ztk::testkit::pages::text;
using ztk::testkit::pages::TextPtr;

const std::string kHead = "<CENTER>\n<TABLE BORDER=5 CELLPADDING=6>\n<BR>\n";
const std::string kTail = "<BR>\n</TABLE>\n</CENTER>\n";
const std::string kCodeRow = "<TR><TD><STRONG>Return Code</STRONG><TD>";
const std::string kMessageRow = "<TR><TD><STRONG>Message</STRONG><TD>";
const std::string kDiagRow = "<TR><TD><STRONG>Diagnostic Information</STRONG><TD>";

TEST(TranOutKind, DerivedFromTheExactName) {
  struct Case {
    const char* name;
    int kind;
  };
  const Case cases[] = {
      {"ZTKErrOut", 1}, {"ZTKMO1", 2},   {"ZTKMO2", 3}, {"ZTKMO3", 4}, {"ZTKMO4", 5},
      {"ZTKMO5", 6},    {"ZTKDSPO1", 7}, {"ztkmo1", 0}, {"ZTKMO6", 0}, {"ZTKMO1 ", 0},
      {"", 0},          {"PARTOUTP", 0}, {nullptr, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "<null>");
    ZTKTranOut page(c.name);
    EXPECT_EQ(page.outputKind, c.kind);
    if (c.name == nullptr) {
      EXPECT_EQ(page.pageName, nullptr);
    } else {
      ASSERT_NE(page.pageName, nullptr);
      EXPECT_STREQ(page.pageName, c.name);
      EXPECT_NE(page.pageName, c.name);
    }
    ASSERT_NE(page.attrList, nullptr);
    EXPECT_STREQ(page.attrList->name, "ZTKTranO");
    EXPECT_EQ(page.getAttr("ConvID"), nullptr);
    EXPECT_EQ(page.genHTML(), nullptr);
    EXPECT_EQ(page.genList(), nullptr);
    EXPECT_EQ(page.genDisplayList(), nullptr);
    EXPECT_EQ(page.displayLpg(&page), 0);
  }
}

TEST(TranOutImport, PicksHiddenValuesAndKeepsThoseNotFound) {
  ListPtr first = makeList("OUT", {{"RUName", "RUN00001"}, {"DateTime", "100"}});
  ListPtr second =
      makeList("OUT&PAGE",
               {{"F1", "x"}, {"ConvID", "C0000001"}, {"LPageName", "ACCTL2"}, {"ConvID", "later"}});
  ZTKTranOut page("PAGE");
  page.importList(first.get());
  EXPECT_EQ(page.ruName, first->first->data);
  page.importList(second.get());
  EXPECT_EQ(page.attrList, second.get());
  EXPECT_STREQ(page.convID, "C0000001") << "the first node of a name counts";
  EXPECT_EQ(page.convID, second->first->next->data) << "borrowed, not copied";
  EXPECT_STREQ(page.lPageName, "ACCTL2");
  EXPECT_STREQ(page.ruName, "RUN00001") << "not in the second list: unchanged";
  EXPECT_STREQ(page.dateTime, "100");
  EXPECT_EQ(page.millisecs, nullptr);
  EXPECT_EQ(page.getAttr("RUName"), nullptr);
  EXPECT_STREQ(page.getAttr("F1"), "x");
}

struct ErrListCase {
  const char* label;
  std::vector<NodeSpec> nodes;
  std::string html;
  std::vector<std::string> left;  // node names still in the list afterwards
};

const ErrListCase kErrListCases[] = {
    {"driver list",
     {{"ErrCode", "1002"},
      {"ErrString", "No data returned from host application."},
      {"ErrBuffer", "diag"}},
     kHead + kCodeRow + "1002\n" + kMessageRow + "No data returned from host application.\n" +
         kDiagRow + "diag\n" + kTail,
     {}},
    {"no buffer node",
     {{"ErrCode", "1003"}, {"ErrString", "Hidden Fields in HTML not found."}},
     kHead + kCodeRow + "1003\n" + kMessageRow + "Hidden Fields in HTML not found.\n" + kTail,
     {}},
    {"empty list", {}, kHead + kTail, {}},
    {"fourth node stays",
     {{"ErrCode", "1005"}, {"ErrString", "m"}, {"ErrBuffer", "d"}, {"Extra", "e"}},
     kHead + kCodeRow + "1005\n" + kMessageRow + "m\n" + kDiagRow + "d\n" + kTail,
     {"Extra"}},
    {"taken by position, node without data gives no row",
     {{"ErrString", ""}, {"x", "second"}, {"y", "third"}},
     kHead + kMessageRow + "second\n" + kDiagRow + "third\n" + kTail,
     {}},
    {"return code longer than four characters kept whole",
     {{"ErrCode", "123456"}, {"ErrString", "m"}},
     kHead + kCodeRow + "123456\n" + kMessageRow + "m\n" + kTail,
     {}},
    {"values are escaped",
     {{"ErrCode", "1010"}, {"ErrString", "<b>PART 'A&B'</b> \"x\""}},
     kHead + kCodeRow + "1010\n" + kMessageRow +
         "&lt;b&gt;PART &#39;A&amp;B&#39;&lt;/b&gt; &quot;x&quot;\n" + kTail,
     {}},
};

TEST(ErrOutFromList, RowsFromTheFirstThreeNodes) {
  for (const ErrListCase& c : kErrListCases) {
    SCOPED_TRACE(c.label);
    ListPtr list = makeList("ZTKErrOut", c.nodes);
    ZTKErrOut page(list.get());
    EXPECT_EQ(page.outputKind, 1);
    EXPECT_STREQ(page.pageName, "ZTKErrOut");
    EXPECT_EQ(nodeNames(list.get()), c.left);
    EXPECT_NE(page.attrList, list.get()) << "the error list is not attached";
    TextPtr html(page.genHTML());
    EXPECT_EQ(text(html), c.html);
  }
}

TEST(ErrOutFromList, NullListGivesTheFrame) {
  ZTKErrOut page(static_cast<ZTKDList*>(nullptr));
  TextPtr html(page.genHTML());
  EXPECT_EQ(text(html), kHead + kTail);
}

TEST(ErrOutDirect, CodeAndText) {
  struct Case {
    int code;
    const char* text;
    std::string html;
  };
  const Case cases[] = {
      {1003, "Hidden Fields in HTML not found.",
       kHead + kCodeRow + "1003\n" + kMessageRow + "Hidden Fields in HTML not found.\n" + kTail},
      {0, "", kHead + kCodeRow + "0\n" + kMessageRow + "\n" + kTail},
      {-999, "m", kHead + kCodeRow + "-999\n" + kMessageRow + "m\n" + kTail},
      {9999, "An internal error has occured.",
       kHead + kCodeRow + "9999\n" + kMessageRow + "An internal error has occured.\n" + kTail},
      {-2147483647 - 1, nullptr, kHead + kCodeRow + "-2147483648\n" + kTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ZTKErrOut page(c.code, c.text);
    EXPECT_EQ(page.diagnostic, nullptr);
    TextPtr html(page.genHTML());
    EXPECT_EQ(text(html), c.html);
  }
}

TEST(ErrOutDirect, EachCallBuildsANewEqualText) {
  ZTKErrOut page(1008, "Request to terminate Portico conversation sent.");
  TextPtr a(page.genHTML());
  TextPtr b(page.genHTML());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_STREQ(a.get(), b.get());
}

TEST(ErrOutList, ThreeLowerCaseNodes) {
  ListPtr list = makeList("ZTKErrOut", {{"ErrCode", "1003"}, {"ErrString", "missing"}});
  ZTKErrOut page(list.get());
  ChainPtr chain(page.genList());
  struct Want {
    const char* name;
    const char* data;
  };
  const Want want[] = {{"errCode", "1003"}, {"errString", "missing"}, {"errBuffer", nullptr}};
  ZTKLNode* node = chain.get();
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->name, w.name);
    EXPECT_EQ(node->prev, nullptr);
    if (w.data == nullptr) {
      EXPECT_EQ(node->length, 0);
      EXPECT_EQ(node->data, nullptr);
    } else {
      EXPECT_EQ(node->length, static_cast<int>(std::strlen(w.data)));
      EXPECT_STREQ(node->data, w.data);
      EXPECT_NE(node->data, page.returnCode);
    }
    node = node->next;
  }
  EXPECT_EQ(node, nullptr);
}

// The list that a failed request returns after a failed termination: the request's code
// and text, and three 100-character history records (code 0, 1011, the request's code).
TEST(ErrOutFromList, ErrorPageOfATerminationFailure) {
  auto record = [](int code, const std::string& message) {
    char field[5];
    std::snprintf(field, sizeof field, "%4d", code);
    std::string r = std::string(field) + message;
    r.resize(100, ' ');
    return r;
  };
  const std::string buffer = record(0, "") +
                             record(1011, "Attempt to terminate Portico conversation failed.") +
                             record(2003, "Connect to <host> & \"port\" failed.");
  ListPtr list = makeList("ZTKErrOut", {{"ErrCode", "2003"},
                                        {"ErrString", "Connect to <host> & \"port\" failed."},
                                        {"ErrBuffer", buffer}});
  ZTKErrOut page(list.get());
  TextPtr html(page.genHTML());
  std::string escapedBuffer = record(0, "") +
                              record(1011, "Attempt to terminate Portico conversation failed.") +
                              record(2003, "Connect to <host> & \"port\" failed.");
  for (auto [from, to] : {std::pair<std::string, std::string>{"&", "&amp;"},
                          {"<", "&lt;"},
                          {">", "&gt;"},
                          {"\"", "&quot;"}}) {
    for (std::size_t at = escapedBuffer.find(from); at != std::string::npos;
         at = escapedBuffer.find(from, at + to.size())) {
      escapedBuffer.replace(at, from.size(), to);
    }
  }
  EXPECT_EQ(text(html), kHead + kCodeRow + "2003\n" + kMessageRow +
                            "Connect to &lt;host&gt; &amp; &quot;port&quot; failed.\n" + kDiagRow +
                            escapedBuffer + "\n" + kTail);
}

}  // namespace
