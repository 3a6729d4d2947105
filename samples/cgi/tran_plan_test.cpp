/*
 * Checks how planRequest turns a decoded form and the configuration into the values of one
 * request. The fixture holds a fixed configuration and calls planRequest through its own plan
 * method, with a name maker that counts its calls. The tests follow the two paths, a new request
 * and a running conversation, and check what each takes from the form. They also cover repeated
 * names, malformed hidden fields and credentials.
 */
#include "tran_plan.h"

#include <gtest/gtest.h>

namespace ztkcgi {
namespace {

using Fields = std::vector<FormField>;

class TranPlanTest : public testing::Test {
 protected:
  void SetUp() override {
    config_.transaction = "ACCTCNV";
    config_.lpage = "ACCTL1";
    config_.host = "127.0.0.1";
    config_.port = "4711";
    config_.txr = "TXR1";
  }
  // The result lands in plan_, which lives through all calls of one test. A successful call
  // replaces it as a whole, and a refused one leaves it alone.
  CgiError plan(const Fields& fields, bool conversational) {
    return planRequest(
        config_, fields, conversational,
        [this] {
          ++ruNamesMade_;
          return std::string("ZTKNEW1");
        },
        plan_);
  }
  CgiConfig config_;
  TranPlan plan_;
  // Shows whether a name was made at all, which the resulting RU name alone would not prove.
  int ruNamesMade_ = 0;
};

TEST_F(TranPlanTest, BrowserCannotChooseTheHost) {
  Fields form{{"ZTKHOST", "evil.example"}, {"ZTKPORT", "25"}, {"ZTKTXR", "PROD"},
              {"PARTNO", "AB100"},         {"ZTKHOST", "x"},  {"ztkhost", "kept"}};
  // The form has no ConvID, so the conversational round starts a new conversation and needs no
  // other hidden field.
  for (bool conv : {false, true}) {
    ASSERT_EQ(plan(form, conv), CgiError::kNone);
    EXPECT_EQ(plan_.host, "127.0.0.1");
    EXPECT_EQ(plan_.port, "4711");
    EXPECT_EQ(plan_.txr, "TXR1");
    // The exact names are dropped from the attributes too; other spellings are data.
    EXPECT_EQ(plan_.attrs, (Fields{{"PARTNO", "AB100"}, {"ztkhost", "kept"}}));
  }
}

TEST_F(TranPlanTest, NewRequestGetsAFreshRuName) {
  // The browser's RUName is ignored outside a running conversation and, being a reserved name,
  // does not become an attribute either.
  ASSERT_EQ(plan({{"RUName", "ZTKOLD"}, {"PARTNO", "AB100"}}, false), CgiError::kNone);
  EXPECT_EQ(plan_.ruName, "ZTKNEW1");
  EXPECT_EQ(plan_.inLPageName, "ACCTL1");
  EXPECT_FALSE(plan_.conversational);
  EXPECT_TRUE(plan_.convIDFN.empty());
  EXPECT_EQ(plan_.attrs, (Fields{{"PARTNO", "AB100"}}));
}

TEST_F(TranPlanTest, FirstPageOfConversationSendsInitValues) {
  // The page carries "ZTKINIT" as ConvID, which sends planRequest down the path for new requests
  // even though all hidden fields are present.
  Fields form = firstPageHidden(config_);
  form.push_back({"ACCTNO", "10000001"});
  ASSERT_EQ(plan(form, true), CgiError::kNone);
  EXPECT_TRUE(plan_.newConversation);
  EXPECT_EQ(plan_.convIDFN, "ZTKINIT");
  EXPECT_EQ(plan_.dateTime, "ZTKINIT");
  EXPECT_EQ(plan_.millisecs, "ZTKINIT");
  EXPECT_EQ(plan_.ztkTerm, "ZTKCONT");
  EXPECT_EQ(plan_.ruName, "ZTKNEW1");  // not the placeholder of the page
  EXPECT_EQ(plan_.inLPageName, "ACCTL1");
  EXPECT_EQ(plan_.attrs, (Fields{{"ACCTNO", "10000001"}}));
  // A first request without any hidden field starts a conversation as well.
  ASSERT_EQ(plan({{"ACCTNO", "10000001"}}, true), CgiError::kNone);
  EXPECT_TRUE(plan_.newConversation);
}

TEST_F(TranPlanTest, RunningConversationKeepsItsHiddenValues) {
  // ZTKTERM and AMOUNT appear twice, and the last value counts for both: hidden fields are read
  // with lastValue, while attributes are overwritten in place.
  Fields form{{"ConvID", "830504SB"}, {"RUName", "ZTKIC9DW"},  {"DateTime", "1798000000"},
              {"Millisecs", "517"},   {"LPageName", "ACCTL2"}, {"ZTKTERM", "ZTKCONT"},
              {"AMOUNT", "1"},        {"AMOUNT", "250.00"},    {"ZTKTERM", "ZTKEND"}};
  ASSERT_EQ(plan(form, true), CgiError::kNone);
  EXPECT_FALSE(plan_.newConversation);
  EXPECT_EQ(ruNamesMade_, 0);
  EXPECT_EQ(plan_.convIDFN, "830504SB");
  EXPECT_EQ(plan_.ruName, "ZTKIC9DW");
  EXPECT_EQ(plan_.dateTime, "1798000000");
  EXPECT_EQ(plan_.millisecs, "517");
  EXPECT_EQ(plan_.inLPageName, "ACCTL2");
  EXPECT_EQ(plan_.ztkTerm, "ZTKEND");  // the clicked button comes last
  EXPECT_EQ(plan_.attrs, (Fields{{"AMOUNT", "250.00"}}));
}

TEST_F(TranPlanTest, PageSignatureIsTakenAsSentAndNeverPassedOn) {
  Fields form{{"ConvID", "830504SB"}, {"RUName", "ZTKIC9DW"},  {"DateTime", "1798000000"},
              {"Millisecs", "517"},   {"LPageName", "ACCTL2"}, {"ZTKTERM", "ZTKCONT"},
              {"ZTKSIG", "old"},      {"AMOUNT", "1"},         {"ZTKSIG", "abc123"}};
  ASSERT_EQ(plan(form, true), CgiError::kNone);
  EXPECT_EQ(plan_.signature, "abc123");
  EXPECT_EQ(plan_.attrs, (Fields{{"AMOUNT", "1"}}));
  // Index 6 is the first ZTKSIG and the last element is the second, so the form is left without a
  // signature.
  form.erase(form.begin() + 6);
  form.pop_back();
  ASSERT_EQ(plan(form, true), CgiError::kNone) << "checked against the key, not here";
  // The "abc123" of the first call must be gone, which holds because planRequest fills a new
  // TranPlan and moves it over the old one.
  EXPECT_TRUE(plan_.signature.empty());
}

// Thousands of names: each keeps the place of its first appearance and its last value.
TEST_F(TranPlanTest, RepeatedNamesAmongManyKeepTheirFirstPlace) {
  Fields form;
  for (int i = 0; i < 5000; ++i) form.push_back({"F" + std::to_string(i), "a"});
  // Repeats the odd numbers from 4999 down to 1. The reverse order would show up in the result if
  // a later value moved its name.
  for (int i = 4999; i >= 0; i -= 2) form.push_back({"F" + std::to_string(i), "b"});
  ASSERT_EQ(plan(form, false), CgiError::kNone);
  ASSERT_EQ(plan_.attrs.size(), 5000u);
  for (std::size_t i = 0; i < 5000; ++i) {
    EXPECT_EQ(plan_.attrs[i].name, "F" + std::to_string(i));
    EXPECT_EQ(plan_.attrs[i].value, i % 2 == 1 ? "b" : "a") << i;
  }
}

TEST_F(TranPlanTest, RefusesMalformedHiddenFields) {
  const Fields good{{"ConvID", "830504SB"}, {"RUName", "ZTKIC9DW"},  {"DateTime", "1798000000"},
                    {"Millisecs", "517"},   {"LPageName", "ACCTL2"}, {"ZTKTERM", "ZTKCONT"}};
  // Several values are one character too long: 11 for ConvID, 9 for RUName, 4 for Millisecs. The
  // others hold a character that is not allowed, or nothing.
  const FormField bad[] = {
      {"ConvID", "../../etc"}, {"ConvID", "ABCDEFGHIJK"}, {"RUName", "ZTK ICDW"},
      {"RUName", "ZTKIC9DWX"}, {"DateTime", "-5"},        {"Millisecs", "1000"},
      {"LPageName", "A/B"},    {"ZTKTERM", ""},           {"DateTime", ""},
  };
  for (const auto& b : bad) {
    Fields form = good;
    for (auto& f : form)
      if (f.name == b.name) f.value = b.value;
    // Set before each call, to show that a refusal does not touch the caller's plan.
    plan_.host = "untouched";
    EXPECT_EQ(plan(form, true), CgiError::kBadHidden) << b.name << "=" << b.value;
    EXPECT_EQ(plan_.host, "untouched");
  }
  // Starts at 1 because a form without ConvID is not malformed: it starts a new conversation.
  for (size_t drop = 1; drop < good.size(); ++drop) {
    Fields form = good;
    form.erase(form.begin() + static_cast<long>(drop));
    EXPECT_EQ(plan(form, true), CgiError::kBadHidden) << good[drop].name;
  }
}

TEST_F(TranPlanTest, CredentialsOnlyWhenConfigured) {
  Fields form{
      {"ZTKUSER", "JSMITH"}, {"ZTKPASSWORD", "s3cret"}, {"ZTKGROUP", "ADMIN"}, {"PARTNO", "AB100"}};
  // Credentials are off in the configuration at first, so the typed values are dropped, neither
  // kept in the plan nor passed on as attributes.
  ASSERT_EQ(plan(form, false), CgiError::kNone);
  EXPECT_FALSE(plan_.hasCredentials);
  EXPECT_TRUE(plan_.user.empty());
  EXPECT_TRUE(plan_.password.empty());

  config_.credentials = true;
  // Differs from the "ADMIN" in the form, so the check below can tell where the group came from.
  config_.group = "STAFF";
  ASSERT_EQ(plan(form, false), CgiError::kNone);
  EXPECT_TRUE(plan_.hasCredentials);
  EXPECT_EQ(plan_.user, "JSMITH");
  EXPECT_EQ(plan_.password, "s3cret");
  EXPECT_EQ(plan_.group, "STAFF");  // the group is the server's, not the browser's
  EXPECT_EQ(plan_.attrs, (Fields{{"PARTNO", "AB100"}}));  // never a form attribute
}

}  // namespace
}  // namespace ztkcgi
