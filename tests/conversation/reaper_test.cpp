// The reaper over abandoned conversations: first pages whose users never came back are
// aborted on the host and their files removed, one line each; a dry run changes nothing; a
// conversation younger than the limit, or one whose file a request is rewriting, stays; a
// host that cannot be reached keeps the file for the next run.  `ztk-txr reap` runs it
// from the command line (cron, a systemd timer).
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <ztk/ZTKReaper.h>
#include "conversation_fixture.h"

namespace {

using namespace ztktest;

class Reaper : public ConversationRun {
 protected:
  // `n` first pages, each in a process of its own; their ConvIDs.
  std::vector<std::string> abandon(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      Result r = runInProcess(
          {sampleDescriptor(), sim_->portText(), Hidden::first(ru_), {{"ACCTNO", "10000001"}}});
      EXPECT_EQ(r.name, "ACCTM1&ACCTP1") << r.at("ErrBuffer");
      ids.push_back(Hidden::of(r).convID);
      pages_[ids.back()] = Hidden::of(r);
    }
    return ids;
  }
  // One reap in this process; its lines.
  std::vector<std::string> reap(int64_t olderThan, bool dryRun,
                                ZTKReaper::Counts* counts = nullptr) {
    std::vector<std::string> lines;
    ZTKReaper::Counts c = ZTKReaper::reap(
        install_.installDir().c_str(), olderThan, dryRun ? 1 : 0,
        [](void* to, const char* l) { static_cast<std::vector<std::string>*>(to)->push_back(l); },
        &lines);
    if (counts) *counts = c;
    return lines;
  }
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const std::string& n : listing(stateDir())) out[n] = readText(stateDir() / n);
    return out;
  }
  static int starting(const std::vector<std::string>& lines, const std::string& word) {
    int n = 0;
    for (const std::string& l : lines) n += l.rfind(word + " ", 0) == 0 ? 1 : 0;
    return n;
  }

  std::map<std::string, Hidden> pages_;
};

TEST_F(Reaper, AbandonedFirstPagesLeaveNothingAfterAReap) {
  startSim();
  const std::vector<std::string> ids = abandon(100);
  const auto before = files();
  ASSERT_EQ(before.size(), 100u);

  // A dry run names every one and changes nothing.
  ZTKReaper::Counts counts;
  std::vector<std::string> lines = reap(0, true, &counts);
  EXPECT_EQ(starting(lines, "would"), 100);
  EXPECT_EQ(counts.reaped, 100);
  EXPECT_EQ(files(), before);
  // Younger than the limit: left alone, without a line.
  lines = reap(30 * 60, false, &counts);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(counts.reaped + counts.kept + counts.failed, 0);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(countLog(log(), "EXIT-ABORT"), 0);

  lines = reap(0, false, &counts);
  EXPECT_EQ(starting(lines, "reaped"), 100) << (lines.empty() ? "" : lines.front());
  EXPECT_EQ(counts.reaped, 100);
  EXPECT_EQ(counts.failed, 0);
  EXPECT_TRUE(listing(stateDir()).empty());
  EXPECT_TRUE(eventually(logPath(), [&] {
    return countLog(log(), "EXIT-ABORT", kAbortDone) == 100;
  })) << log();
  EXPECT_EQ(countLog(log(), "VIOLATION"), 0) << log();

  // A reaped conversation's page leads nowhere: its file is gone (1005), nothing is sent.
  Result late = runInProcess(
      {sampleDescriptor(), sim_->portText(), pages_[ids.front()], {{"AMOUNT", "1.00"}}});
  EXPECT_EQ(late.code(), "1005");
  ASSERT_EQ(sim_->stop(), 0);
  EXPECT_EQ(stopCount(log(), "open-conversations"), 0) << log();
}

// A file a request holds for its rewrite is kept and reaped by a later run; the other
// conversation goes at once.
TEST_F(Reaper, AConversationInUseIsNotReaped) {
  startSim();
  const std::vector<std::string> ids = abandon(2);
  const fs::path busy = stateDir() / (ids[0] + ".DAT");
  const std::string text = readText(busy);
  int fd = ::open(busy.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  ZTKReaper::Counts counts;
  std::vector<std::string> lines = reap(0, false, &counts);
  EXPECT_EQ(counts.reaped, 1);
  EXPECT_EQ(counts.kept, 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "kept " + ids[0] + ": in use"), 1);
  EXPECT_EQ(listing(stateDir()), std::set<std::string>{ids[0] + ".DAT"});
  EXPECT_EQ(readText(busy), text);
  ::close(fd);

  // The conversation in use was not ended: its next page goes on.
  Result next =
      runInProcess({sampleDescriptor(), sim_->portText(), pages_[ids[0]], {{"AMOUNT", "1.00"}}});
  ASSERT_EQ(next.name, "ACCTM2&ACCTP2") << next.at("ErrBuffer");
  lines = reap(0, false, &counts);
  EXPECT_EQ(counts.reaped, 1);
  EXPECT_TRUE(listing(stateDir()).empty());
  EXPECT_TRUE(eventually(logPath(), [&] { return countLog(log(), "EXIT-ABORT", kAbortDone) == 2; }))
      << log();
  ASSERT_EQ(sim_->stop(), 0);
  EXPECT_EQ(stopCount(log(), "open-conversations"), 0) << log();
}

// The host cannot be reached: the abort does not go out, the file stays for the next run.
// A stale temporary file of a rewrite goes all the same.
TEST_F(Reaper, AnAbortThatCannotGoOutKeepsTheFile) {
  startSim();
  const std::vector<std::string> ids = abandon(1);
  sim_->stop();
  const fs::path stale = stateDir() / ("." + ids[0] + ".DAT.a1b2c3");
  std::ofstream(stale) << "half";
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  ZTKReaper::Counts counts;
  std::vector<std::string> lines = reap(0, false, &counts);
  EXPECT_EQ(counts.failed, 1);
  EXPECT_EQ(counts.temps, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("failed " + ids[0] + ": the abort did not go out (", 0), 0u)
      << lines.front();
  EXPECT_EQ(listing(stateDir()), std::set<std::string>{ids[0] + ".DAT"});
}

// A request process killed (kill -9) while the host answers its second page leaves the
// file and the open host conversation behind; the reaper ends both.
TEST_F(Reaper, AKilledRequestLeavesNothingAfterAReap) {
  startSim({"--fault", "ACCTCNV:delay=600000@2"});
  const std::vector<std::string> ids = abandon(1);
  WebRequest second{sampleDescriptor(), sim_->portText(), pages_[ids[0]], {{"AMOUNT", "1.00"}}};
  ASSERT_TRUE(killWhileHostAnswers(second, logPath(), "delay=600000")) << log();
  ASSERT_EQ(listing(stateDir()), std::set<std::string>{ids[0] + ".DAT"});

  ZTKReaper::Counts counts;
  reap(0, false, &counts);
  EXPECT_EQ(counts.reaped, 1);
  EXPECT_TRUE(listing(stateDir()).empty());
  EXPECT_TRUE(eventually(logPath(), [&] { return countLog(log(), "EXIT-ABORT", kAbortDone) == 1; }))
      << log();
  ASSERT_EQ(sim_->stop(), 0);
  EXPECT_EQ(stopCount(log(), "open-conversations"), 0) << log();
}

// The command line: a reap as cron or a timer runs it, its lines and its exit status.
TEST_F(Reaper, TheCommandLineReaps) {
  auto txr = [](const std::string& args, std::string* out) {
    const char* p = std::getenv("ZTK_TXR");
    std::string cmd =
        std::string("'") + (p && *p ? p : ZTK_TXR_PATH) + "' " + args + " 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return -1;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out->append(buf, n);
    const int st = pclose(f);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  startSim();
  const std::vector<std::string> ids = abandon(3);
  struct Row {
    const char* args;
    int status;
    size_t filesAfter;
    const char* last;  // the summary line
  };
  const Row rows[] = {
      {"reap", 2, 3, ""},
      {"reap --older-than", 2, 3, ""},
      {"reap --older-than 30x", 2, 3, ""},
      {"reap --older-than -5m", 2, 3, ""},
      {"reap --older-than 30m", 0, 3, "reaped 0, kept 0, failed 0"},
      {"reap --older-than 0s --dry-run", 0, 3, "would reap 3, kept 0, failed 0"},
      {"reap --older-than=0", 0, 0, "reaped 3, kept 0, failed 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    std::string out;
    EXPECT_EQ(txr(row.args, &out), row.status) << out;
    EXPECT_EQ(listing(stateDir()).size(), row.filesAfter);
    if (*row.last) {
      ASSERT_FALSE(out.empty());
      std::string last = out.substr(0, out.size() - 1);
      last = last.substr(last.rfind('\n') + 1);
      EXPECT_EQ(last, row.last) << out;
    }
  }
  EXPECT_TRUE(eventually(logPath(), [&] { return countLog(log(), "EXIT-ABORT", kAbortDone) == 3; }))
      << log();
}

}  // namespace
