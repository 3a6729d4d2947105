#include <ztk/ZTKTranIn.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ztk/ZTKDList.h>

#include "pages_testkit.h"

namespace {

using ztk::testkit::pages::nodeNames;

using Setter = void (ZTKTranIn::*)(const char*);
using Field = char* ZTKTranIn::*;

enum class Group { Short, Keeping, Clearing };

struct SetterRow {
  const char* label;
  Setter setter;
  Field field;
  Group group;
};

const SetterRow kSetters[] = {
    {"setUser", &ZTKTranIn::setUser, &ZTKTranIn::user, Group::Short},
    {"setGroup", &ZTKTranIn::setGroup, &ZTKTranIn::group, Group::Short},
    {"setPassword", &ZTKTranIn::setPassword, &ZTKTranIn::password, Group::Short},
    {"setHost", &ZTKTranIn::setHost, &ZTKTranIn::host, Group::Keeping},
    {"setPort", &ZTKTranIn::setPort, &ZTKTranIn::port, Group::Keeping},
    {"setTXR", &ZTKTranIn::setTXR, &ZTKTranIn::txrName, Group::Keeping},
    {"setRUname", &ZTKTranIn::setRUname, &ZTKTranIn::ruName, Group::Keeping},
    {"setInLPageName", &ZTKTranIn::setInLPageName, &ZTKTranIn::inLPageName, Group::Clearing},
    {"setConvIDFN", &ZTKTranIn::setConvIDFN, &ZTKTranIn::convIDFN, Group::Clearing},
    {"setDateTime", &ZTKTranIn::setDateTime, &ZTKTranIn::dateTime, Group::Clearing},
    {"setMillisecs", &ZTKTranIn::setMillisecs, &ZTKTranIn::millisecs, Group::Clearing},
    {"setZtkTerm", &ZTKTranIn::setZtkTerm, &ZTKTranIn::ztkTerm, Group::Clearing},
};

// A case: the field is first set to `before` (when given), then the setter gets `arg`;
// nullopt as expectation means the field must be null.
struct SetterCase {
  const char* label;
  const char* before;
  const char* arg;
  std::optional<std::string> shortGroup;
  std::optional<std::string> keepingGroup;
  std::optional<std::string> clearingGroup;
};

const SetterCase kSetterCases[] = {
    {"ten characters", nullptr, "ABCDEFGHIJ", "ABCDEFGH", "ABCDEFGHIJ", "ABCDEFGHIJ"},
    {"eight characters", nullptr, "ABCDEFGH", "ABCDEFGH", "ABCDEFGH", "ABCDEFGH"},
    {"one character", nullptr, "A", "A", "A", "A"},
    {"empty text", "OLD", "", "", "", std::nullopt},
    {"null keeps or clears", "OLD", nullptr, "OLD", "OLD", std::nullopt},
    {"null on a fresh object", nullptr, nullptr, std::nullopt, std::nullopt, std::nullopt},
    {"later value replaces", "FIRST", "SECOND", "SECOND", "SECOND", "SECOND"},
};

TEST(TranInSetters, EachGroupTreatsNullEmptyAndLongTexts) {
  for (const SetterRow& s : kSetters) {
    for (const SetterCase& c : kSetterCases) {
      SCOPED_TRACE(std::string(s.label) + ": " + c.label);
      ZTKTranIn in("TRANA");
      if (c.before != nullptr) (in.*s.setter)(c.before);
      (in.*s.setter)(c.arg);
      const std::optional<std::string>& want = s.group == Group::Short     ? c.shortGroup
                                               : s.group == Group::Keeping ? c.keepingGroup
                                                                           : c.clearingGroup;
      char* got = in.*s.field;
      if (want) {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), *want);
        if (c.arg != nullptr) {
          EXPECT_NE(got, c.arg) << "setters store a copy";
        }
      } else {
        EXPECT_EQ(got, nullptr);
      }
    }
  }
}

TEST(TranInSetters, ConstructorCopiesNameAndStartsEmpty) {
  char name[] = "TRANA";
  ZTKTranIn in(name);
  name[0] = 'X';
  EXPECT_STREQ(in.getTranName(), "TRANA");
  for (const SetterRow& s : kSetters) EXPECT_EQ(in.*s.field, nullptr) << s.label;
  ASSERT_NE(in.attrList, nullptr);
  EXPECT_STREQ(in.attrList->name, "ZTKTranI");
  EXPECT_EQ(in.attrList->first, nullptr);

  ZTKTranIn unnamed(nullptr);
  EXPECT_EQ(unnamed.getTranName(), nullptr);
}

TEST(TranInSetters, AccessorsReturnTheFieldsThemselves) {
  ZTKTranIn in("T");
  in.setHost("h");
  in.setPort("9999");
  in.setTXR("TXR1");
  in.setRUname("RU1");
  in.setUser("u");
  in.setGroup("g");
  in.setPassword("p");
  in.setConvIDFN("CONV1");
  EXPECT_EQ(in.getHost(), in.host);
  EXPECT_EQ(in.getPort(), in.port);
  EXPECT_EQ(in.getTXR(), in.txrName);
  EXPECT_EQ(in.getRUName(), in.ruName);
  EXPECT_EQ(in.getUser(), in.user);
  EXPECT_EQ(in.getGroup(), in.group);
  EXPECT_EQ(in.getPassword(), in.password);
  EXPECT_EQ(in.getConvIDFN(), in.convIDFN);
  EXPECT_EQ(in.execute(), 0);
}

TEST(TranInLPageName, RenamesTheListWithASeparateCopy) {
  ZTKTranIn in("T");
  in.setInLPageName("ACCTL2");
  ZTKDList* list = in.exportList();
  EXPECT_EQ(list, in.attrList);
  EXPECT_STREQ(list->name, "ACCTL2");
  EXPECT_NE(list->name, in.inLPageName);

  for (const char* keeps : {"", static_cast<const char*>(nullptr)}) {
    in.setInLPageName(keeps);
    EXPECT_EQ(in.inLPageName, nullptr);
    EXPECT_STREQ(in.attrList->name, "ACCTL2");
  }
}

struct ExportCase {
  const char* label;
  void (*fill)(ZTKTranIn&);
  // Expected length and data per hidden node, in export order.
  std::vector<std::pair<int, const char*>> nodes;
};

const char* const kHiddenOrder[] = {"ConvID",    "RUName",    "DateTime",
                                    "Millisecs", "LPageName", "ZTKTERM"};

const ExportCase kExportCases[] = {
    {"fresh object",
     [](ZTKTranIn&) {},
     {{0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}}},
    {"all values",
     [](ZTKTranIn& in) {
       in.setConvIDFN("ZTKINIT");
       in.setRUname("RUN00001");
       in.setDateTime("1766426400");
       in.setMillisecs("123");
       in.setInLPageName("ACCTL1");
       in.setZtkTerm("ZTKCONT");
     },
     {{8, "ZTKINIT"},
      {9, "RUN00001"},
      {11, "1766426400"},
      {4, "123"},
      {7, "ACCTL1"},
      {8, "ZTKCONT"}}},
    {"empty date time and term without lpage",
     [](ZTKTranIn& in) {
       in.setDateTime("");
       in.setZtkTerm("ZTKCONT");
     },
     {{0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {8, "ZTKCONT"}}},
    {"empty RU name is a text",
     [](ZTKTranIn& in) { in.setRUname(""); },
     {{0, nullptr}, {1, ""}, {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}}},
};

TEST(TranInExport, AppendsSixHiddenNodesAfterTheAttributes) {
  for (const ExportCase& c : kExportCases) {
    SCOPED_TRACE(c.label);
    ZTKTranIn in("T");
    in.setAttr("PARTNO", "AB100");
    c.fill(in);
    ZTKDList* list = in.exportList();
    ASSERT_EQ(list, in.attrList);
    ZTKLNode* node = list->first;
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->name, "PARTNO");
    for (std::size_t i = 0; i < 6; ++i) {
      node = node->next;
      ASSERT_NE(node, nullptr);
      EXPECT_STREQ(node->name, kHiddenOrder[i]);
      EXPECT_EQ(node->length, c.nodes[i].first) << kHiddenOrder[i];
      if (c.nodes[i].second == nullptr || c.nodes[i].first == 0) {
        EXPECT_EQ(node->data, nullptr) << kHiddenOrder[i];
      } else {
        ASSERT_NE(node->data, nullptr);
        EXPECT_STREQ(node->data, c.nodes[i].second);
        EXPECT_EQ(node->data[node->length - 1], '\0') << "terminator counted in the length";
      }
    }
    EXPECT_EQ(node->next, nullptr);
  }
}

TEST(TranInExport, SecondCallAppendsAgainAndLaterAttributesFollow) {
  ZTKTranIn in("T");
  EXPECT_STREQ(in.exportList()->name, "ZTKTranI");
  in.setAttr("LATE", "1");
  in.exportList();
  std::vector<std::string> want;
  for (const char* n : kHiddenOrder) want.emplace_back(n);
  want.emplace_back("LATE");
  for (const char* n : kHiddenOrder) want.emplace_back(n);
  EXPECT_EQ(nodeNames(in.attrList), want);
}

TEST(TranInAttr, SetReplacesInPlaceAndGetReturnsData) {
  ZTKTranIn in("T");
  in.setAttr("A", "one");
  in.setAttr("B", "two");
  in.setAttr("C", nullptr);
  in.setAttr("A", "longer value");
  EXPECT_EQ(nodeNames(in.attrList), (std::vector<std::string>{"A", "B", "C"}));

  ZTKLNode* a = in.attrList->first;
  EXPECT_EQ(a->length, 12) << "setAttr lengths exclude the terminator";
  EXPECT_STREQ(in.getAttr("A"), "longer value");
  EXPECT_EQ(in.getAttr("A"), a->data) << "not a copy";

  ZTKLNode* c = a->next->next;
  EXPECT_EQ(c->length, 0);
  EXPECT_EQ(c->data, nullptr);
  EXPECT_EQ(in.getAttr("C"), nullptr);

  in.setAttr("B", nullptr);
  EXPECT_EQ(a->next->length, 0);
  EXPECT_EQ(a->next->data, nullptr);
  in.setAttr("B", "");
  EXPECT_EQ(a->next->length, 0);
  EXPECT_EQ(a->next->data, nullptr);
  in.setAttr("C", "now");
  EXPECT_STREQ(in.getAttr("C"), "now");
  EXPECT_EQ(c->length, 3);

  EXPECT_EQ(in.getAttr("never"), nullptr);
  EXPECT_EQ(in.getAttr("a"), nullptr) << "names are case-sensitive";
  in.setAttr(nullptr, "ignored");
  EXPECT_EQ(nodeNames(in.attrList).size(), 3u);
}

}  // namespace
