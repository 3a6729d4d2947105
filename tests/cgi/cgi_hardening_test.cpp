// ztk-cgi as a process: it holds a typed-in password while it waits for the host, so it
// must not be able to leave a core file.  The core limit is read from /proc while the
// program waits for a host that answers late.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "cgi_site.h"
#include "hostsim_process.h"

namespace ztktest {
namespace {

// The child of this process running ztk-cgi, or 0.
pid_t cgiChild() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...
    size_t close = text.rfind(')');
    size_t open = text.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && text.substr(open + 1, close - open - 1) == "ztk-cgi")
      return static_cast<pid_t>(std::stol(text));
  }
  return 0;
}

std::string limitsLine(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name, 0) == 0) return line;
  return {};
}

TEST(CgiHardening, NoCoreFileWhileTheHostIsAwaited) {
  rlimit core{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  if (core.rlim_max == 0) GTEST_SKIP() << "core files are already off for this test run";
  // The child inherits a limit that would allow a core file.
  const rlimit before = core;
  core.rlim_cur = core.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : core.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core), 0);

  CgiSite site;
  HostsimProcess sim({"--fault", "delay=4000", "--log", (site.root() / "hostsim.log").string()});
  ASSERT_TRUE(sim.ok()) << sim.error();
  site.configure("partinq", "PARTINQ", "partinq.desc", "PARTINL", sim.portText(),
                 "credentials = yes\n");
  auto answer = std::async(std::launch::async, [&] {
    return site.post("partinq", "PARTNO=AB100&ZTKUSER=JSMITH&ZTKPASSWORD=Pw7x");
  });
  // Wait until the program's request has reached the host: it is past its start then.
  std::string line;
  for (int i = 0; i < 6000 && line.empty(); ++i) {
    std::ifstream log(site.root() / "hostsim.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    if (text.find(" REQ ") != std::string::npos)
      if (pid_t pid = cgiChild(); pid != 0) line = limitsLine(pid, "Max core file size");
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  CgiPage page = answer.get();
  ::setrlimit(RLIMIT_CORE, &before);
  ASSERT_FALSE(line.empty()) << "ztk-cgi was not seen waiting for the host";
  std::istringstream words(line.substr(std::string("Max core file size").size()));
  std::string soft, hard;
  words >> soft >> hard;
  EXPECT_EQ(soft, "0") << line;
  EXPECT_EQ(hard, "0") << line;
  EXPECT_TRUE(page.has("HEX BOLT M8 X 40")) << page.body;
}

}  // namespace
}  // namespace ztktest
