// The conversation state of a request from its hidden fields, and the default output pages
// that end a conversation with the host's own text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <ztk/ZTKConvState.h>
#include <ztk/ZTKDList.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKTran.h>

namespace {

using Records = std::vector<std::pair<int, std::string>>;
using Fields = std::vector<std::pair<std::string, std::string>>;

Records recordsOf(ZTKError& err) {
  Records out;
  char* text = err.exportText();
  std::string all = text ? text : "";
  std::free(text);
  for (std::size_t at = 0; at + 100 <= all.size(); at += 100) {
    std::string t = all.substr(at + 4, 96);
    t.erase(t.find_last_not_of(' ') + 1);
    out.emplace_back(std::stoi(all.substr(at, 4)), t);
  }
  return out;
}

// A form value list as the request object exports it: the visible field, then the six
// hidden fields (an empty value is a node without data).
struct Form {
  explicit Form(const Fields& hidden) : list("ACCTCNV") {
    list.addNode(new ZTKLNode("ACCTNO", 8, "10000001"));
    for (const auto& [name, value] : hidden)
      list.addNode(new ZTKLNode(name.c_str(), static_cast<int>(value.size()), value.c_str()));
  }
  ~Form() { list.deleteAll(); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (ZTKLNode* n = list.first; n; n = n->next) out.push_back(n->name);
    return out;
  }
  ZTKDList list;
};

Fields hidden(const char* convID, const char* dateTime, const char* millisecs,
              const char* lpage = "ACCTL2", const char* term = "ZTKCONT") {
  return {{"ConvID", convID},       {"RUName", "RU000001"}, {"DateTime", dateTime},
          {"Millisecs", millisecs}, {"LPageName", lpage},   {"ZTKTERM", term}};
}

TEST(ConversationHiddenFields, ValuesAreTakenAndTheirNodesRemoved) {
  struct Row {
    Fields fields;
    long dateTime;
    unsigned short millisecs;
  };
  const Row rows[] = {
      {hidden("ZTKINIT", "ZTKINIT", "ZTKINIT", "ACCTL1"), 0, 0},
      {hidden("AB12CD34", "1766400000", "999"), 1766400000, 999},
      {hidden("AB12CD34", "0", "65535"), 0, 65535},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fields[0].second + " " + row.fields[2].second);
    Form form(row.fields);
    ZTKError err(nullptr);
    ZTKTran tran(nullptr);
    std::unique_ptr<ZTKConvState> s(tran.buildStateObj(&form.list, "/inst/", &err));
    ASSERT_TRUE(s);
    EXPECT_EQ(err.error(), 0) << err.errorStr();
    EXPECT_STREQ(s->getConvID(), row.fields[0].second.c_str());
    EXPECT_STREQ(s->getRUName(), "RU000001");
    EXPECT_EQ(s->getDateTime(), row.dateTime);
    EXPECT_EQ(s->getMillisecs(), row.millisecs);
    EXPECT_STREQ(s->getInLPageName(), row.fields[4].second.c_str());
    EXPECT_STREQ(s->getZTKTerm(), "ZTKCONT");
    EXPECT_EQ(s->getConvIDP1(), nullptr);
    EXPECT_EQ(form.names(), std::vector<std::string>{"ACCTNO"})
        << "the format service sees no hidden field";
  }
}

TEST(ConversationHiddenFields, MissingOrForeignValuesStopWhereTheyAre) {
  const std::string noField = "";  // marks a field left out of the form
  auto without = [](Fields f, const char* name) {
    std::erase_if(f, [&](const auto& p) { return p.first == name; });
    return f;
  };
  const char* hiddenNotFound = "Hidden Fields in HTML not found.";
  struct Row {
    const char* what;
    Fields fields;
    Records records;
    std::vector<std::string> left;  // the form value list afterwards
  };
  const std::vector<std::string> all = {"ACCTNO",    "ConvID",    "RUName", "DateTime",
                                        "Millisecs", "LPageName", "ZTKTERM"};
  auto from = [&](std::size_t first) {
    std::vector<std::string> v = {"ACCTNO"};
    v.insert(v.end(), all.begin() + static_cast<long>(first), all.end());
    return v;
  };
  const Row rows[] = {
      {"no ConvID",
       without(hidden("ZTKINIT", "1", "1"), "ConvID"),
       {{9000, "ZTKTran::doTXR>Unable to locate hidden field convID."}, {1003, hiddenNotFound}},
       {"ACCTNO", "RUName", "DateTime", "Millisecs", "LPageName", "ZTKTERM"}},
      {"empty ConvID",
       hidden("", "1", "1"),
       {{9000, "ZTKTran::doTXR>Unable to locate hidden field convID."}, {1003, hiddenNotFound}},
       from(1)},
      {"no DateTime",
       without(hidden("AB12CD34", "1", "1"), "DateTime"),
       {{9002, "ZTKTran::doTXR>Unable to locate hidden field dateTime."}, {1003, hiddenNotFound}},
       {"ACCTNO", "Millisecs", "LPageName", "ZTKTERM"}},
      {"DateTime no number",
       hidden("AB12CD34", "12abc", "1"),
       {{9002, "ZTKTran::doTXR>Unable to locate hidden field dateTime."}, {1003, hiddenNotFound}},
       from(3)},
      {"DateTime negative",
       hidden("AB12CD34", "-5", "1"),
       {{9002, "ZTKTran::doTXR>Unable to locate hidden field dateTime."}, {1003, hiddenNotFound}},
       from(3)},
      {"DateTime past any time stamp",
       hidden("AB12CD34", "99999999999999999999", "1"),
       {{9002, "ZTKTran::doTXR>Unable to locate hidden field dateTime."}, {1003, hiddenNotFound}},
       from(3)},
      {"Millisecs past 16 bits",
       hidden("AB12CD34", "1", "65536"),
       {{9003, "ZTKTran::doTXR>Unable to locate hidden field millisecs."}, {1003, hiddenNotFound}},
       from(4)},
      {"Millisecs with a blank",
       hidden("AB12CD34", "1", " 5"),
       {{9003, "ZTKTran::doTXR>Unable to locate hidden field millisecs."}, {1003, hiddenNotFound}},
       from(4)},
      {"no ZTKTERM",
       without(hidden("AB12CD34", "1", "1"), "ZTKTERM"),
       {{9005, "ZTKTran::doTXR>Unable to locate hidden field ZTKTerm."}, {1003, hiddenNotFound}},
       {"ACCTNO"}},
      // A setter's refusal is its own error: no 1003, and the field stays in the list.
      {"11-character LPageName",
       hidden("AB12CD34", "1", "1", "ACCTL123456"),
       {{0, "ZTKConvState::setInLPageName"}, {9088, "Length of input string is invalid."}},
       from(5)},
      {"9-character ConvID",
       hidden("AB12CD345", "1", "1"),
       {{0, "ZTKConvState::setConvID"}, {9088, "Length of input string is invalid."}},
       from(1)},
      {"8-character ZTKTERM",
       hidden("AB12CD34", "1", "1", "ACCTL2", "ZTKCONTX"),
       {{0, "ZTKConvState::setZTKTerm"}, {9088, "Length of input string is invalid."}},
       from(6)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Form form(row.fields);
    ZTKError err(nullptr);
    ZTKTran tran(nullptr);
    std::unique_ptr<ZTKConvState> s(tran.buildStateObj(&form.list, "/inst/", &err));
    EXPECT_TRUE(s) << "the state built so far";
    EXPECT_EQ(recordsOf(err), row.records);
    EXPECT_EQ(form.names(), row.left);
  }
  ZTKError err(nullptr);
  Form form(hidden("AB12CD34", "1", "1"));
  EXPECT_EQ(ZTKTran(nullptr).buildStateObj(nullptr, "/inst/", &err), nullptr);
  EXPECT_EQ(ZTKTran(nullptr).buildStateObj(&form.list, nullptr, &err), nullptr);
  EXPECT_EQ(recordsOf(err), (Records{{1003, hiddenNotFound}, {1003, hiddenNotFound}}));
  EXPECT_EQ(form.names().size(), 7u);
}

TEST(ConversationDefaultPage, DefaultPagesEndWithTheHostText) {
  ZTKDList fields("STATM&ZTKMO1");
  const std::string line(60, 'L');
  fields.addNode(new ZTKLNode("LINE", 6, "SYSTEM"));
  fields.addNode(new ZTKLNode("LINE", 5, " DOWN"));
  ZTKDList longFields("X");
  for (int i = 0; i < 3; ++i) longFields.addNode(new ZTKLNode("LINE", 60, line.c_str()));
  struct Row {
    const char* page;
    ZTKDList* list;
    int result;
    std::string text;  // the 1010 text, empty when nothing is recorded
  };
  const Row rows[] = {
      {"ZTKMO1", &fields, 1, "SYSTEM DOWN"},
      {"ZTKMO2", &fields, 1, "SYSTEM DOWN"},
      {"ZTKMO3", &fields, 1, "SYSTEM DOWN"},
      {"ZTKMO4", &fields, 1, "SYSTEM DOWN"},
      {"ZTKMO5", &fields, 1, "SYSTEM DOWN"},
      {"ZTKDSPO1", &fields, 1, "SYSTEM DOWN"},
      {"ZTKMO6", &fields, 0, ""},
      {"ztkmo1", &fields, 0, ""},
      {"ACCTP2", &fields, 0, ""},
      {nullptr, &fields, 0, ""},
      // 100 characters are taken; the holder keeps 96 of them.
      {"ZTKMO1", &longFields, 1, std::string(96, 'L')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.page ? row.page : "(null)");
    ZTKError err(nullptr);
    EXPECT_EQ(ZTKTran(nullptr).isDefaultLPage(row.page, row.list, &err), row.result);
    EXPECT_EQ(err.error(), row.result ? 1010 : 0);
    EXPECT_EQ(err.error() ? std::string(err.errorStr()) : "", row.text);
  }
  fields.deleteAll();
  longFields.deleteAll();
}

}  // namespace
