// ztk-fcgi reaps on its own: with the registry value REAPAFTER set, one worker (slot 0)
// ends the abandoned conversations of each installation the site's transactions use, every
// --reap-interval seconds, one log line per conversation; a conversation whose file a
// request holds is kept for a later run.
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "fcgi_site.h"

namespace ztktest {
namespace {

namespace fs = std::filesystem;

class FcgiReaper : public FcgiSiteTest {
 protected:
  void SetUp() override {
    hostLogPath_ = (site_.root() / "hostsim.log").string();
    host_ = std::make_unique<HostsimProcess>(std::vector<std::string>{"--log", hostLogPath_});
    ASSERT_TRUE(host_->ok()) << host_->error();
  }
  // A first page of ACCTCNV through ztk-cgi on `site`, never continued.
  void abandon(const CgiSite& site, const std::string& script) {
    const size_t before = site.stateFiles().size();
    CgiPage first = site.get(script, "");
    CgiPage page = site.post(script, first.hiddenForm() + "ACCTNO=10000001&ZTKTERM=ZTKCONT");
    ASSERT_EQ(page.status, 200) << page.body;
    ASSERT_EQ(site.stateFiles().size(), before + 1) << page.body;
  }
  // Waits (at most a minute) until `done` holds.
  static bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  // The open host conversations that the simulator's STOP line counts, once the server and
  // the simulator have stopped; -1 without the line.
  int openHostConversations() {
    server_.reset();
    host_->stop();
    std::ifstream in(hostLogPath_);
    std::stringstream s;
    s << in.rdbuf();
    std::smatch m;
    const std::string log = s.str();
    if (!std::regex_search(log, m, std::regex(" STOP .*open-conversations=([0-9]+)"))) return -1;
    return std::stoi(m[1]);
  }

  std::unique_ptr<HostsimProcess> host_;
  std::string hostLogPath_;
};

TEST_F(FcgiReaper, AbandonedConversationsAreReapedByOneWorkerAndOneInUseIsKept) {
  site_.addRegistry("REAPAFTER = REG_SZ:1\n");
  configure("acctcnv", "ACCTCNV", "acctcnv.desc", "ACCTL1", host_->portText());
  for (int i = 0; i < 3; ++i) abandon(site_, "acctcnv");
  const std::vector<std::string> files = site_.stateFiles();
  ASSERT_EQ(files.size(), 3u);
  const fs::path busy = site_.installDir() / "ztkdata" / files[0];
  const std::string busyID = fs::path(files[0]).stem().string();
  int fd = ::open(busy.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  startServer({"--workers", "2", "--reap-interval", "1"});
  EXPECT_TRUE(waitFor([&] {
    return site_.stateFiles() == std::vector<std::string>{files[0]} &&
           countLines(server_->log(), "reaper: kept " + busyID + ": in use") > 0;
  })) << server_->log();
  EXPECT_EQ(countLines(server_->log(), "reaper: reaped "), 2) << server_->log();
  ::close(fd);

  EXPECT_TRUE(waitFor([&] { return site_.stateFiles().empty(); })) << server_->log();
  EXPECT_TRUE(waitFor([&] { return countLines(server_->log(), "reaper: reaped ") == 3; }))
      << server_->log();
  EXPECT_EQ(countLines(server_->log(), "reaper: reaped " + busyID + " "), 1) << server_->log();
  // Only the worker of slot 0 reaps.
  EXPECT_EQ(countLines(server_->log(), "reaper: "), countLines(server_->log(), " worker=0 "))
      << server_->log();
  EXPECT_EQ(openHostConversations(), 0);
}

// Each installation by its own REAPAFTER: only where it is set, valid and passed.
TEST_F(FcgiReaper, EachInstallationReapsAfterItsOwnLimit) {
  struct Case {
    std::string reapAfter;  // "" = unset
    bool reaped;
  };
  const std::vector<Case> cases = {
      {"1", true}, {"1h", false}, {"", false}, {"0", false}, {"soon", false}};
  std::vector<std::unique_ptr<CgiSite>> sites;
  for (size_t i = 0; i < cases.size(); ++i) {
    sites.push_back(std::make_unique<CgiSite>());
    CgiSite& site = *sites.back();
    if (!cases[i].reapAfter.empty())
      site.addRegistry("REAPAFTER = REG_SZ:" + cases[i].reapAfter + "\n");
    const std::string script = "acct" + std::to_string(i);
    site.configure(script, "ACCTCNV", "acctcnv.desc", "ACCTL1", host_->portText());
    fs::copy_file(site.configPath(script), site_.configPath(script));
    abandon(site, script);
  }
  startServer({"--reap-interval", "1"});
  ASSERT_TRUE(waitFor([&] { return sites[0]->stateFiles().empty(); })) << server_->log();
  // A later conversation of the same installation goes too: by then every installation
  // has been looked at at least once since the start.
  abandon(*sites[0], "acct0");
  ASSERT_TRUE(waitFor([&] { return sites[0]->stateFiles().empty(); })) << server_->log();
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(sites[i]->stateFiles().size(), cases[i].reaped ? 0u : 1u)
        << "REAPAFTER \"" << cases[i].reapAfter << "\"";
  EXPECT_EQ(countLines(server_->log(), "reaper: reaped "), 2) << server_->log();
  EXPECT_EQ(countLines(server_->log(), "reaper: "), 2) << server_->log();
}

}  // namespace
}  // namespace ztktest
