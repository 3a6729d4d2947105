// ztk-cgi as a process: the characters of transactions in other languages (Hebrew, PC code
// page 916 / host 424; Latin-2, 912 / 870) on their way to the simulator and back, the
// outcomes worded for the user, and the request ID in the error and trace logs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "cgi_site.h"
#include "hostsim_process.h"

namespace ztktest {
namespace {

class CgiPages : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok()) << sim_.error();
    site_.configure("greethe", "GREETHE", "greethe.desc", "GREETHL", sim_.portText(),
                    "title = Greeting (Hebrew)\n");
    site_.configure("greetl2", "GREETL2", "greetl2.desc", "GREETLL", sim_.portText(),
                    "title = Greeting (Latin-2)\n");
  }
  // The simulator's log so far.
  std::string simLog() const {
    std::ifstream in(logPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void TearDown() override { std::remove(logPath_.c_str()); }

  std::string logPath_ = testing::TempDir() + "cgi_pages_hostsim_" + std::to_string(::getpid()) +
                         "_" + testing::UnitTest::GetInstance()->current_test_info()->name() +
                         ".log";
  HostsimProcess sim_{{"--log", logPath_}};
  CgiSite site_;
};

// What the user types goes to the host in its code page (the simulator logs the name as it
// read it); the host's own greeting comes back as the right letters, in UTF-8.
TEST_F(CgiPages, LettersOfTheTransactionsLanguageBothWays) {
  const struct {
    const char* script;
    std::string name;      // UTF-8, as the browser sends it
    std::string greeting;  // the host's text (sample-transactions.defs)
  } cases[] = {
      {"greethe", "\xD7\x93\xD7\x95\xD7\x93 \xD7\x9B\xD7\x94\xD7\x9F",  // דוד כהן
       "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x9C\xD7\x99\xD7\x9B\xD7\x9D"},  // שלום עליכם
      {"greetl2", "Jan \xC5\xBB\xC3\xB3\xC5\x82\xC4\x87",    // Jan Żółć
       "Dzie\xC5\x84 dobry, \xC5\x81\xC3\xB3\x64\xC5\xBA"},  // Dzień dobry, Łódź
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    CgiPage page = site_.post(c.script, "NAME=" + formEncode(c.name));
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.contentType, "text/html; charset=UTF-8");
    EXPECT_TRUE(page.has("<TD><STRONG>Greeting</STRONG><TD>" + c.greeting + "\n")) << page.body;
    EXPECT_TRUE(page.has("<TD><STRONG>Name</STRONG><TD>" + c.name + "\n")) << page.body;
    EXPECT_NE(simLog().find("greet: name \"" + c.name + "\""), std::string::npos) << simLog();
  }
}

// A character the transaction's code page cannot hold is refused before the host, and the
// page names the field.
TEST_F(CgiPages, CharacterOutsideTheCodePageIsRefusedNamingTheField) {
  const struct {
    const char* script;
    std::string value;
  } cases[] = {
      {"greetl2", "\xD7\xA9"},                                   // a Hebrew letter in Latin-2
      {"greethe", "\xC5\x81"},                                   // Ł in Hebrew
      {"greethe", "M\xC3\xBC\xC3\x9F\xE2\x82\xAC\xE2\x9C\x93"},  // Müß€✓: € and ✓ nowhere
      {"greetl2", "A\xFF"},                                      // not UTF-8 at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const size_t before = simLog().size();
    CgiPage page = site_.post(c.script, "NAME=" + formEncode(c.value));
    EXPECT_EQ(page.status, 400) << page.body;
    EXPECT_TRUE(page.has("cannot send to the host system")) << page.body;
    EXPECT_TRUE(page.has("The field \u201CYour name\u201D holds a character")) << page.body;
    EXPECT_EQ(simLog().find("REQ", before), std::string::npos) << "the host was called";
  }
}

// A one-screen transaction whose host is down: the user is told to try later; the
// records name the network error and nothing about ending a conversation there was none of.
TEST(CgiOutcomes, HostDownForAOneScreenTransaction) {
  CgiSite site;
  DeadPort dead;
  site.configure("partinq", "PARTINQ", "partinq.desc", "PARTINL", dead.port(),
                 "title = Part inquiry\nhostlabel = Parts host (test)\n");
  CgiPage page = site.post("partinq", "PARTNO=AB100");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.has("<h1>Part inquiry</h1>")) << page.body;
  EXPECT_TRUE(page.has("<p class=\"host\">Host system: Parts host (test)</p>")) << page.body;
  EXPECT_FALSE(page.has("127.0.0.1")) << page.body;
  EXPECT_TRUE(page.has("cannot be reached at the moment. Please try again later.")) << page.body;
  EXPECT_TRUE(page.has("<summary>Details for the operator (code 2700)</summary>"));
  EXPECT_TRUE(page.has("<TD><STRONG>Return Code</STRONG><TD>2700\n")) << page.body;
  EXPECT_TRUE(page.has("<TD>2700 The TCP/IP network has returned an error during open.\n"))
      << page.body;
  EXPECT_FALSE(page.has("1011")) << page.body;
  EXPECT_FALSE(page.has("Attempt to terminate")) << page.body;
  EXPECT_TRUE(page.has("name=\"PARTNO\"")) << "the form to try again";
  EXPECT_FALSE(page.has("PARTINL")) << "the internal page name is no heading";
}

// Each request has an ID: in its error log line, with a time stamp and the transaction,
// and in its trace log.
TEST(CgiOutcomes, RequestIdInTheErrorLogAndTheTraceLog) {
  CgiSite site;
  DeadPort dead;
  site.configure("partinq", "PARTINQ", "partinq.desc", "PARTINL", dead.port());
  site.enableTrace("PARTINQ");
  CgiPage page = site.post("partinq", "PARTNO=AB100");
  std::smatch m;
  const std::regex line(
      "ztk-cgi: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z PARTINQ \\[request "
      "([0-9a-f]{12})\\]: host transaction failed with error 2700 ");
  ASSERT_TRUE(std::regex_search(page.log, m, line)) << page.log;
  const std::string id = m[1];
  EXPECT_NE(site.readTrace("PARTINQ").find("ZTKUTL : Request ID " + id + "\n"), std::string::npos)
      << site.readTrace("PARTINQ");
  // No title configured: the pages show the transaction name, the log says what to add.
  EXPECT_NE(page.log.find("has no title"), std::string::npos) << page.log;
  EXPECT_NE(page.log.find("\"title = NAME\""), std::string::npos) << page.log;
  // A second request has another ID.
  CgiPage again = site.post("partinq", "PARTNO=AB100");
  ASSERT_TRUE(std::regex_search(again.log, m, line)) << again.log;
  EXPECT_NE(m[1], id);
}

}  // namespace
}  // namespace ztktest
