// The fixture of the ztk-fcgi tests: the scratch site of the ztk-cgi tests (CgiSite), the
// host simulator, and ztk-fcgi serving the site's configuration folder; every request can
// be sent to both front doors alike.
#ifndef ZTK_TESTS_FCGI_SITE_H
#define ZTK_TESTS_FCGI_SITE_H

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cgi_site.h"
#include "fcgi_client.h"
#include "fcgi_server.h"
#include "hostsim_process.h"

namespace ztktest {

// How many lines of `log` contain `part`.
inline int countLines(const std::string& log, const std::string& part) {
  std::istringstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

// One request as a web server hands it over: the CGI environment and the body.
struct WebRequest {
  std::map<std::string, std::string> env;
  std::string body;
};

class FcgiSiteTest : public testing::Test {
 protected:
  // The site's configuration of `script` (CgiSite::configure).  The tests send inquiries
  // by GET as well, which a transaction's configuration must allow.
  void configure(const std::string& script, const std::string& transaction,
                 const std::string& descriptor, const std::string& lpage, const std::string& port,
                 const std::string& extra = "") {
    site_.configure(script, transaction, descriptor, lpage, port, "methods = GET POST\n" + extra);
  }
  // Under a memory checker (ZTK_TEST_FCGI_WRAPPER, whose "--error-exitcode=N" names its
  // finding), the server's stop shows what it found in the master or a worker.
  void TearDown() override {
    const char* w = std::getenv("ZTK_TEST_FCGI_WRAPPER");
    if (w == nullptr || server_ == nullptr) return;
    std::string words = w;
    size_t at = words.find("--error-exitcode=");
    if (at == std::string::npos) return;
    const int finding = std::atoi(words.c_str() + at + 17);
    int status = server_->stop();
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == finding) << server_->log();
    EXPECT_EQ(server_->log().find("exited with status " + std::to_string(finding)),
              std::string::npos)
        << server_->log();
  }
  // The site's configuration folder, which ztk-fcgi serves with --site.
  std::string siteDir() const { return (site_.root() / "cgi-bin").string(); }
  // Starts ztk-fcgi on the site with `extra` options (one worker unless they say).
  void startServer(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--site", siteDir()};
    bool workers = false;
    for (const std::string& a : extra) workers = workers || a == "--workers";
    if (!workers) args.insert(args.end(), {"--workers", "1"});
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<FcgiServer>(args);
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  WebRequest get(const std::string& script, const std::string& query) const {
    WebRequest r{site_.baseEnv(script), ""};
    r.env["REQUEST_METHOD"] = "GET";
    r.env["QUERY_STRING"] = query;
    return r;
  }
  WebRequest post(const std::string& script, const std::string& body) const {
    WebRequest r{site_.baseEnv(script), body};
    r.env["REQUEST_METHOD"] = "POST";
    r.env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    r.env["CONTENT_LENGTH"] = std::to_string(body.size());
    return r;
  }
  CgiPage viaCgi(const WebRequest& r) const { return site_.run(r.env, r.body); }
  CgiPage viaFcgi(const WebRequest& r) const {
    FcgiReply reply = fcgiCall(server_->address(), r.env, r.body);
    EXPECT_TRUE(reply.ended) << "no FCGI_END_REQUEST; log:\n" << server_->log();
    return parseCgiAnswer(reply.out);
  }

  HostsimProcess sim_;
  CgiSite site_;
  std::unique_ptr<FcgiServer> server_;
};

// The page with the values of the hidden fields that differ from run to run (the
// conversation's IDs and time stamps, and the signature over them) replaced by "*".
inline std::string withoutRunValues(std::string body) {
  for (const char* name : {"ConvID", "RUName", "DateTime", "Millisecs", "ZTKSIG"}) {
    const std::string lead = std::string("name=\"") + name + "\" value=\"";
    for (size_t at = body.find(lead); at != std::string::npos; at = body.find(lead, at + 1)) {
      size_t from = at + lead.size();
      size_t to = body.find('"', from);
      std::string value = body.substr(from, to - from);
      if (value != "ZTKINIT") body.replace(from, to - from, "*");
    }
  }
  return body;
}

}  // namespace ztktest

#endif
