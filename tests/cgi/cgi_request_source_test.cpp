// ztk-cgi as a process: which requests may run a transaction (POST, GET only where the
// configuration allows it, no POST from another site's page) and the header lines every
// answer carries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "cgi_site.h"
#include "hostsim_process.h"

namespace ztktest {
namespace {

class CgiRequestSource : public testing::Test {
 protected:
  CgiRequestSource() : sim_({"--log", (site_.root() / "hostsim.log").string()}) {}
  void SetUp() override {
    ASSERT_TRUE(sim_.ok()) << sim_.error();
    configure();
  }
  void configure(const std::string& extra = "") {
    site_.configure("partupd", "PARTUPD", "partupd.desc", "PUPDL", sim_.portText(), extra);
  }
  int hostRequests() const {
    std::ifstream in(site_.root() / "hostsim.log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(" REQ DATA ") != std::string::npos) ++n;
    return n;
  }
  CgiSite site_;
  HostsimProcess sim_;
};

TEST_F(CgiRequestSource, UpdateRunsFromPostOnlyUnlessGetIsAllowed) {
  const std::string update = "PARTNO=AB100&QTY=000007";
  // A link that would update: the form comes back instead, and the host hears nothing.
  CgiPage link = site_.get("partupd", update);
  EXPECT_EQ(link.status, 405) << link.body;
  EXPECT_EQ(link.header("Allow"), "GET, POST");
  EXPECT_TRUE(link.has("runs only from its form")) << link.body;
  EXPECT_TRUE(link.has("name=\"QTY\"")) << "the form to send instead:\n" << link.body;
  EXPECT_EQ(hostRequests(), 0);
  // The first visit still shows the form.
  CgiPage form = site_.get("partupd", "");
  EXPECT_EQ(form.status, 200);
  EXPECT_TRUE(form.has("name=\"QTY\"")) << form.body;
  CgiPage posted = site_.post("partupd", update);
  EXPECT_TRUE(posted.has("QUANTITY UPDATED")) << posted.body;
  EXPECT_EQ(hostRequests(), 1);

  configure("methods = GET POST\n");
  CgiPage allowed = site_.get("partupd", update);
  EXPECT_EQ(allowed.status, 200);
  EXPECT_TRUE(allowed.has("QUANTITY UPDATED")) << allowed.body;
  EXPECT_EQ(hostRequests(), 2);
}

TEST_F(CgiRequestSource, PostFromAnotherSiteIsRefused) {
  configure("origins = https://portal.example HTTPS://Shop.Example:8443\n");
  using Env = std::map<std::string, std::string>;
  // The site's own address, as lighttpd sets it for http://127.0.0.1:8080/.
  const Env own = {
      {"HTTP_HOST", "127.0.0.1:8080"}, {"SERVER_NAME", "127.0.0.1"}, {"SERVER_PORT", "8080"}};
  auto with = [&](Env more) {
    Env env = own;
    for (auto& [k, v] : more) env[k] = v;
    return env;
  };
  const struct {
    const char* what;
    Env env;
    int status;
  } cases[] = {
      {"same origin", with({{"HTTP_ORIGIN", "http://127.0.0.1:8080"}}), 200},
      {"same origin, other case", with({{"HTTP_ORIGIN", "HTTP://127.0.0.1:8080"}}), 200},
      {"another site", with({{"HTTP_ORIGIN", "https://evil.example"}}), 403},
      {"another port", with({{"HTTP_ORIGIN", "http://127.0.0.1:8081"}}), 403},
      {"another scheme", with({{"HTTP_ORIGIN", "https://127.0.0.1:8080"}}), 403},
      {"opaque origin", with({{"HTTP_ORIGIN", "null"}}), 403},
      {"not an origin", with({{"HTTP_ORIGIN", "127.0.0.1:8080"}}), 403},
      {"listed origin", with({{"HTTP_ORIGIN", "https://portal.example"}}), 200},
      {"listed origin with its port", with({{"HTTP_ORIGIN", "https://shop.example:8443"}}), 200},
      {"listed host, other port", with({{"HTTP_ORIGIN", "https://shop.example"}}), 403},
      {"listed host, other scheme", with({{"HTTP_ORIGIN", "http://portal.example"}}), 403},
      {"no Origin, cross-site fetch", with({{"HTTP_SEC_FETCH_SITE", "cross-site"}}), 403},
      {"no Origin, same-origin fetch", with({{"HTTP_SEC_FETCH_SITE", "same-origin"}}), 200},
      {"no Origin, no fetch metadata", own, 200},
      {"Origin decides over fetch metadata",
       with({{"HTTP_ORIGIN", "http://127.0.0.1:8080"}, {"HTTP_SEC_FETCH_SITE", "cross-site"}}),
       200},
      // Without Host: the server's name and port; https's default port left out.
      {"server name and port",
       {{"SERVER_NAME", "gw.example"},
        {"SERVER_PORT", "443"},
        {"HTTPS", "on"},
        {"HTTP_ORIGIN", "https://gw.example"}},
       200},
      {"https site, http page",
       {{"HTTP_HOST", "gw.example"}, {"HTTPS", "on"}, {"HTTP_ORIGIN", "http://gw.example"}},
       403},
  };
  int requests = hostRequests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CgiPage page = site_.post("partupd", "PARTNO=AB100&QTY=000008", c.env);
    EXPECT_EQ(page.status, c.status) << page.body;
    if (c.status == 403) {
      EXPECT_TRUE(page.has("sent from another site")) << page.body;
      EXPECT_NE(page.log.find("PARTUPD [request "), std::string::npos) << page.log;
      EXPECT_NE(page.log.find("]: request refused"), std::string::npos) << page.log;
    } else {
      EXPECT_TRUE(page.has("QUANTITY UPDATED")) << page.body;
      ++requests;
    }
    EXPECT_EQ(hostRequests(), requests);
  }
}

TEST_F(CgiRequestSource, ConfigurationRefusesBadMethodsAndOrigins) {
  const struct {
    std::string line;
    std::string log;
  } cases[] = {
      {"methods = GET\n", "methods must name POST"},
      {"origins = portal.example\n", "not an origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    configure(c.line);
    CgiPage page = site_.post("partupd", "PARTNO=AB100&QTY=000009");
    EXPECT_EQ(page.status, 500);
    EXPECT_NE(page.log.find(c.log), std::string::npos) << page.log;
  }
  EXPECT_EQ(hostRequests(), 0);
}

TEST_F(CgiRequestSource, EveryAnswerCarriesTheSecurityHeaders) {
  site_.configure("acctcnv", "ACCTCNV", "acctcnv.desc", "ACCTL1", sim_.portText());
  CgiPage first = site_.get("acctcnv", "");
  CgiPage screen1 = site_.post("acctcnv", first.hiddenForm() + "ACCTNO=10000001");
  ASSERT_TRUE(screen1.has("J SMITH")) << screen1.body;
  const struct {
    const char* what;
    CgiPage page;
    int status;
  } answers[] = {
      {"the form", site_.get("partupd", ""), 200},
      {"a result", site_.post("partupd", "PARTNO=AB100&QTY=000010"), 200},
      {"a conversation page", screen1, 200},
      {"a malformed request", site_.post("partupd", "PARTNO=%zz"), 400},
      {"a forged page",
       site_.post("acctcnv",
                  "ConvID=A1&RUName=B&DateTime=1&Millisecs=1&"
                  "LPageName=ACCTL2&ZTKTERM=ZTKCONT"),
       400},
      {"another site", site_.post("partupd", "QTY=1", {{"HTTP_ORIGIN", "https://x.example"}}), 403},
      {"a GET that may not run", site_.get("partupd", "QTY=1"), 405},
      {"another method", site_.get("partupd", "", {{"REQUEST_METHOD", "DELETE"}}), 405},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.what);
    EXPECT_EQ(a.page.status, a.status) << a.page.body;
    EXPECT_EQ(a.page.header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(a.page.header("Cache-Control"), "no-store");
    EXPECT_EQ(a.page.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.page.header("Content-Security-Policy"), "frame-ancestors 'self'");
    EXPECT_EQ(a.page.header("Referrer-Policy"), "same-origin");
  }
  // A configuration that cannot be read: a server error, with the same lines.
  std::filesystem::remove(site_.configPath("partupd"));
  CgiPage broken = site_.post("partupd", "QTY=1");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.header("Cache-Control"), "no-store");
  EXPECT_EQ(broken.header("Content-Security-Policy"), "frame-ancestors 'self'");
}

}  // namespace
}  // namespace ztktest
