// ztk-fcgi with kept host connections: a worker carries the transactions whose
// configuration says "connections = persistent" (or, unset there, whose installation's
// registry value CONNTYPE says "PERSISTENT") over one host connection; conversational steps
// and "nonpersistent" transactions connect anew, as ztk-cgi always does.  The pages are
// those of ztk-cgi.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fcgi_site.h"

namespace ztktest {
namespace {

namespace fs = std::filesystem;

class FcgiKeptConnections : public FcgiSiteTest {
 protected:
  void SetUp() override {
    logPath_ = (site_.root() / "hostsim.log").string();
    host_ = std::make_unique<HostsimProcess>(std::vector<std::string>{"--log", logPath_});
    ASSERT_TRUE(host_->ok()) << host_->error();
  }
  // The host's log once the server (and with it every kept connection) has stopped.
  std::string hostLog() {
    server_.reset();
    host_->stop();
    std::ifstream in(logPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Three inquiries through ztk-fcgi, each answered as ztk-cgi answers it.
  void inquireThrice(const std::string& script) {
    for (const char* part : {"AB100", "CX900", "AB100"}) {
      const WebRequest r = get(script, std::string("PARTNO=") + part);
      const CgiPage fcgi = viaFcgi(r);
      const CgiPage cgi = viaCgi(r);
      EXPECT_EQ(fcgi.status, 200) << part;
      EXPECT_EQ(fcgi.body, cgi.body) << part;
    }
  }
  std::unique_ptr<HostsimProcess> host_;
  std::string logPath_;
};

TEST_F(FcgiKeptConnections, APersistentTransactionKeepsItsConnection) {
  configure("partinq", "PARTINQ", "partinq.desc", "PARTINL", host_->portText(),
            "connections = persistent\n");
  startServer();
  inquireThrice("partinq");
  const std::string log = hostLog();
  // ztk-cgi's three connections and the worker's one.
  EXPECT_EQ(countLines(log, "] OPEN "), 4) << log;
  EXPECT_EQ(countLines(log, " persistent"), 3) << log;
  EXPECT_EQ(countLines(log, "(transactions=3)"), 1) << log;
  EXPECT_NE(log.find("transactions=6"), std::string::npos) << log;
}

TEST_F(FcgiKeptConnections, TheInstallationsSettingServesTransactionsThatSetNone) {
  std::ofstream(site_.root() / "registry", std::ios::app) << "CONNTYPE = REG_SZ:PERSISTENT\n";
  configure("partinq", "PARTINQ", "partinq.desc", "PARTINL", host_->portText());
  configure("partnew", "PARTINQ", "partinq.desc", "PARTINL", host_->portText(),
            "connections = nonpersistent\n");
  startServer();
  inquireThrice("partinq");
  inquireThrice("partnew");
  const std::string log = hostLog();
  // ztk-cgi never keeps one (six), the worker keeps one for partinq and none for partnew.
  EXPECT_EQ(countLines(log, "] OPEN "), 6 + 1 + 3) << log;
  EXPECT_EQ(countLines(log, " persistent"), 3) << log;
}

TEST_F(FcgiKeptConnections, ConversationalStepsConnectAnew) {
  configure("acctcnv", "ACCTCNV", "acctcnv.desc", "ACCTL1", host_->portText(),
            "connections = persistent\n");
  startServer();
  const CgiPage first = viaFcgi(get("acctcnv", "ACCTNO=10000001"));
  EXPECT_EQ(first.status, 200);
  const std::string log = hostLog();
  EXPECT_EQ(countLines(log, " persistent"), 0) << log;
  EXPECT_EQ(countLines(log, " nonpersistent"), 1) << log;
}

}  // namespace
}  // namespace ztktest
