/*
 * Checks the rendered answers as plain strings: exact comparison for the short results of
 * htmlEscape, renderHeader and renderFieldTable, and searches for pieces and their positions in
 * the long ones of renderPage. The ConversationPage fixture renders one conversational page that
 * several tests examine from different sides; the other page tests build their own PageSpec. Many
 * inputs hold markup characters, so that a missed escape shows up as a failed match.
 */
#include "html_page.h"

#include <gtest/gtest.h>

#include <string>

namespace ztkcgi {
namespace {

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The "&amp;" case pins down that text already escaped is escaped once more, so callers must pass
// raw text.
TEST(HtmlPage, EscapesMarkupCharacters) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"HEX BOLT M8 X 40", "HEX BOLT M8 X 40"},
      {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"a & b \"c\"", "a &amp; b &quot;c&quot;"},
      {"&amp;", "&amp;amp;"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // UTF-8 passes: the page declares it
  };
  // Prints the input on failure, which tells the cases of the loop apart.
  for (const auto& c : cases) EXPECT_EQ(htmlEscape(c.in), c.out) << c.in;
}

// Spelled out instead of taken from kSecurityHeaders, so that a change to that constant fails here
// until it is repeated on purpose.
const std::string kSecurity =
    "Cache-Control: no-store\nX-Content-Type-Options: nosniff\n"
    "Content-Security-Policy: frame-ancestors 'self'\nReferrer-Policy: same-origin\n";

// Compares whole headers, so the order counts as well: Status follows Content-Type, and Allow
// comes before the security lines. Status 200 writes no Status line.
TEST(HtmlPage, HeaderCarriesContentTypeStatusAndTheSecurityLines) {
  EXPECT_EQ(renderHeader(200, "OK"), "Content-Type: text/html; charset=UTF-8\n" + kSecurity + "\n");
  EXPECT_EQ(renderHeader(400, "Bad Request"),
            "Content-Type: text/html; charset=UTF-8\nStatus: 400 Bad Request\n" + kSecurity + "\n");
  EXPECT_EQ(renderHeader(405, "Method Not Allowed"),
            "Content-Type: text/html; charset=UTF-8\nStatus: 405 Method Not Allowed\n"
            "Allow: GET, POST\n" +
                kSecurity + "\n");
}

// A conversational page of the second screen, built as the program builds it.
class ConversationPage : public testing::Test {
 protected:
  // Runs anew before each test of the fixture. The title, the action and the AMOUNT value carry
  // characters that need escaping, and the password is given a value that must not come out.
  void SetUp() override {
    page_.title = "Deposit <ACCTCNV>";
    page_.assets = "/static/ztk";
    page_.fragment = "<CENTER>\n<TABLE BORDER=5 CELLPADDING=6>\n</TABLE>\n</CENTER>\n";
    FormSpec form;
    form.action = "/cgi-bin/acct?x=\"1\"";
    form.conversation = true;
    // ZTKTERM is among the hidden fields on purpose: in a conversation the form must leave it to
    // the buttons.
    form.hidden = {{"ConvID", "830504SB"}, {"RUName", "ZTKIC9DW"},  {"DateTime", "1798000000"},
                   {"Millisecs", "517"},   {"LPageName", "ACCTL2"}, {"ZTKTERM", "ZTKCONT"}};
    form.inputs = {{"AMOUNT", "AMOUNT", 10, false, "25\"><b>"},
                   {"ZTKPASSWORD", "Password", 8, true, "secret99"}};
    page_.form = form;
    // Renders last, once page_ is complete; the tests compare html_ with what page_ still holds.
    html_ = renderPage(page_);
  }
  PageSpec page_;
  std::string html_;
};

TEST_F(ConversationPage, FrameAroundTheFragment) {
  // rfind with position 0 can match only at the start, so a result of 0 means that the answer
  // begins with this text.
  EXPECT_EQ(html_.rfind(
                "Content-Type: text/html; charset=UTF-8\n" + kSecurity + "\n<!DOCTYPE html>\n", 0),
            0u);
  for (const char* part :
       {"<meta charset=\"utf-8\">\n",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n",
        "<title>Deposit &lt;ACCTCNV&gt;</title>\n",
        "<link rel=\"stylesheet\" href=\"/static/ztk/ztk.css\">\n",
        "<script src=\"/static/ztk/ztk.js\" defer></script>\n",
        "<h1>Deposit &lt;ACCTCNV&gt;</h1>\n"})
    EXPECT_NE(html_.find(part), std::string::npos) << part;
  // The fragment stands whole in a block of its own.
  size_t div = html_.find("<div class=\"result\">\n");
  // Stops the test here when the div is missing, because the next search starts from its position.
  ASSERT_NE(div, std::string::npos);
  // The "-->" is the end of the validator comment, so this shows the fragment directly behind it
  // and unchanged up to the closing tag.
  EXPECT_NE(html_.find("-->\n" + page_.fragment + "</div>\n", div), std::string::npos);
  EXPECT_TRUE(html_.ends_with("</form>\n</main>\n</body>\n</html>\n"));
  // Neither a host line nor a heading of the internal page name unless given.
  EXPECT_EQ(html_.find("class=\"host\""), std::string::npos);
  EXPECT_EQ(html_.find("<h2>"), std::string::npos);
  EXPECT_NE(html_.find("action=\"/cgi-bin/acct?x=&quot;1&quot;\""), std::string::npos);
}

TEST_F(ConversationPage, HiddenFieldsInOrderThenButtons) {
  // Holds the position of the hidden field found before; each field must lie beyond it, which
  // proves the order. The answer starts with its header, so no tag can be at 0.
  size_t last = 0;
  for (const auto& h : page_.form->hidden) {
    if (h.name == "ZTKTERM") continue;  // given by the button pressed
    std::string tag = "<input type=\"hidden\" name=\"" + h.name + "\" value=\"" + h.value + "\">";
    size_t at = html_.find(tag);
    ASSERT_NE(at, std::string::npos) << tag;
    EXPECT_GT(at, last) << tag;
    last = at;
  }
  size_t cont = html_.find("name=\"ZTKTERM\" value=\"ZTKCONT\">Continue</button>");
  size_t end = html_.find("name=\"ZTKTERM\" value=\"ZTKEND\">End conversation</button>");
  ASSERT_NE(cont, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(last, cont);
  EXPECT_LT(cont, end);                             // Continue is the default button
  // A hidden ZTKTERM that slipped through would make this 3.
  EXPECT_EQ(count(html_, "name=\"ZTKTERM\""), 2u);  // the two buttons alone
  EXPECT_NE(html_.find("accept-charset=\"UTF-8\""), std::string::npos);
}

TEST_F(ConversationPage, LabelledInputsSizedAndEscaped) {
  // Matches the label and the input in one piece, so the order of the attributes is fixed too. The
  // quote in 25"><b> must become &quot;, or it would end the value early.
  EXPECT_NE(html_.find("<label for=\"ztk-in-1\">AMOUNT</label>\n<input type=\"text\" "
                       "id=\"ztk-in-1\" name=\"AMOUNT\" size=\"10\" maxlength=\"10\" "
                       "value=\"25&quot;&gt;&lt;b&gt;\">"),
            std::string::npos)
      << html_;
  // The tag closes right after autocomplete, which leaves no room for a value attribute.
  EXPECT_NE(html_.find("<input type=\"password\" id=\"ztk-in-2\" name=\"ZTKPASSWORD\" size=\"8\" "
                       "maxlength=\"8\" autocomplete=\"off\">"),
            std::string::npos)
      << html_;
  // Searches the whole answer, so the password may not turn up outside its input either.
  EXPECT_EQ(html_.find("secret99"), std::string::npos);
  EXPECT_EQ(count(html_, "<label"), 2u);
}

TEST(HtmlPage, PlainFormHasSendAndNoConversationButtons) {
  PageSpec page;
  page.title = "PARTINQ";
  page.status = 400;
  page.reason = "Bad Request";
  page.notice = "Broken escape in \"%4\" <here>";
  page.noticeKind = NoticeKind::kError;
  // The members in order are action, heading, hidden fields, inputs and conversation; the empty
  // heading and hidden list must leave no trace in the form.
  page.form = FormSpec{"/cgi-bin/partinq", "", {}, {{"PARTNO", "PARTNO", 8, false, ""}}, false};
  std::string html = renderPage(page);
  EXPECT_EQ(html.rfind("Content-Type: text/html; charset=UTF-8\nStatus: 400 Bad Request\n" +
                           kSecurity + "\n",
                       0),
            0u);
  EXPECT_NE(html.find("<p class=\"error\" role=\"alert\">Broken escape in &quot;%4&quot; "
                      "&lt;here&gt;</p>"),
            std::string::npos);
  EXPECT_EQ(html.find("<div class=\"result\">"), std::string::npos);  // no fragment, no div
  EXPECT_NE(html.find("<button type=\"submit\">Send</button>"), std::string::npos);
  // Covers the buttons and hidden fields alike, as the name may not occur anywhere in a plain
  // form.
  EXPECT_EQ(html.find("ZTKTERM"), std::string::npos);
  EXPECT_EQ(html.find("type=\"hidden\""), std::string::npos);
}

// A failed transaction: the outcome for the user, a way back, the records folded away.
TEST(HtmlPage, OutcomeWithHostLineLinkAndDetails) {
  PageSpec page;
  page.title = "Part inquiry";
  page.hostLabel = "Parts <test> host";
  page.notice = "Try later.";
  page.startAgain = "/cgi-bin/partinq";
  page.details = "<CENTER>\n</CENTER>\n";
  page.detailsSummary = "Details (code 2700)";
  std::string html = renderPage(page);
  size_t host = html.find("<p class=\"host\">Host system: Parts &lt;test&gt; host</p>\n");
  size_t notice = html.find("<p class=\"notice\" role=\"status\">Try later.</p>\n");
  size_t link = html.find("<a href=\"/cgi-bin/partinq\">Start again</a>");
  size_t details =
      html.find("<details>\n<summary>Details (code 2700)</summary>\n<div class=\"records\">");
  // The page has no main fragment, so the only "-->" is the one in front of the details.
  size_t fragment = html.find("-->\n<CENTER>\n</CENTER>\n</div>\n</details>\n");
  // Must come before the comparisons below: npos is the largest size_t, so a missing right-hand
  // part would pass EXPECT_LT.
  for (size_t at : {host, notice, link, details, fragment})
    ASSERT_NE(at, std::string::npos) << html;
  EXPECT_LT(host, notice);
  EXPECT_LT(notice, link);
  EXPECT_LT(link, details);
  EXPECT_LT(details, fragment);
  // No form was set, so the link is the only way on from this page.
  EXPECT_EQ(html.find("<form"), std::string::npos);
  EXPECT_NE(html.find("Cache-Control: no-store\n"), std::string::npos);
}

TEST(HtmlPage, FieldTableEscapesLabelsAndValues) {
  // The second row has a quote in its label and an empty value, which must still give a row with
  // an empty second cell.
  std::string t = renderFieldTable({{"DESCR", "HEX <BOLT> & NUT"}, {"A\"B", ""}});
  EXPECT_EQ(t,
            "<CENTER>\n<TABLE BORDER=5 CELLPADDING=6>\n"
            "<TR><TD><STRONG>DESCR</STRONG><TD>HEX &lt;BOLT&gt; &amp; NUT\n"
            "<TR><TD><STRONG>A&quot;B</STRONG><TD>\n"
            "</TABLE>\n</CENTER>\n");
}

}  // namespace
}  // namespace ztkcgi
