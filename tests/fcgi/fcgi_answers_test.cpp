// ztk-cgi and ztk-fcgi are two front doors of one request handler: for the same request
// they answer with the same status and page.  The requests go through one worker in a row,
// so each answer after a failing request is also compared with a fresh process's.
#include <unistd.h>

#include <filesystem>

#include "fcgi_site.h"

namespace ztktest {
namespace {

class FcgiAnswers : public FcgiSiteTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok()) << sim_.error();
    configure("partinq", "PARTINQ", "partinq.desc", "PARTINL", sim_.portText());
    configure("ordlist", "ORDLIST", "ordlist.desc", "ORDINL", sim_.portText());
    configure("partupd", "PARTUPD", "partupd.desc", "PUPDL", sim_.portText());
    configure("acctcnv", "ACCTCNV", "acctcnv.desc", "ACCTL1", sim_.portText());
    configure("hostdown", "PARTINQ", "partinq.desc", "PARTINL", dead_.port());
    configure("secured", "PARTINQ", "partinq.desc", "PARTINL", sim_.portText(),
              "credentials = yes\ngroup = STAFF\n");
    configure("nodesc", "PARTINQ", "missing.desc", "PARTINL", sim_.portText());
    std::ofstream(site_.configPath("broken")) << "transaction = BROKEN\nport = 99999\n";
    // Registries of their own: one whose installation is elsewhere, and none at all (the
    // process's: here none), which must not inherit the one set for the request before.
    std::ofstream(site_.root() / "elsewhere")
        << "[SOFTWARE\\Corvane\\ObjectHarbor\\CURRENT_VERSION]\n"
        << "BASE_DIR = REG_SZ:/nonexistent\n";
    rewriteRegistry("elsewhere", (site_.root() / "elsewhere").string());
    rewriteRegistry("noregistry", "");
    startServer();
  }
  // Both answers of `r`, compared.
  void expectSame(const std::string& what, const WebRequest& r) {
    CgiPage cgi = viaCgi(r);
    CgiPage fcgi = viaFcgi(r);
    EXPECT_EQ(fcgi.status, cgi.status) << what;
    EXPECT_EQ(fcgi.contentType, cgi.contentType) << what;
    EXPECT_EQ(withoutRunValues(fcgi.body), withoutRunValues(cgi.body)) << what;
    EXPECT_FALSE(cgi.body.empty()) << what;
  }
  // The configuration of `script` (a copy of partinq's) with the registry line `registry`
  // (none when empty).
  void rewriteRegistry(const std::string& script, const std::string& registry) {
    std::ifstream in(site_.configPath("partinq"));
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("registry", 0) != 0) out += line + "\n";
    if (!registry.empty()) out += "registry = " + registry + "\n";
    std::ofstream(site_.configPath(script)) << out;
  }
  DeadPort dead_;
};

TEST_F(FcgiAnswers, EveryKindOfRequestGetsTheAnswerOfZtkCgi) {
  WebRequest put = get("partinq", "PARTNO=AB100");
  put.env["REQUEST_METHOD"] = "PUT";
  WebRequest textBody = post("partinq", "PARTNO=AB100");
  textBody.env["CONTENT_TYPE"] = "text/plain";
  WebRequest tooLarge = post("partinq", std::string(70000, 'A'));
  WebRequest shortBody = post("partinq", "PARTNO=AB100");
  shortBody.env["CONTENT_LENGTH"] = "40";
  WebRequest longBody = post("partinq", "PARTNO=AB100");
  longBody.env["CONTENT_LENGTH"] = "6";
  WebRequest noLength = post("partinq", "PARTNO=AB100");
  noLength.env.erase("CONTENT_LENGTH");
  const struct {
    const char* what;
    WebRequest request;
  } cases[] = {
      {"first visit: the empty form", get("partinq", "")},
      {"inquiry by GET", get("partinq", "PARTNO=AB100")},
      {"inquiry by POST", post("partinq", "PARTNO=AB100")},
      {"escaped values", get("partinq", "PARTNO=" + formEncode("<b>'&\""))},
      {"host down", get("hostdown", "PARTNO=AB100")},
      {"after the host was down", get("partinq", "PARTNO=CD200")},
      {"several segments", post("ordlist", "CUSTNO=C00001")},
      {"acknowledged update", post("partupd", "PARTNO=AB100&QTY=000900")},
      {"typed credentials", post("secured", "PARTNO=AB100&ZTKUSER=JSMITH&ZTKPASSWORD=Pw7x%23Q2z")},
      {"after credentials", post("partinq", "PARTNO=AB100")},
      {"method refused", put},
      {"content type refused", textBody},
      {"body over the limit", tooLarge},
      {"body shorter than announced", shortBody},
      {"body longer than announced", longBody},
      {"no CONTENT_LENGTH", noLength},
      {"broken escape", get("partinq", "PARTNO=%G1")},
      {"NUL byte", get("partinq", "PARTNO=A%00")},
      {"query over the limit", get("partinq", "PARTNO=" + std::string(65536, 'B'))},
      {"broken configuration", get("broken", "PARTNO=AB100")},
      {"missing descriptor", get("nodesc", "PARTNO=AB100")},
      {"after the broken ones", post("partinq", "PARTNO=AB100")},
      {"a registry of its own", get("elsewhere", "PARTNO=AB100")},
      {"no registry after one", get("noregistry", "PARTNO=AB100")},
      {"the usual registry after them", get("partinq", "PARTNO=AB100")},
      {"no registry after the usual one", get("noregistry", "PARTNO=AB100")},
      {"forged connection settings",
       post("partinq", "ZTKHOST=192.0.2.1&ZTKPORT=" + dead_.port() + "&PARTNO=AB100")},
      {"unknown input page of a conversation",
       post("acctcnv",
            "ConvID=ZTKINIT&RUName=ZTKINIT&DateTime=ZTKINIT&Millisecs=ZTKINIT&"
            "LPageName=PARTINL&ZTKTERM=ZTKCONT&ACCTNO=10000001")},
      {"forged hidden fields", post("acctcnv",
                                    "ConvID=X&RUName=ZTKINIT&DateTime=ZTKINIT&Millisecs=ZTKINIT&"
                                    "LPageName=ACCTL2&ZTKTERM=ZTKCONT&AMOUNT=1")},
  };
  for (const auto& c : cases) expectSame(c.what, c.request);
  EXPECT_EQ(server_->workers().size(), 1u) << server_->log();
}

// A conversation through each front door, screen by screen in turn: every screen alike
// but for the conversation's own IDs and time stamps; each leaves the same state files.
TEST_F(FcgiAnswers, ConversationStepsMatchScreenByScreen) {
  const struct {
    const char* what;
    std::vector<std::string> inputs, buttons;
    size_t stateFiles;
  } cases[] = {
      {"to the host's end",
       {"ACCTNO=10000001", "AMOUNT=250.00", "CONFIRM=Y"},
       {"ZTKCONT", "ZTKCONT", "ZTKCONT"},
       0},
      {"ended by the user", {"ACCTNO=10000002", "AMOUNT="}, {"ZTKCONT", "ZTKEND"}, 0},
      {"left open", {"ACCTNO=10000002"}, {"ZTKCONT"}, 1},
      {"a stale page sent again",
       {"ACCTNO=10000002", "AMOUNT=1.00", "@1AMOUNT=1.00"},
       {"ZTKCONT", "ZTKCONT", "ZTKCONT"},
       0},
  };
  for (const auto& c : cases) {
    size_t before = site_.stateFiles().size();
    std::vector<CgiPage> cgi = {viaCgi(get("acctcnv", ""))};
    std::vector<CgiPage> fcgi = {viaFcgi(get("acctcnv", ""))};
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      // "@N" sends the page of screen N again.
      std::string input = c.inputs[i];
      size_t from = cgi.size() - 1;
      if (input[0] == '@') {
        from = static_cast<size_t>(input[1] - '0');
        input = input.substr(2);
      }
      std::string tail = input + "&ZTKTERM=" + c.buttons[i];
      cgi.push_back(viaCgi(post("acctcnv", cgi[from].hiddenForm() + tail)));
      fcgi.push_back(viaFcgi(post("acctcnv", fcgi[from].hiddenForm() + tail)));
    }
    EXPECT_EQ(site_.stateFiles().size(), before + 2 * c.stateFiles) << c.what;
    for (size_t i = 0; i < cgi.size(); ++i) {
      EXPECT_EQ(fcgi[i].status, cgi[i].status) << c.what << ", screen " << i;
      EXPECT_EQ(withoutRunValues(fcgi[i].body), withoutRunValues(cgi[i].body))
          << c.what << ", screen " << i;
    }
    EXPECT_TRUE(cgi.back().has("<TD>") || cgi.back().has("ended")) << cgi.back().body;
  }
}

// A conversation whose state file cannot be written (its folder is a file, as on a broken
// disk): the failure and the requests after it answer as in a fresh process.
TEST_F(FcgiAnswers, RequestsAfterAStorageFailureAnswerAsAFreshProcess) {
  namespace fs = std::filesystem;
  fs::path data = site_.installDir() / "ztkdata";
  fs::remove_all(data);
  std::ofstream(data) << "not a folder";
  WebRequest first = get("acctcnv", "");
  CgiPage page = viaCgi(first);
  WebRequest screen1 = post("acctcnv", page.hiddenForm() + "ACCTNO=10000001&ZTKTERM=ZTKCONT");
  CgiPage cgi = viaCgi(screen1);
  CgiPage fcgi = viaFcgi(screen1);
  EXPECT_EQ(withoutRunValues(fcgi.body), withoutRunValues(cgi.body));
  EXPECT_TRUE(cgi.has("ErrCode") || cgi.status != 200 || cgi.has("<TD>")) << cgi.body;
  fs::remove(data);
  fs::create_directories(data);
  expectSame("inquiry after it", post("partinq", "PARTNO=AB100"));
  CgiPage again = viaFcgi(screen1);
  EXPECT_EQ(withoutRunValues(again.body), withoutRunValues(viaCgi(screen1).body));
}

// Replies cut at one offset after another, each through both doors in turn: each fault
// answers alike, and so does the inquiry after it.
TEST_F(FcgiAnswers, RepliesCutAtEveryOffsetAnswerAsAFreshProcess) {
  std::vector<int> offsets;
  for (int k = 0; k <= 16; ++k) offsets.push_back(k);
  for (int k = 20; k <= 200; k += 9) offsets.push_back(k);
  std::vector<std::string> args;
  // The simulator counts data requests: 2k+1 is ztk-cgi's, 2k+2 ztk-fcgi's, for cut k.
  for (size_t i = 0; i < offsets.size(); ++i)
    for (int n : {1, 2}) {
      args.push_back("--fault");
      args.push_back("PARTINQ:close=" + std::to_string(offsets[i]) + "@" +
                     std::to_string(2 * i + static_cast<size_t>(n)));
    }
  HostsimProcess faulty(args);
  ASSERT_TRUE(faulty.ok()) << faulty.error();
  configure("faulty", "PARTINQ", "partinq.desc", "PARTINL", faulty.portText());
  for (int cut : offsets) {
    expectSame("reply cut at " + std::to_string(cut), get("faulty", "PARTNO=AB100"));
    expectSame("inquiry after the cut at " + std::to_string(cut), get("ordlist", "CUSTNO=C00001"));
  }
  EXPECT_EQ(server_->workers().size(), 1u) << server_->log();
}

}  // namespace
}  // namespace ztktest
