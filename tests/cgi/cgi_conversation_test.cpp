// ztk-cgi as a process, for the three-screen conversation ACCTCNV: each page carries the
// conversation's hidden fields into the next request, as a browser sends them back.
#include <gtest/gtest.h>

#include <string>

#include "cgi_site.h"
#include "hostsim_process.h"

namespace ztktest {
namespace {

class CgiConversation : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok()) << sim_.error();
    site_.configure("acctcnv", "ACCTCNV", "acctcnv.desc", "ACCTL1", sim_.portText());
  }
  // Submits `page`'s form with `fields` added after its hidden fields; "Continue" unless
  // `button` says otherwise.
  CgiPage submit(const CgiPage& page, const std::string& fields,
                 const std::string& button = "ZTKCONT") {
    return site_.post("acctcnv", page.hiddenForm() + fields + "&ZTKTERM=" + button);
  }
  // The first page and the first screen's reply for account 10000001.
  void openConversation() {
    first_ = site_.get("acctcnv", "");
    ASSERT_EQ(first_.hiddenValue("ConvID"), "ZTKINIT") << first_.body;
    screen1_ = submit(first_, "ACCTNO=10000001");
    ASSERT_TRUE(screen1_.has("J SMITH")) << screen1_.body;
  }
  HostsimProcess sim_;
  CgiSite site_;
  CgiPage first_, screen1_;
};

TEST_F(CgiConversation, ThreeScreensToTheEnd) {
  openConversation();
  // The first page starts a conversation: init values, the first input page.
  EXPECT_EQ(first_.hidden(),
            (std::vector<std::pair<std::string, std::string>>{{"ConvID", "ZTKINIT"},
                                                              {"RUName", "ZTKINIT"},
                                                              {"DateTime", "ZTKINIT"},
                                                              {"Millisecs", "ZTKINIT"},
                                                              {"LPageName", "ACCTL1"},
                                                              {"ZTKTERM", "ZTKCONT"}}));
  // Screen 1 answered: the conversation is open, its state file exists, the next page is
  // the amount screen with both buttons.
  std::string convID = screen1_.hiddenValue("ConvID");
  EXPECT_NE(convID, "ZTKINIT");
  EXPECT_NE(convID, "<none>");
  EXPECT_NE(screen1_.hiddenValue("RUName"), "ZTKINIT");
  EXPECT_EQ(screen1_.hiddenValue("LPageName"), "ACCTL2");
  EXPECT_EQ(site_.stateFiles().size(), 1u);
  EXPECT_TRUE(screen1_.has("<STRONG>Balance</STRONG><TD>"));
  EXPECT_TRUE(screen1_.has("name=\"AMOUNT\" size=\"10\" maxlength=\"10\""));
  EXPECT_TRUE(
      screen1_.has("<button type=\"submit\" name=\"ZTKTERM\" value=\"ZTKCONT\">Continue</button>"));
  EXPECT_TRUE(screen1_.has("value=\"ZTKEND\">End conversation</button>"));

  CgiPage screen2 = submit(screen1_, "AMOUNT=250.00");
  EXPECT_TRUE(screen2.has("1750.00")) << screen2.body;
  EXPECT_TRUE(screen2.has("CONFIRM DEPOSIT")) << screen2.body;
  EXPECT_EQ(screen2.hiddenValue("ConvID"), convID);
  EXPECT_EQ(screen2.hiddenValue("LPageName"), "ACCTL3");

  CgiPage screen3 = submit(screen2, "CONFIRM=Y");
  EXPECT_TRUE(screen3.has("DEPOSIT POSTED")) << screen3.body;
  EXPECT_TRUE(screen3.has("The conversation has ended.")) << screen3.body;
  // The host ended it: no state file stays, and the page offers a new conversation.
  EXPECT_TRUE(site_.stateFiles().empty());
  EXPECT_EQ(screen3.hiddenValue("ConvID"), "ZTKINIT");
  EXPECT_EQ(screen3.hiddenValue("LPageName"), "ACCTL1");
}

TEST_F(CgiConversation, UserEndsTheConversation) {
  openConversation();
  CgiPage ended = submit(screen1_, "AMOUNT=", "ZTKEND");
  EXPECT_TRUE(ended.has("<TD>1008")) << ended.body;
  EXPECT_TRUE(ended.has("Request to terminate Portico conversation sent.")) << ended.body;
  EXPECT_TRUE(site_.stateFiles().empty());
  // The same page once more: the conversation is gone.
  CgiPage again = submit(screen1_, "AMOUNT=", "ZTKEND");
  EXPECT_TRUE(again.has("<TD>1009")) << again.body;
}

TEST_F(CgiConversation, StalePageSubmittedAgainViolatesTheProtocol) {
  openConversation();
  CgiPage screen2 = submit(screen1_, "AMOUNT=100.00");
  ASSERT_TRUE(screen2.has("1600.00")) << screen2.body;
  CgiPage stale = submit(screen1_, "AMOUNT=100.00");
  EXPECT_TRUE(stale.has("<TD>1005")) << stale.body;
  EXPECT_TRUE(stale.has("conversational protocol has been violated")) << stale.body;
  EXPECT_TRUE(site_.stateFiles().empty()) << "the conversation is aborted";
}

TEST_F(CgiConversation, ForgedHiddenFieldsAreRefusedBeforeTheHost) {
  openConversation();
  const struct {
    const char* field;
    std::string value;
  } cases[] = {
      {"ConvID", "../../../etc/passwd"},
      {"ConvID", "ABCDEFGHIJK"},  // longer than any state file name
      {"ConvID", ""},
      {"RUName", "ZTK 1"},
      {"DateTime", "12x"},
      {"Millisecs", "1000"},
      {"LPageName", "ACCT/L2"},
      {"ZTKTERM", "<x>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    std::string form;
    for (const auto& [name, value] : screen1_.hidden())
      form += formEncode(name) + "=" + formEncode(name == c.field ? c.value : value) + "&";
    // A forged ZTKTERM comes as the button's value, the last one sent.
    std::string button = std::string(c.field) == "ZTKTERM" ? formEncode(c.value) : "ZTKCONT";
    CgiPage page = site_.post("acctcnv", form + "AMOUNT=1.00&ZTKTERM=" + button);
    EXPECT_EQ(page.status, 400) << page.body;
    EXPECT_TRUE(page.has("hidden fields are missing or not valid")) << page.body;
  }
  // The refused requests left the conversation alone.
  EXPECT_EQ(site_.stateFiles().size(), 1u);
  CgiPage screen2 = submit(screen1_, "AMOUNT=5.00");
  EXPECT_TRUE(screen2.has("1505.00")) << screen2.body;
}

TEST_F(CgiConversation, HiddenInputPageMustBelongToTheTransaction) {
  openConversation();
  std::string form;
  for (const auto& [name, value] : screen1_.hidden())
    form += name + "=" + (name == "LPageName" ? std::string("PARTINL") : formEncode(value)) + "&";
  CgiPage page = site_.post("acctcnv", form + "ZTKTERM=ZTKCONT");
  EXPECT_EQ(page.status, 400);
  // The page's signature covers its input page.
  EXPECT_TRUE(page.has("not written by this gateway or has been changed")) << page.body;
}

}  // namespace
}  // namespace ztktest
