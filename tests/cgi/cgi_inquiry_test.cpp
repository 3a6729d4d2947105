// ztk-cgi as a process, for the one-screen inquiry PARTINQ: the page it writes, the
// requests it refuses before any host traffic, and what the browser cannot change.
#include <gtest/gtest.h>

#include <string>

#include "cgi_site.h"
#include "hostsim_process.h"

namespace ztktest {
namespace {

class CgiInquiry : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok()) << sim_.error();
    // An inquiry changes nothing on the host: it may run from a link as well.
    site_.configure("partinq", "PARTINQ", "partinq.desc", "PARTINL", sim_.portText(),
                    "methods = GET POST\n");
  }
  HostsimProcess sim_;
  CgiSite site_;
};

// A page a careful reader accepts: the CGI header, a doctype, UTF-8 (the program converts
// to and from the PC code page), and the labelled input of the next form.
void expectWholePage(const CgiPage& page) {
  EXPECT_EQ(page.exitStatus, 0) << page.log;
  EXPECT_EQ(page.contentType, "text/html; charset=UTF-8");
  EXPECT_EQ(page.body.rfind("<!DOCTYPE html>\n", 0), 0u) << page.body;
  EXPECT_TRUE(page.has("<meta charset=\"utf-8\">"));
  EXPECT_TRUE(page.has("<form method=\"post\" action=\"/cgi-bin/partinq\""));
  EXPECT_TRUE(
      page.has("<label for=\"ztk-in-1\">Part number</label>\n"
               "<input type=\"text\" id=\"ztk-in-1\" name=\"PARTNO\" size=\"8\" "
               "maxlength=\"8\">"))
      << page.body;
  EXPECT_TRUE(page.has("</html>\n"));
}

TEST_F(CgiInquiry, ShowsTheOutputFieldsOfTheHostReply) {
  // "post" picks the request method, so the cases cover both the query string and standard input.
  // AB%32%30%30 stands for AB200, since %32 is "2" and %30 is "0".
  const struct {
    bool post;
    std::string form;
    std::vector<std::string> shown;
  } cases[] = {
      {false,
       "PARTNO=AB100",
       {"<TD><STRONG>Description</STRONG><TD>HEX BOLT M8 X 40\n",
        "<TD><STRONG>Location</STRONG><TD>BIN A-12\n", "<TD><STRONG>Quantity</STRONG><TD>001250"}},
      {true, "PARTNO=CX900", {"GEARBOX ASSEMBLY", "RACK C-03", "000412.50"}},
      // "+" is a blank before the percent escapes are undone; the host pads the rest.
      {false, "PARTNO=AB%32%30%30", {"WASHER M8", "BIN A-13"}},
      {true, "PARTNO=ZZ+999", {"<STRONG>Part number</STRONG><TD>ZZ 999\n", "PART NOT FOUND"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    CgiPage page = c.post ? site_.post("partinq", c.form) : site_.get("partinq", c.form);
    EXPECT_EQ(page.status, 200);
    expectWholePage(page);
    for (const auto& text : c.shown) EXPECT_TRUE(page.has(text)) << text << "\n" << page.body;
    EXPECT_FALSE(page.has("ErrCode")) << page.body;
  }
}

TEST_F(CgiInquiry, HostOutputIsEscapedInThePage) {
  // The host echoes the part number, so what one user typed reaches a page as host output.
  CgiPage page = site_.get("partinq", "PARTNO=" + formEncode("<b>'&\""));
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.has("<TD>&lt;b&gt;&#39;&amp;&quot;\n")) << page.body;
  // The check above would not notice a second, unescaped copy elsewhere on the page; this one
  // does.
  EXPECT_FALSE(page.has("<b>")) << page.body;
  EXPECT_TRUE(page.has("PART NOT FOUND"));
}

TEST_F(CgiInquiry, BrowserCannotPointTheGatewayElsewhere) {
  // Connection settings in the form are dropped; the configured host answers.
  DeadPort elsewhere;
  // ZTKHOST stands both before and after PARTNO, so a program that took either its first or its
  // last value would be caught. If the form's port were used, the connection would be refused and
  // the part's description would be missing.
  CgiPage page = site_.post("partinq", "ZTKHOST=192.0.2.1&ZTKPORT=" + elsewhere.port() +
                                           "&ZTKTXR=OTHER&PARTNO=AB100&ZTKHOST=10.0.0.1");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.has("HEX BOLT M8 X 40")) << page.body;
}

TEST_F(CgiInquiry, FirstVisitShowsTheEmptyForm) {
  CgiPage page = site_.get("partinq", "");
  EXPECT_EQ(page.status, 200);
  expectWholePage(page);
  // No field was sent, so there is no reply to show: the page has the form but no result table.
  EXPECT_FALSE(page.has("<TABLE")) << page.body;
  EXPECT_TRUE(page.hidden().empty()) << "an inquiry carries no conversation";
}

TEST_F(CgiInquiry, TraceLogIsWrittenWhenItsFileExists) {
  // The file must exist before the request. enableTrace leaves it empty, so the text found below
  // was written during the run.
  site_.enableTrace("PARTINQ");
  CgiPage page = site_.get("partinq", "PARTNO=AB100");
  EXPECT_TRUE(page.has("HEX BOLT M8 X 40"));
  EXPECT_NE(site_.readTrace("PARTINQ").find("ZTKTran::doTXR"), std::string::npos);
}

TEST_F(CgiInquiry, TypedCredentialsNeverComeBack) {
  site_.configure("partinq", "PARTINQ", "partinq.desc", "PARTINL", sim_.portText(),
                  "credentials = yes\ngroup = STAFF\nmethods = GET POST\n");
  site_.enableTrace("PARTINQ");
  const std::string secret = "Pw7x#Q2z";
  CgiPage page =
      site_.post("partinq", "PARTNO=AB100&ZTKUSER=JSMITH&ZTKPASSWORD=" + formEncode(secret));
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(
      page.has("<input type=\"password\" id=\"ztk-in-3\" name=\"ZTKPASSWORD\" size=\"8\" "
               "maxlength=\"8\" autocomplete=\"off\">"))
      << page.body;
  for (const std::string* where : {&page.body, &page.log}) {
    EXPECT_EQ(where->find(secret), std::string::npos) << *where;
  }
  EXPECT_EQ(site_.readTrace("PARTINQ").find(secret), std::string::npos);
  EXPECT_TRUE(page.hidden().empty());
}

// Requests the program refuses.  The host port is dead, so any host traffic would show as
// error 9999 instead of the expected page.
TEST(CgiRefusal, MalformedRequestsGetAnErrorPageAndNoHostTraffic) {
  CgiSite site;
  DeadPort dead;
  site.configure("partinq", "PARTINQ", "partinq.desc", "PARTINL", dead.port());
  const std::string big(64 * 1024 + 1, 'A');
  const struct {
    const char* what;
    std::string method;
    std::string data;
    std::map<std::string, std::string> env;
    int status;
    std::string text;
  } cases[] = {
      {"cut escape", "GET", "PARTNO=AB1%4", {}, 400, "broken percent escape"},
      {"escape at the end", "POST", "PARTNO=AB1%", {}, 400, "broken percent escape"},
      {"non-hex escape", "GET", "PARTNO=%zz", {}, 400, "broken percent escape"},
      {"escape in a name", "POST", "PART%G0=1", {}, 400, "broken percent escape"},
      {"NUL byte", "GET", "PARTNO=AB%00", {}, 400, "NUL character"},
      {"body over 64 KiB", "POST", "PARTNO=" + big, {}, 413, "larger than this program accepts"},
      {"query over 64 KiB", "GET", "PARTNO=" + big, {}, 414, "larger than this program accepts"},
      {"wrong content type",
       "POST",
       "PARTNO=AB100",
       {{"CONTENT_TYPE", "text/plain"}},
       415,
       "application/x-www-form-urlencoded"},
      {"short body", "POST", "PARTNO=AB100", {{"CONTENT_LENGTH", "40"}}, 400, "shorter"},
      {"length not a number",
       "POST",
       "PARTNO=AB100",
       {{"CONTENT_LENGTH", "12x"}},
       400,
       "not a number"},
      {"huge length",
       "POST",
       "PARTNO=AB100",
       {{"CONTENT_LENGTH", "99999999999999999999999"}},
       413,
       "larger than this program accepts"},
      {"other method", "PUT", "PARTNO=AB100", {}, 405, "Only GET and POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CgiPage page = c.method == "POST" ? site.post("partinq", c.data, c.env)
                   : c.method == "GET"
                       ? site.get("partinq", c.data, c.env)
                       : site.get("partinq", c.data, {{"REQUEST_METHOD", c.method}});
    EXPECT_EQ(page.exitStatus, 0) << page.log;
    EXPECT_EQ(page.status, c.status) << page.body;
    EXPECT_EQ(page.contentType, "text/html; charset=UTF-8");
    EXPECT_EQ(page.body.rfind("<!DOCTYPE html>\n", 0), 0u);
    EXPECT_TRUE(page.has(c.text)) << page.body;
    EXPECT_FALSE(page.has("9999")) << "the host was called:\n" << page.body;
    EXPECT_FALSE(page.has("AAAAAAAA")) << "the request was echoed";
  }
}

TEST(CgiRefusal, HostThatIsDownGivesTheNetworkErrorPage) {
  CgiSite site;
  DeadPort dead;
  site.configure("partinq", "PARTINQ", "partinq.desc", "PARTINL", dead.port());
  CgiPage page = site.post("partinq", "PARTNO=AB100");
  EXPECT_EQ(page.status, 200);
  // A refused connection is the transport's open error, shown as it is (below 9000).
  EXPECT_TRUE(page.has("<TD><STRONG>Return Code</STRONG><TD>2700\n")) << page.body;
  EXPECT_TRUE(page.has("The TCP/IP network has returned an error during open.")) << page.body;
  // The form to try again is there.
  EXPECT_TRUE(page.has("name=\"PARTNO\"")) << page.body;
  EXPECT_NE(page.log.find("error 2700"), std::string::npos) << page.log;
}

TEST(CgiRefusal, BrokenConfigurationGivesAServerErrorAndALogLine) {
  CgiSite site;
  DeadPort dead;
  // "page" is the general text for the browser and "log" the detail for standard error. The
  // "unknown key" case also lacks most other keys, yet the log must name the unknown one.
  const struct {
    const char* what;
    std::string config;  // empty: no file at all
    std::string page;
    std::string log;
  } cases[] = {
      {"no file", "", "configuration file cannot be read", "cannot open"},
      {"unknown key", "transaction = PARTINQ\nhostname = x\n", "configuration file is not valid",
       "unknown key \"hostname\""},
      {"missing port",
       "transaction = PARTINQ\ndescriptor = /nonexistent\nlpage = PARTINL\nhost = h\ntxr = T\n",
       "configuration file is not valid", "missing key port"},
      {"no descriptor",
       "transaction = PARTINQ\ndescriptor = /nonexistent.desc\nlpage = PARTINL\nhost = h\n"
       "port = 1\ntxr = T\n",
       "screen descriptor cannot be loaded", "/nonexistent.desc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The site is shared by the cases, so the last file is removed first; otherwise "no file"
    // would hold only as long as it is the first case.
    std::filesystem::remove(site.configPath("partinq"));
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the program starts.
    if (!c.config.empty()) std::ofstream(site.configPath("partinq")) << c.config;
    CgiPage page = site.get("partinq", "PARTNO=AB100");
    EXPECT_EQ(page.status, 500);
    EXPECT_TRUE(page.has(c.page)) << page.body;
    EXPECT_NE(page.log.find(c.log), std::string::npos) << page.log;
    // Both descriptor paths in the table begin with this text, and the last case requires its path
    // in the log, so the page and the log are held to opposite rules.
    EXPECT_FALSE(page.has("/nonexistent")) << "server paths stay in the server's log";
  }
}

}  // namespace
}  // namespace ztktest
