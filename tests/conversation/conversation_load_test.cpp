// Many conversations at once, as a busy web server runs them: 50 conversations of the
// three-screen sample, each driven by a process of its own whose every request is again a
// separate process, all against one host simulator and one state folder.  A reader process
// meanwhile reads every state file it finds, as a request of another conversation might.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <ztk/ZTKConvState.h>
#include <ztk/ZTKError.h>
#include <ztk/ZTKUtil.h>

#include "conversation_fixture.h"

namespace {

using namespace ztktest;

constexpr int kConversations = 50;

// A child process whose report is one text read from a pipe when it ends.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its report pipe

  template <typename F>
  static Child start(F body) {
    Child c;
    int fds[2];
    if (::pipe(fds) != 0) return c;
    c.pid = ::fork();
    if (c.pid == 0) {
      ::close(fds[0]);
      std::string report = body();
      bool ok = writeAll(fds[1], report);
      ::close(fds[1]);
      ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    c.out = fds[0];
    return c;
  }

  // Waits for the end of the child and returns its report ("" when it died).
  std::string finish() {
    std::string got;
    char buf[512];
    for (;;) {
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : std::string();
  }
};

// One conversation from its first screen to its end; "ZTKEXIT <id>" when it ran through,
// otherwise what went wrong and where.
std::string converse(const std::string& port, const std::string& ruName) {
  const std::string desc = sampleDescriptor();
  const Fields screens[] = {{{"ACCTNO", "10000001"}}, {{"AMOUNT", "1.00"}}, {{"CONFIRM", "Y"}}};
  const char* pages[] = {"ACCTM1&ACCTP1", "ACCTM2&ACCTP2", "ACCTM3&ACCTP3"};
  Hidden h = Hidden::first(ruName);
  std::string id;
  for (int i = 0; i < 3; ++i) {
    Result r = runInProcess({desc, port, h, screens[i]});
    if (r.name != pages[i])
      return "screen " + std::to_string(i + 1) + ": " + r.name + " " + r.at("ErrCode") + " " +
             r.at("ErrString") + " " + r.at("ErrBuffer");
    h = Hidden::of(r);
    if (i == 0) id = h.convID;
  }
  return h.convID + " " + id;
}

// Reads every state file in `dir` until `stop` becomes readable.  Reports "reads vanished
// bad", then one line per bad read.
std::string readUntil(const std::string& installDir, const fs::path& dir, int stop) {
  long reads = 0, vanished = 0, bad = 0;
  std::string details;
  for (;;) {
    pollfd p{stop, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;
    ::sched_yield();  // the conversations come first on a small machine
    for (const std::string& name : listing(dir)) {
      // Temporary files of a rewrite start with "."; only finished names are read.
      if (name.empty() || name[0] == '.' || name.size() < 5) continue;
      std::string id = name.substr(0, name.size() - 4);
      ZTKError e(nullptr);
      ZTKConvState s(installDir.c_str(), id.c_str(), &e);
      ++reads;
      if (e.error() == 1080) {
        ++vanished;  // the conversation ended between the listing and the read
        continue;
      }
      const bool whole = e.error() == 0 && s.getConvID() && id == s.getConvID() && s.getRUName() &&
                         s.getInLPageName() && s.getHostName() && s.getDataStore() &&
                         s.getConvIDP1() && s.getConvIDP2();
      if (!whole) {
        ++bad;
        details += name + ": " + std::to_string(e.error()) + " " +
                   (e.errorStr() ? e.errorStr() : "") + "\n";
      }
    }
  }
  return std::to_string(reads) + " " + std::to_string(vanished) + " " + std::to_string(bad) + "\n" +
         details;
}

TEST(ConversationLoad, FiftyConcurrentConversationsEndCleanly) {
  ScratchInstall install;
  const fs::path state = install.dir() / "ztkdata";
  HostsimProcess sim({"--log", (install.root() / "hostsim.log").string()});
  ASSERT_TRUE(sim.ok()) << sim.error();
  char ru[9] = {};
  const std::string ruName = ZTKUtil().getRUname(ru);

  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  const std::string installDir = install.installDir();
  Child reader = Child::start([&] {
    ::close(stop[1]);
    return readUntil(installDir, state, stop[0]);
  });
  ::close(stop[0]);
  ASSERT_GT(reader.pid, 0);

  // A fixed array: each runner inherits the parent's heap, and a leak check in a runner
  // (valgrind follows forks) then finds no block that only the parent's registers hold.
  Child runs[kConversations];
  for (int i = 0; i < kConversations; ++i) {
    runs[i] = Child::start([&] { return converse(sim.portText(), ruName); });
    ASSERT_GT(runs[i].pid, 0) << "fork " << i;
  }
  std::set<std::string> ids;
  int ended = 0;
  for (Child& c : runs) {
    std::string report = c.finish();
    if (report.rfind("ZTKEXIT ", 0) == 0) {
      ++ended;
      ids.insert(report.substr(8));
    } else {
      ADD_FAILURE() << "conversation failed: " << (report.empty() ? "process died" : report);
    }
  }
  ::close(stop[1]);
  std::string readerReport = reader.finish();

  EXPECT_EQ(ended, kConversations);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(ended)) << "every conversation had its own ID";
  EXPECT_TRUE(listing(state).empty()) << "a state file outlived its conversation";
  ASSERT_EQ(sim.stop(), 0);
  const std::string log = readText(install.root() / "hostsim.log");
  EXPECT_EQ(stopCount(log, "open-conversations"), 0) << "the host ended every conversation";
  EXPECT_EQ(stopCount(log, "requests"), 3 * kConversations);
  EXPECT_EQ(stopCount(log, "violations"), 0);
  long reads = -1, vanished = -1, bad = -1;
  ASSERT_EQ(std::sscanf(readerReport.c_str(), "%ld %ld %ld", &reads, &vanished, &bad), 3)
      << readerReport;
  EXPECT_EQ(bad, 0) << readerReport;
  std::printf("state files read during the run: %ld (%ld gone before the read)\n", reads, vanished);
}

}  // namespace

namespace {

// The same page sent twice at once (a double click): whatever the host makes of the second
// request, the state file stays whole, matches one of the pages that succeeded, or is gone
// together with the conversation; nothing half-written or temporary is left.
TEST(ConversationLoad, DoubleSubmittedPageLeavesAWholeStateFile) {
  ScratchInstall install;
  const fs::path state = install.dir() / "ztkdata";
  HostsimProcess sim({"--log", (install.root() / "hostsim.log").string()});
  ASSERT_TRUE(sim.ok()) << sim.error();
  char ru[9] = {};
  const std::string ruName = ZTKUtil().getRUname(ru);
  const std::string desc = sampleDescriptor();
  std::map<std::string, int> outcomes;
  for (int round = 0; round < 20; ++round) {
    Result p1 =
        runInProcess({desc, sim.portText(), Hidden::first(ruName), {{"ACCTNO", "10000001"}}});
    ASSERT_EQ(p1.name, "ACCTM1&ACCTP1") << p1.at("ErrBuffer");
    const Hidden h = Hidden::of(p1);
    auto twice = [&] {
      Result r = runInProcess({desc, sim.portText(), h, {{"AMOUNT", "1.00"}}});
      return r.isError() ? "error " + r.code()
                         : r.name + " " + r.data["DateTime"] + " " + r.data["Millisecs"];
    };
    Child a = Child::start(twice), b = Child::start(twice);
    const std::string ra = a.finish(), rb = b.finish();
    ASSERT_FALSE(ra.empty() || rb.empty()) << "a request process died";
    ++outcomes[ra.substr(0, ra.find(' ', 6))];
    ++outcomes[rb.substr(0, rb.find(' ', 6))];

    const fs::path file = state / (h.convID + ".DAT");
    std::set<std::string> names = listing(state);
    if (names.empty()) continue;  // the conversation was aborted
    ASSERT_EQ(names, std::set<std::string>{h.convID + ".DAT"}) << "only the finished file";
    ZTKError e(nullptr);
    ZTKConvState s(install.installDir().c_str(), h.convID.c_str(), &e);
    ASSERT_EQ(e.error(), 0) << e.errorStr();
    const std::string stamp =
        "ACCTM2&ACCTP2 " + std::to_string(s.getDateTime()) + " " + std::to_string(s.getMillisecs());
    EXPECT_TRUE(ra == stamp || rb == stamp) << ra << " | " << rb << " | file " << stamp;
    fs::remove(file);
  }
  std::string seen;
  for (const auto& [what, n] : outcomes) seen += " [" + what + "] " + std::to_string(n);
  std::printf("double-submitted page, 20 rounds:%s\n", seen.c_str());
}

}  // namespace
